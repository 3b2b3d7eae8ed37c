// SPDX-License-Identifier: MIT
#include "harness.h"
#include "cli.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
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
    return cli::showBytes(s.substr(at, 60));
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

Output runIn(const std::string &dir, const std::vector<std::string> &argv,
             const std::string &stdoutPath, const std::string *input) {
    const std::string outPath = stdoutPath.empty() ? dir + "/.out" : stdoutPath;
    const std::string errPath = dir + "/.err";
    std::vector<char *> args;
    for (const std::string &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    int pipeFds[2] = {-1, -1};
    // A child that stops reading early must fail the case, not kill the test.
    signal(SIGPIPE, SIG_IGN);
    if (input != nullptr && pipe2(pipeFds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return Output();
    }
    pid_t pid = fork();
    if (pid == 0) {
        int in = input != nullptr ? pipeFds[0] : ::open("/dev/null", O_RDONLY);
        int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || chdir(dir.c_str()) != 0 || dup2(in, 0) < 0 ||
            dup2(out, 1) < 0 || dup2(err, 2) < 0) {
            _exit(126);
        }
        execv(args[0], args.data());
        _exit(127);
    }
    if (input != nullptr) {
        close(pipeFds[0]);
        // The child reads as this writes; a short write is a failure of the test.
        size_t done = 0;
        while (pid > 0 && done < input->size()) {
            const ssize_t n = write(pipeFds[1], input->data() + done, input->size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                ADD_FAILURE() << "writing the input: " << strerror(errno);
                break;
            }
            done += (size_t)n;
        }
        close(pipeFds[1]);
    }
    Output o;
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid) {
        ADD_FAILURE() << "cannot run " << argv[0] << ": " << strerror(errno);
        return o;
    }
    o.status = ctlsim::exitStatus(st);
    if (stdoutPath.empty()) {
        o.out = slurp(outPath);
    }
    o.err = slurp(errPath);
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
        EXPECT_TRUE(ctlsim::writeAll(in[1], r.input));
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
                EXPECT_TRUE(ctlsim::writeAll(pty.master, r.beforeKey));
                EXPECT_TRUE(waitReadable(pty.slave, r.beforeKey.size()))
                    << "the bytes before the key never reached the line";
            }
            EXPECT_TRUE(ctlsim::writeAll(in[1], r.input));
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
