// SPDX-License-Identifier: MIT
#include "harness.h"
#include "cli.h"
#include "fdio.h"
#include "text.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {

const char *const WAIT = "\x01";
static const char *const PROMPT = "POSICIONA EL CNC EN POSICION 0,0 Y PULSA ENTER  (q Salir)\n";

TempDir::TempDir() {
    const char *base = getenv("TMPDIR");
    std::string templ = std::string(base != nullptr ? base : "/tmp") + "/trazolin-test-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path = buf.data();
}

TempDir::~TempDir() {
    std::error_code ignored; // a failed test may leave what it likes; nothing to report here
    std::filesystem::remove_all(path, ignored);
}

std::string TempDir::file(const std::string &name, const std::string &contents) const {
    std::string p = path + "/" + name;
    std::ofstream f(p, std::ios::binary);
    f << contents;
    return p;
}

const std::string &program() {
    static const std::string p = TRAZOLIN_BIN;
    return p;
}

bool asNobody(std::vector<std::string> &wrapper, std::string &why) {
    wrapper.clear();
    if (geteuid() != 0) {
        return true;
    }
    if (access("/usr/bin/setpriv", X_OK) != 0) {
        why = "setpriv is needed to run the program as another user";
        return false;
    }
    wrapper = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    std::string probe;
    for (const std::string &w : wrapper) {
        probe += w + " ";
    }
    // A build tree under a private home cannot be run by nobody.
    if (system((probe + "test -x '" + program() + "'").c_str()) != 0) {
        why = "nobody cannot run " + program();
        return false;
    }
    return true;
}

int openUnprivileged(const std::string &path) {
    auto tryOpen = [&path]() {
        int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            return errno;
        }
        ::close(fd);
        return 0;
    };
    if (geteuid() != 0) {
        return tryOpen();
    }
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0) {
            _exit(255);
        }
        _exit(tryOpen());
    }
    int ws = 0;
    if (pid < 0 || waitpid(pid, &ws, 0) != pid || !WIFEXITED(ws) || WEXITSTATUS(ws) == 255) {
        return -1;
    }
    return WEXITSTATUS(ws);
}

bool waitReadable(int fd, size_t n, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int queued = 0;
        if (ioctl(fd, FIONREAD, &queued) != 0) {
            return false;
        }
        if ((size_t)queued >= n) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        // poll() says only that some byte is there; the count is what is waited for.
        struct pollfd p = {fd, POLLIN, 0};
        if (queued == 0) {
            (void)poll(&p, 1, 10);
        } else {
            usleep(1000);
        }
    }
}

std::string jobThroughPipe(Launch &r, const std::string &file) {
    r.wrapper = {"/bin/sh", "-c", "cat \"$0\" | \"$1\" \"$2\" \"$3\" 3<&0 0</dev/null", file};
    return "/dev/fd/3";
}

std::vector<std::string> throughShell(const std::string &before, const std::string &after) {
    return {"/bin/sh", "-c", before + "exec \"$0\" \"$@\" " + after};
}

std::string jobFrom(Launch &r, const std::string &file, JobSource source) {
    switch (source) {
    case JobSource::File:
        return file;
    case JobSource::Pipe:
        return jobThroughPipe(r, file);
    case JobSource::Fifo:
        break;
    }
    const std::string fifo = file + ".fifo";
    if (mkfifo(fifo.c_str(), 0600) != 0) {
        ADD_FAILURE() << "cannot make " << fifo << ": " << strerror(errno);
        return "";
    }
    r.wrapper = {"/bin/sh", "-c", "cat \"$0\" >\"$3\" & exec \"$1\" \"$2\" \"$3\"", file};
    return fifo;
}

std::string caseSuffix(JobSource source) {
    return source == JobSource::Pipe   ? "ThroughAPipe"
           : source == JobSource::Fifo ? "ThroughAFifo"
                                       : "";
}

void PrintTo(JobSource source, std::ostream *os) {
    *os << (source == JobSource::File ? "File" : caseSuffix(source));
}

int exclusiveMode(int fd) {
    int on = -1;
    return ioctl(fd, TIOCGEXCL, &on) == 0 ? on : -1;
}

std::string echo(const std::string &piece) {
    return !piece.empty() && piece.back() == '\n' ? piece : piece + "\n";
}

std::string sent(const std::string &piece) {
    return echo(piece) + WAIT + "END\n";
}

std::string banner(const std::string &device, const std::string &job, const std::string &prog) {
    return "CNC  3  " + prog + "  \nDEVICE -" + device + "  \nFICHERO-" + job + "  \n";
}

std::string lineOpened(const std::string &device, const std::string &job, const std::string &prog) {
    return banner(device, job, prog) + "YES-- " + device + " \n";
}

std::string jobRefused(const std::string &device, const std::string &job,
                       const std::string &reason) {
    return lineOpened(device, job) + "(" + reason + ")\nError abriendo " + job + "\n";
}

std::string opening(const std::string &device, const std::string &job, const std::string &prog) {
    return lineOpened(device, job, prog) + PROMPT;
}

std::string withPaths(std::string text, const std::string &device, const std::string &job) {
    for (size_t at; (at = text.find("DEV")) != std::string::npos;) {
        text.replace(at, 3, device);
    }
    for (size_t at; (at = text.find("JOB")) != std::string::npos;) {
        text.replace(at, 3, job);
    }
    return text;
}

static std::string shown(const std::string &s, size_t at) {
    return text::showBytes(s.substr(at, 60));
}

std::string compareConsole(const std::string &out, const std::string &expected) {
    size_t o = 0;
    size_t e = 0;
    while (e < expected.size()) {
        size_t mark = expected.find(WAIT, e);
        size_t len = (mark == std::string::npos ? expected.size() : mark) - e;
        if (out.compare(o, len, expected, e, len) != 0) {
            return "at byte " + std::to_string(o) + ": expected \"" + shown(expected, e) +
                   "\" but got \"" + shown(out, o) + "\"";
        }
        o += len;
        e += len;
        if (mark == std::string::npos) {
            break;
        }
        e += 1;
        // Wait numbers count up from 2, one per line.
        for (int next = 2;; next++) {
            std::string line = std::to_string(next) + "\n";
            if (out.compare(o, line.size(), line) != 0) {
                break;
            }
            o += line.size();
        }
    }
    if (o != out.size()) {
        return "unexpected trailing output at byte " + std::to_string(o) + ": \"" + shown(out, o) +
               "\"";
    }
    return "";
}

void EndToEnd::SetUp() {
    ASSERT_TRUE(pty.open()) << "cannot open a pty pair: " << strerror(errno);
}

void EndToEnd::TearDown() {
    pty.close();
}

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::set<std::string> entries(const std::string &dir) {
    std::set<std::string> names;
    DIR *d = opendir(dir.c_str());
    for (dirent *e = d != nullptr ? readdir(d) : nullptr; e != nullptr; e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            names.insert(e->d_name);
        }
    }
    if (d != nullptr) {
        closedir(d);
    }
    return names;
}

int msLeft(std::chrono::steady_clock::time_point until) {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(until -
                                                                   std::chrono::steady_clock::now())
                 .count();
    return d < 0 ? 0 : (int)d;
}

void PrintTo(Input in, std::ostream *os) {
    *os << (in == Input::DevNull  ? "/dev/null"
            : in == Input::Closed ? "closed"
            : in == Input::Fd     ? "fd"
                                  : "text");
}

static void closeFd(int &fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

Proc::Proc(const std::vector<std::string> &argv, Input in, int inFd, int errFd)
    : Proc([&] {
          Start s;
          s.argv = argv;
          s.in = in;
          s.inFd = inFd;
          s.errFd = errFd;
          return s;
      }()) {}

Proc::Proc(const Start &start) : text_(start.text) {
    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, in[2] = {-1, -1};
    if ((start.outFd < 0 && pipe2(outPipe, O_CLOEXEC) != 0) ||
        (start.errFd < 0 && pipe2(errPipe, O_CLOEXEC) != 0) ||
        (start.in == Input::Text && pipe2(in, O_CLOEXEC) != 0)) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        for (int *fd : {&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1], &in[0], &in[1]}) {
            closeFd(*fd);
        }
        return;
    }
    // spawn cannot close stdin or change folder; a shell in front does, then becomes the
    // program. 126 is a folder it could not enter, as a program it could not run.
    std::vector<std::string> args;
    if (start.in == Input::Closed || !start.dir.empty()) {
        std::string script = start.dir.empty() ? "" : "cd -- \"$1\" || exit 126; ";
        script += "shift; exec \"$@\"";
        script += start.in == Input::Closed ? " <&-" : "";
        args = {"/bin/sh", "-c", script, "sh", start.dir};
    }
    args.insert(args.end(), start.argv.begin(), start.argv.end());
    int stdinFd = start.in == Input::Fd ? start.inFd : in[0];
    if (start.in == Input::DevNull) {
        stdinFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    // A child that stops reading early must fail the case, not kill the test.
    if (start.in == Input::Text) {
        ::signal(SIGPIPE, SIG_IGN);
    }
    pid_ = ctlsim::spawn(args, stdinFd, start.outFd >= 0 ? start.outFd : outPipe[1],
                         start.errFd >= 0 ? start.errFd : errPipe[1]);
    if (pid_ < 0) {
        ADD_FAILURE() << "cannot start " << args[0] << ": " << strerror(errno);
    }
    if (start.in != Input::Fd) {
        closeFd(stdinFd);
    }
    closeFd(outPipe[1]);
    closeFd(errPipe[1]);
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
    inFd_ = in[1];
    if (pid_ < 0) {
        closeFd(outFd_);
        closeFd(errFd_);
        closeFd(inFd_);
        return;
    }
    if (inFd_ >= 0) {
        (void)fcntl(inFd_, F_SETFL, O_NONBLOCK);
        feed(); // as much as the pipe holds, before the child can have ended
    }
}

Proc::~Proc() {
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, SIGKILL);
        int st = 0;
        (void)waitpid(pid_, &st, 0);
    }
    closeFd(outFd_);
    closeFd(errFd_);
    closeFd(inFd_);
}

void Proc::feed() {
    while (inFd_ >= 0 && fed_ < text_.size()) {
        const ssize_t n = write(inFd_, text_.data() + fed_, text_.size() - fed_);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            return; // the rest once the child has read some
        }
        if (n <= 0) {
            ADD_FAILURE() << "writing the input: " << strerror(errno);
            break;
        }
        fed_ += (size_t)n;
    }
    closeFd(inFd_);
}

// Reads what fd has into into; closes fd at its end or on an error.
static void drain(int &fd, short revents, std::string &into) {
    if (fd < 0 || revents == 0) {
        return;
    }
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
        into.append(buf, (size_t)n);
    } else if (n == 0 || errno != EINTR) {
        closeFd(fd);
    }
}

bool Proc::pump(int ms) {
    if (outFd_ < 0 && errFd_ < 0) {
        return false;
    }
    struct pollfd p[3] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}, {inFd_, POLLOUT, 0}};
    if (poll(p, 3, ms) <= 0) {
        return true;
    }
    if (p[2].revents != 0) {
        feed();
    }
    drain(outFd_, p[0].revents, out);
    drain(errFd_, p[1].revents, err);
    return true;
}

bool Proc::waitOut(const std::string &needle, int timeoutMs) {
    return waitIn(out, needle, timeoutMs);
}

bool Proc::waitErr(const std::string &needle, int timeoutMs) {
    return waitIn(err, needle, timeoutMs);
}

bool Proc::waitIn(const std::string &text, const std::string &needle, int timeoutMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (text.find(needle) == std::string::npos) {
        if (msLeft(until) == 0 || !pump(std::min(msLeft(until), 100))) {
            return text.find(needle) != std::string::npos;
        }
    }
    return true;
}

bool Proc::finish(int timeoutMs) {
    if (pid_ < 0) {
        return false;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (msLeft(until) > 0 && pump(std::min(msLeft(until), 100))) {
    }
    closeFd(inFd_);
    // Outputs given as descriptors end with no pipe to see it: the exit is waited for.
    int st = 0;
    pid_t got;
    while ((got = waitpid(pid_, &st, WNOHANG)) == 0 || (got < 0 && errno == EINTR)) {
        if (msLeft(until) == 0) {
            break;
        }
        usleep(1000);
    }
    const bool ended = got == pid_ && outFd_ < 0 && errFd_ < 0;
    if (got != pid_) {
        kill(pid_, SIGKILL);
        (void)waitpid(pid_, &st, 0);
    }
    status_ = ctlsim::exitStatus(st);
    return ended;
}

void Proc::signal(int sig) {
    if (pid_ > 0) {
        kill(pid_, sig);
    }
}

Output runIn(const std::string &dir, const std::vector<std::string> &argv,
             const std::string &stdoutPath, const std::string *input) {
    Start start;
    start.argv = argv;
    start.dir = dir;
    if (input != nullptr) {
        start.in = Input::Text;
        start.text = *input;
    }
    if (!stdoutPath.empty()) {
        start.outFd = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (start.outFd < 0) {
            ADD_FAILURE() << "cannot open " << stdoutPath << ": " << strerror(errno);
            return Output();
        }
    }
    Proc child(start);
    if (start.outFd >= 0) {
        ::close(start.outFd);
    }
    Output o;
    EXPECT_TRUE(child.finish()) << argv[0] << " did not finish";
    o.status = child.status();
    o.out = child.out;
    o.err = child.err;
    return o;
}

std::vector<std::string> pieceRows(const std::string &text) {
    std::vector<std::string> rows;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string number, length;
        if (!(words >> number >> length) ||
            number.find_first_not_of("0123456789.") != std::string::npos ||
            length.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        size_t open = line.find(" \"");
        if (open == std::string::npos) {
            continue;
        }
        size_t i = open + 2;
        for (; i < line.size() && line[i] != '"'; i++) {
            i += line[i] == '\\' ? 1 : 0; // an escaped character, quote included
        }
        if (i < line.size()) {
            rows.push_back(length + " " + line.substr(open + 2, i - open - 2));
        }
    }
    return rows;
}

// What the program has printed so far, through a file or a pipe.
struct ConsoleSoFar {
    std::string path; // the file, when not a pipe
    int pipeFd = -1;
    std::string text;

    const std::string &now() {
        if (pipeFd < 0) {
            text = slurp(path);
            return text;
        }
        char buf[4096];
        ssize_t n;
        while ((n = read(pipeFd, buf, sizeof buf)) > 0) {
            text.append(buf, (size_t)n);
        }
        return text;
    }
};

// The second program on the line, with its own console file.
struct Second {
    pid_t pid = -1;
    std::string outPath;
};

static pid_t startSecond(const Launch &r, const std::string &device, Second &s,
                         const std::string &dir) {
    std::vector<std::string> argv = {program()};
    for (const std::string &a : ctlsim::substitute(r.secondArgs, device)) {
        argv.push_back(a);
    }
    s.outPath = dir + "/stdout2";
    int out = ::open(s.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0) {
        return -1;
    }
    s.pid = ctlsim::spawn(argv, in, out);
    ::close(in);
    ::close(out);
    return s.pid;
}

Result EndToEnd::run(const Launch &r) {
    Result res;
    std::vector<std::string> argv = r.wrapper;
    argv.push_back(program());
    for (const std::string &a : ctlsim::substitute(r.args, pty.path)) {
        argv.push_back(a);
    }
    ConsoleSoFar console;
    console.path = dir.path + "/stdout";
    std::string errPath = dir.path + "/stderr";
    int out = -1;
    if (r.pipeOutput) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) == 0) {
            out = p[1];
            console.pipeFd = p[0];
            (void)fcntl(p[0], F_SETFL, O_NONBLOCK);
        }
    } else {
        out = ::open(console.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int in[2];
    if (out < 0 || err < 0 || pipe2(in, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot set up the program's stdin/stdout";
        return res;
    }
    if (r.nonBlockingInput) {
        (void)fcntl(in[0], F_SETFL, O_NONBLOCK);
    }
    const bool holdInput = r.holdInput || !r.beforeKey.empty();
    // A pipe holds far more than any test's input, so this cannot block.
    if (!holdInput) {
        EXPECT_TRUE(fdio::writeAll(in[1], r.input));
        ::close(in[1]);
        in[1] = -1;
    }
    // The program must not die of SIGPIPE when it never reads its input.
    signal(SIGPIPE, SIG_IGN);

    pid_t pid = -1;
    ctlsim::Options options = r.controller;
    if (r.onPiece) {
        const auto given = options.responder;
        const ctlsim::Options plain = r.controller;
        options.responder = [&, given, plain](const std::string &piece, long index) {
            r.onPiece(pid, console.now());
            return given ? given(piece, index) : ctlsim::defaultAnswer(plain, piece, index);
        };
    }
    ctlsim::Controller ctl(pty, options);
    pid = ctlsim::spawn(argv, r.stdinFd >= 0 ? r.stdinFd : in[0], out, err);
    ::close(in[0]);
    ::close(out);
    ::close(err);
    if (pid < 0) {
        ADD_FAILURE() << "cannot start " << program() << ": " << strerror(errno);
        return res;
    }
    Second second;
    bool secondRunning = false;
    bool hungUp = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(r.timeoutMs);
    int ws = 0;
    bool firstRunning = true;
    for (;;) {
        if (in[1] >= 0 && console.now().find(PROMPT) != std::string::npos) {
            if (!r.beforeKey.empty()) {
                EXPECT_TRUE(fdio::writeAll(pty.master, r.beforeKey));
                EXPECT_TRUE(waitReadable(pty.slave, r.beforeKey.size()))
                    << "the bytes before the key never reached the line";
            }
            EXPECT_TRUE(fdio::writeAll(in[1], r.input));
            ::close(in[1]);
            in[1] = -1;
        }
        if (!hungUp && !r.hangUpOn.empty() && console.now().find(r.hangUpOn) != std::string::npos) {
            pty.closeMaster();
            hungUp = true;
        }
        if (!r.secondArgs.empty() && second.pid < 0 &&
            (long)ctl.pieces().size() >= r.secondAfterPieces) {
            if (startSecond(r, pty.path, second, dir.path) < 0) {
                ADD_FAILURE() << "cannot start the second program: " << strerror(errno);
                second.pid = 0;
            } else {
                secondRunning = true;
            }
        }
        if (!ctl.step(r.hangUpOn.empty() ? 5 : 1)) {
            usleep(5000); // the test's controller hung up; only the program is left to watch
        }
        if (secondRunning) {
            int ws2 = 0;
            if (waitpid(second.pid, &ws2, WNOHANG) == second.pid) {
                secondRunning = false;
                res.secondFinished = true;
                res.secondStatus = ctlsim::exitStatus(ws2);
                res.completedWhenSecondEnded = ctl.stats().completed + ctl.stats().errors;
            }
        }
        if (firstRunning && waitpid(pid, &ws, WNOHANG) == pid) {
            res.finished = true;
            firstRunning = false;
        }
        if (!firstRunning && !secondRunning) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            if (firstRunning) {
                kill(pid, SIGKILL);
                (void)waitpid(pid, &ws, 0);
            }
            if (secondRunning) {
                int ws2 = 0;
                kill(second.pid, SIGKILL);
                (void)waitpid(second.pid, &ws2, 0);
            }
            break;
        }
    }
    if (in[1] >= 0) {
        ::close(in[1]);
    }
    // Collect whatever the program wrote just before it exited.
    for (int i = 0; i < 10 && ctl.step(1); i++) {
    }
    res.status = ctlsim::exitStatus(ws);
    res.signal = res.finished && WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
    res.out = console.now();
    if (console.pipeFd >= 0) {
        ::close(console.pipeFd);
    }
    res.err = slurp(errPath);
    EXPECT_EQ(res.err, "") << "the program wrote to stderr";
    if (!second.outPath.empty()) {
        res.secondOut = slurp(second.outPath);
    }
    res.pieces = ctl.pieces();
    if (!ctl.pending().empty()) {
        res.pieces.push_back(ctl.pending());
    }
    res.stats = ctl.stats();
    return res;
}

int highestWait(const std::string &out) {
    int highest = 0;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) {
            break;
        }
        if (end > at && end - at < 9 && out.find_first_not_of("0123456789", at) == end) {
            highest = std::max(highest, std::stoi(out.substr(at, end - at)));
        }
        at = end + 1;
    }
    return highest;
}

} // namespace harness
