#include "harness.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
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
    std::string cmd = "rm -rf '" + path + "'";
    (void)!system(cmd.c_str());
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

std::string banner(const std::string &device, const std::string &job, const std::string &prog) {
    return "CNC  3  " + prog + "  \nDEVICE -" + device + "  \nFICHERO-" + job + "  \n";
}

std::string opening(const std::string &device, const std::string &job, const std::string &prog) {
    return banner(device, job, prog) + "YES-- " + device + " \n" + PROMPT;
}

static std::string shown(const std::string &s, size_t at) {
    return ctlsim::showBytes(s.substr(at, 60));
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

static std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

Result EndToEnd::run(const Launch &r) {
    Result res;
    std::vector<std::string> argv = r.wrapper;
    argv.push_back(program());
    for (const std::string &a : ctlsim::substitute(r.args, pty.path)) {
        argv.push_back(a);
    }
    std::string outPath = dir.path + "/stdout";
    std::string errPath = dir.path + "/stderr";
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int in[2];
    if (out < 0 || err < 0 || pipe2(in, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot set up the program's stdin/stdout";
        return res;
    }
    // A pipe holds far more than any test's input, so this cannot block.
    if (!r.holdInput) {
        EXPECT_TRUE(ctlsim::writeAll(in[1], r.input));
        ::close(in[1]);
        in[1] = -1;
    }
    // The program must not die of SIGPIPE when it never reads its input.
    signal(SIGPIPE, SIG_IGN);

    ctlsim::Controller ctl(pty, r.controller);
    pid_t pid = ctlsim::spawn(argv, in[0], out, err);
    ::close(in[0]);
    ::close(out);
    ::close(err);
    if (pid < 0) {
        ADD_FAILURE() << "cannot start " << program() << ": " << strerror(errno);
        return res;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(r.timeoutMs);
    int ws = 0;
    for (;;) {
        if (in[1] >= 0 && slurp(outPath).find(PROMPT) != std::string::npos) {
            EXPECT_TRUE(ctlsim::writeAll(in[1], r.input));
            ::close(in[1]);
            in[1] = -1;
        }
        if (!ctl.step(5)) {
            usleep(5000); // the test's controller hung up; only the program is left to watch
        }
        pid_t w = waitpid(pid, &ws, WNOHANG);
        if (w == pid) {
            res.finished = true;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            (void)waitpid(pid, &ws, 0);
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
    res.out = slurp(outPath);
    res.err = slurp(errPath);
    EXPECT_EQ(res.err, "") << "the program wrote to stderr";
    res.pieces = ctl.pieces();
    if (!ctl.pending().empty()) {
        res.pieces.push_back(ctl.pending());
    }
    res.stats = ctl.stats();
    return res;
}

} // namespace harness
