// SPDX-License-Identifier: MIT
#include "vm.h"

#include "fdio.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vm {

using Clock = std::chrono::steady_clock;

// Whole milliseconds since t. The steady clock never steps back, so a change of the system time
// cannot stretch or cut short a timeout.
static int msSince(Clock::time_point t) {
    return (int)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

bool Config::fromEnvironment(std::string &why) {
    struct Var {
        const char *name;
        std::string *to;
    } vars[] = {{"TRAZOLIN_VM_QEMU", &qemu},     {"TRAZOLIN_VM_KERNEL", &kernel},
                {"TRAZOLIN_VM_INITRD", &initrd}, {"TRAZOLIN_VM_SOCKETS", &sockets},
                {"TRAZOLIN_VM_JOBS", &jobs},     {"TRAZOLIN_VM_LOG", &logDir}};
    for (const Var &v : vars) {
        const char *s = getenv(v.name);
        // An empty variable counts as unset. The loop stops at the first such name, so why names
        // one variable and the members before it are already filled in.
        if (s == nullptr || *s == '\0') {
            why = std::string(v.name) + " is not set: start this through tests/vm/run.sh";
            return false;
        }
        *v.to = s;
    }
    return true;
}

// Connects to a unix socket that QEMU may not have created yet.
static int connectUnix(const std::string &path, int timeoutMs, const std::function<bool()> &alive) {
    auto start = Clock::now();
    for (;;) {
        // Each attempt takes a fresh socket, because POSIX leaves a socket's state unspecified
        // after a failed connect.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return -1;
        }
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        // The path needs room for its closing NUL: with the 108 bytes Linux gives sun_path, 107
        // characters still fit.
        if (path.size() >= sizeof a.sun_path) {
            ::close(fd);
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(a.sun_path, path.c_str(), path.size() + 1);
        if (connect(fd, (struct sockaddr *)&a, sizeof a) == 0) {
            return fd;
        }
        // Kept because close may change errno, which both the test below and the caller read.
        int e = errno;
        ::close(fd);
        // ENOENT means the socket file is not there yet, ECONNREFUSED that nothing listens on it
        // yet. Any other error will not pass by waiting, so it ends the attempts at once.
        if ((e != ENOENT && e != ECONNREFUSED) || msSince(start) > timeoutMs || !alive()) {
            errno = e;
            return -1;
        }
        usleep(20000);
    }
}

Machine::~Machine() {
    shutDown();
}

// Also reaps QEMU: waitpid gives 0 while it runs and its pid once it has ended. qemu_ then becomes
// -1, so that a pid the system may hand out again is never waited for or killed, and up() turns
// false.
bool Machine::alive() {
    if (qemu_ <= 0) {
        return false;
    }
    int ws;
    if (waitpid(qemu_, &ws, WNOHANG) == qemu_) {
        qemu_ = -1;
        return false;
    }
    return true;
}

bool Machine::boot(const Config &cfg, std::string &why) {
    // Kept for reconnectUart, which needs the socket directory long after boot.
    cfg_ = cfg;
    const std::string s = cfg.sockets + "/";
    std::string logPath = cfg.logDir + "/console.log";
    logFile_ = fopen(logPath.c_str(), "w");
    // No reboot, no default devices: the guest's console is the first serial port and the
    // line under test the second; the FTDI adapter hangs off an xHCI controller.
    std::vector<std::string> argv = {
        cfg.qemu,
        "-accel",
        "tcg",
        "-m",
        "256",
        "-nodefaults",
        "-no-user-config",
        "-display",
        "none",
        "-no-reboot",
        "-kernel",
        cfg.kernel,
        "-initrd",
        cfg.initrd,
        "-append",
        "console=ttyS0 quiet loglevel=1 panic=-1",
        "-chardev",
        "socket,id=con,path=" + s + "console.sock,server=on,wait=on",
        "-serial",
        "chardev:con",
        "-chardev",
        "socket,id=uart,path=" + s + "uart.sock,server=on,wait=on",
        "-serial",
        "chardev:uart",
        "-chardev",
        "socket,id=usb,path=" + s + "usb.sock,server=on,wait=on",
        "-device",
        "qemu-xhci,id=xhci",
        "-device",
        "usb-serial,id=ftdi,chardev=usb,bus=xhci.0",
        "-qmp",
        "unix:" + s + "qmp.sock,server=on,wait=off",
    };
    std::string qlog = cfg.logDir + "/qemu.log";
    int out = ::open(qlog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    qemu_ = ctlsim::spawn(argv, in, out, out);
    ::close(in);
    ::close(out);
    if (qemu_ < 0) {
        why = "cannot start " + cfg.qemu + ": " + strerror(errno);
        return false;
    }
    auto isAlive = [this] { return alive(); };
    // QEMU waits for each server socket in turn, and opens the QMP socket after them.
    console_ = connectUnix(s + "console.sock", 30000, isAlive);
    // After a failure the later connects are skipped, so errno still belongs to the first one that
    // failed when the message is made.
    int u = console_ < 0 ? -1 : connectUnix(s + "uart.sock", 30000, isAlive);
    int b = u < 0 ? -1 : connectUnix(s + "usb.sock", 30000, isAlive);
    qmp_ = b < 0 ? -1 : connectUnix(s + "qmp.sock", 30000, isAlive);
    if (qmp_ < 0) {
        why = std::string("cannot connect to QEMU's sockets: ") + strerror(errno) + " (see " +
              qlog + ")";
        // The two lines have not adopted u and b yet, so shutDown would not close them.
        if (u >= 0) {
            ::close(u);
        }
        if (b >= 0) {
            ::close(b);
        }
        shutDown();
        return false;
    }
    uart.adopt(u, "uart");
    usb.adopt(b, "usb");
    (void)fcntl(console_, F_SETFL, O_NONBLOCK);
    (void)fcntl(qmp_, F_SETFL, O_NONBLOCK);
    // QMP accepts no other command until this one has been answered. readQmp drops the greeting
    // that comes first, so it is not taken for the reply.
    if (qmp("{\"execute\":\"qmp_capabilities\"}", 10000).find("\"return\"") == std::string::npos) {
        why = "QMP did not answer";
        shutDown();
        return false;
    }
    // Must come before the wait for @@READY: waitFor throws away the lines it passes over, so the
    // other order would lose this report. A timeout gives "", which fails the comparison too.
    std::string dev = waitFor("@@DEV ", 60000);
    if (dev != "@@DEV present /dev/ttyUSB0") {
        why = "the guest did not come up with /dev/ttyUSB0: \"" + dev + "\"; console:\n" + log_;
        shutDown();
        return false;
    }
    if (waitFor("@@READY", 10000).empty()) {
        why = "the guest did not come up; console:\n" + log_;
        shutDown();
        return false;
    }
    return true;
}

// Runs after a failed boot and again from the destructor, so descriptors and the log file are
// reset once closed and a second call finds nothing to do for them.
void Machine::shutDown() {
    if (alive()) {
        send("off");
        auto start = Clock::now();
        // Pumping goes on here so that the guest's last console output still reaches the log.
        while (alive() && msSince(start) < 20000) {
            pump(20);
        }
        if (alive()) {
            kill(qemu_, SIGKILL);
            int ws;
            (void)waitpid(qemu_, &ws, 0);
        }
    }
    qemu_ = -1;
    for (int *fd : {&console_, &qmp_}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
    uart.close();
    usb.close();
    if (logFile_ != nullptr) {
        fclose(logFile_);
        logFile_ = nullptr;
    }
}

bool Machine::reconnectUart(std::string &why) {
    int fd = connectUnix(cfg_.sockets + "/uart.sock", 10000, [this] { return alive(); });
    if (fd < 0) {
        why = std::string("cannot reconnect to the UART's socket: ") + strerror(errno);
        return false;
    }
    uart.adopt(fd, "uart");
    return true;
}

void Machine::send(const std::string &line) {
    if (console_ >= 0) {
        (void)fdio::writeAll(console_, line + "\n");
    }
}

void Machine::qmpSend(const std::string &json) {
    if (qmp_ >= 0) {
        (void)fdio::writeAll(qmp_, json + "\n");
    }
}

// Replies are told apart only by order of arrival. Older ones are cleared before sending, and the
// first line to come in afterwards is taken as the answer.
std::string Machine::qmp(const std::string &json, int timeoutMs) {
    qmpReplies.clear();
    qmpSend(json);
    auto start = Clock::now();
    while (qmpReplies.empty() && msSince(start) < timeoutMs && alive()) {
        pump(10);
    }
    if (qmpReplies.empty()) {
        return "";
    }
    std::string r = qmpReplies.front();
    qmpReplies.pop_front();
    return r;
}

void Machine::readConsole() {
    char buf[4096];
    ssize_t n;
    // Reads until nothing is left, which relies on the O_NONBLOCK set in boot: a blocking
    // descriptor would hang here once drained.
    while ((n = read(console_, buf, sizeof buf)) > 0) {
        log_.append(buf, (size_t)n);
        if (logFile_ != nullptr) {
            fwrite(buf, 1, (size_t)n, logFile_);
            // Flushed for each chunk, so the log on disk is current even if the test dies.
            fflush(logFile_);
        }
        for (ssize_t i = 0; i < n; i++) {
            if (buf[i] == '\n') {
                // A read may end in the middle of a line. The rest stays in conBuf_ until its LF
                // arrives, so lines_ holds whole lines only.
                lines_.push_back(conBuf_);
                conBuf_.clear();
            } else if (buf[i] != '\r') { // the guest's console adds CR to every LF
                conBuf_ += buf[i];
            }
        }
    }
}

void Machine::readQmp() {
    char buf[4096];
    ssize_t n;
    while ((n = read(qmp_, buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < n; i++) {
            if (buf[i] != '\n') {
                qmpBuf_ += buf[i];
                continue;
            }
            // Events can arrive between a command and its reply, so they go to a list of their
            // own. The greeting is dropped, and what remains is a reply.
            if (qmpBuf_.find("\"event\"") != std::string::npos) {
                qmpEvents.push_back(qmpBuf_);
            } else if (qmpBuf_.find("\"QMP\"") == std::string::npos) {
                qmpReplies.push_back(qmpBuf_);
            }
            qmpBuf_.clear();
        }
    }
}

// One pass: step the controllers, call onPass, then wait for console or QMP input. Everything that
// waits on the guest goes through here, otherwise the controllers would stop answering.
void Machine::pump(int maxWaitMs) {
    for (ctlsim::Controller *c : controllers) {
        (void)c->step(0);
    }
    if (onPass) {
        onPass();
    }
    struct pollfd p[2] = {{console_, POLLIN, 0}, {qmp_, POLLIN, 0}};
    // Short waits keep the controllers' answers prompt: they are stepped between polls.
    int wait = controllers.empty() ? maxWaitMs : std::min(maxWaitMs, 2);
    // poll skips negative descriptors, so a socket that is not connected does no harm.
    int r = poll(p, 2, wait);
    if (r > 0) {
        if (p[0].revents != 0) {
            readConsole();
        }
        if (p[1].revents != 0) {
            readQmp();
        }
    }
}

std::string Machine::waitFor(const std::string &prefix, int timeoutMs) {
    auto start = Clock::now();
    for (;;) {
        // Queued lines are looked at before the time and QEMU's state, so a line that came with
        // the last pump still counts.
        while (!lines_.empty()) {
            std::string l = lines_.front();
            lines_.pop_front();
            if (l.compare(0, prefix.size(), prefix) == 0) {
                return l;
            }
        }
        if (msSince(start) > timeoutMs || !alive()) {
            return "";
        }
        pump(20);
    }
}

// A file comes as @@BEGIN tag, lines of base64, then @@END. Until that end every line is taken as
// file text, even one starting with @@. On a timeout or QEMU's end the run comes back with done
// false and whatever was complete by then.
GuestRun Machine::collect(const std::string &name, int timeoutMs) {
    GuestRun run;
    auto start = Clock::now();
    std::string tag;  // the file being received, if any
    std::string text; // its base64 so far
    for (;;) {
        while (!lines_.empty()) {
            std::string l = lines_.front();
            lines_.pop_front();
            if (l.compare(0, 8, "@@BEGIN ") == 0) {
                tag = l.substr(8);
                text.clear();
            } else if (l.compare(0, 6, "@@END ") == 0 && !tag.empty()) {
                std::string bytes;
                if (!decodeBase64(text, bytes)) {
                    // Put in place of the content so that a damaged transfer shows up in the
                    // caller's comparison.
                    bytes = "(undecodable report)";
                }
                run.files[tag] = bytes;
                tag.clear();
            } else if (!tag.empty()) {
                text += l;
            } else if (l.compare(0, 9, "@@STATUS ") == 0) {
                run.status = atoi(l.c_str() + 9);
            } else if (l == "@@DONE " + name) {
                // The name must match, so a late @@DONE from an earlier run does not end this one.
                run.done = true;
                return run;
            } else if (l.compare(0, 2, "@@") == 0 && onLine) {
                onLine(l);
            }
        }
        if (msSince(start) > timeoutMs || !alive()) {
            return run;
        }
        pump(20);
    }
}

// Each character adds 6 bits, and a byte is taken from the top whenever 8 or more are waiting.
// "QQ==" gives 16 and 16, so bits is 1040 with 12 waiting; 1040 >> 4 is 65, 'A', and the 4 bits
// left over are dropped.
bool decodeBase64(const std::string &text, std::string &out) {
    out.clear();
    unsigned bits = 0;
    int have = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') {
            v = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            v = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            v = c - '0' + 52;
        } else if (c == '+') {
            v = 62;
        } else if (c == '/') {
            v = 63;
        } else if (c == '=' || c == '\n' || c == '\r') {
            // Padding carries no bits and is skipped wherever it stands; its count is not checked.
            continue;
        } else {
            return false;
        }
        // Old bits run off the top of the unsigned value harmlessly, since fewer than 8 are still
        // waiting when a character is added.
        bits = (bits << 6) | (unsigned)v;
        have += 6;
        if (have >= 8) {
            have -= 8;
            out += (char)((bits >> have) & 0xff);
        }
    }
    return true;
}

} // namespace vm
