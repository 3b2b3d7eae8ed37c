// SPDX-License-Identifier: MIT
#include "ctlsim.h"

#include "cli.h"
#include "fdio.h"
#include "text.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace ctlsim {

// Plays the far end of a serial line: bytes read from the master are spread over the wire time of
// the chosen baud rate, cut into pieces at LF or after a silence, and answered on a schedule.
// Controller::step drives it all and must be called repeatedly: arrive queues bursts, takeArrived
// moves bytes that have crossed into partial_, endPiece turns a piece into entries in due_, and
// sendDue writes those whose time has come. Closing the master through the shared Line ends the
// stepping. The free functions at the end start a sender on the line's path and decode how it
// ended.
static void setCloexec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) {
        (void)fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

bool Line::open() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) {
        return false;
    }
    // The sender must not inherit the master, or closing it here would not hang the line up.
    setCloexec(master);
    char name[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof name) != 0) {
        // Saved because close() may overwrite errno, and the caller is promised the error of the
        // call that failed.
        int e = errno;
        close();
        errno = e;
        return false;
    }
    path = name;
    slave = ::open(name, O_RDWR | O_NOCTTY);
    if (slave < 0) {
        int e = errno;
        close();
        errno = e;
        return false;
    }
    setCloexec(slave);
    struct termios t;
    if (tcgetattr(slave, &t) == 0) {
        cfmakeraw(&t);
        (void)tcsetattr(slave, TCSANOW, &t);
    }
    // With a non-blocking master, a read that finds nothing gives EAGAIN, which step() takes as no
    // data, so its timed work never stalls in read().
    int fl = fcntl(master, F_GETFL);
    if (fl >= 0) {
        (void)fcntl(master, F_SETFL, fl | O_NONBLOCK);
    }
    return true;
}

void Line::adopt(int fd, const std::string &name) {
    // Drops whatever the Line held before, so fd must not be a descriptor it already holds: that
    // one would be closed here.
    close();
    master = fd;
    path = name;
    setCloexec(master);
    int fl = fcntl(master, F_GETFL);
    if (fl >= 0) {
        (void)fcntl(master, F_SETFL, fl | O_NONBLOCK);
    }
}

void Line::closeMaster() {
    if (master >= 0) {
        ::close(master);
        // The -1 makes a repeated close harmless and is what step() and sendDue() test to see that
        // the line is gone.
        master = -1;
    }
}

void Line::close() {
    closeMaster();
    if (slave >= 0) {
        ::close(slave);
        slave = -1;
    }
}

std::vector<Step> defaultAnswer(const Options &opt, const std::string &piece, long index) {
    std::string answer = "END\r\n";
    // An empty errorOn would be found in every piece, so it is ruled out first and means no
    // errors.
    if (!opt.errorOn.empty() && piece.find(opt.errorOn) != std::string::npos) {
        answer = "ERROR " + std::to_string(index) + "\r\n";
    }
    std::vector<Step> steps;
    if (opt.chatter) {
        steps.push_back({opt.delayMs, "BUSY\r\n", false});
        steps.push_back({0, answer, false});
    } else {
        steps.push_back({opt.delayMs, answer, false});
    }
    return steps;
}

// Keeps a reference to line, which must outlive the controller.
Controller::Controller(Line &line, Options opt)
    : line_(line), opt_(std::move(opt)), partialAt_(Clock::now()), start_(Clock::now()) {}

double Controller::secondsAt(Clock::time_point t) const {
    return std::chrono::duration<double>(t - start_).count();
}

double Controller::elapsedSeconds() const {
    return secondsAt(Clock::now());
}

double Controller::jobSeconds() const {
    return spoke_ ? std::chrono::duration<double>(lastAnswer_ - firstByte_).count() : -1;
}

void Controller::finish() {
    // A second call adds nothing, so the transcript gets its closing lines once, in ascending
    // piece order as the set yields them.
    if (finished_) {
        return;
    }
    finished_ = true;
    double now = elapsedSeconds();
    for (long piece : unanswered_) {
        note(now, "      (unanswered) piece " + std::to_string(piece));
    }
}

void Controller::note(double seconds, const std::string &rest) {
    if (opt_.log == nullptr || logErrno_ != 0) {
        return;
    }
    // Cleared so that a stale errno is not recorded as the reason; a failure that sets none is
    // stored as EIO, keeping logErrno_ nonzero.
    errno = 0;
    if (fprintf(opt_.log, "%9.3f%s\n", seconds, rest.c_str()) < 0 || fflush(opt_.log) != 0) {
        logErrno_ = errno != 0 ? errno : EIO;
    }
}

// At 9600 baud, 960 bytes give 960 * 10000000000 / 9600 = 1000000000 ns, one second.
Controller::Clock::duration Controller::wireTime(size_t bytes) const {
    if (opt_.baud <= 0) {
        return Clock::duration::zero();
    }
    // Ten bits a byte: start bit, eight data bits, stop bit.
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds((long long)bytes * 10000000000LL / opt_.baud));
}

bool Controller::step(int maxWaitMs) {
    if (line_.master < 0) {
        return false;
    }
    Clock::time_point now = Clock::now();
    // The wait ends at the earliest of the caller's limit, the first due answer, and either the
    // next crossing of interest or the end of the silence.
    Clock::time_point until = now + std::chrono::milliseconds(maxWaitMs);
    if (!due_.empty()) {
        until = std::min(until, due_.front().at);
    }
    if (!inbound_.empty()) {
        until = std::min(until, nextPieceEnd());
    } else if (!partial_.empty()) {
        // Silence counts only once the line is idle: bytes still crossing are not a pause.
        until = std::min(until, partialAt_ + std::chrono::milliseconds(opt_.quietMs));
    }
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count();
    // A deadline already past means poll without waiting; ppoll rejects a negative time, which
    // would look like a dead line here.
    if (wait < 0) {
        wait = 0;
    }
    struct timespec ts = {(time_t)(wait / 1000000000), (long)(wait % 1000000000)};
    struct pollfd p = {line_.master, POLLIN, 0};
    // ppoll: the wire time of one byte at high speeds is far below a millisecond.
    int r = ppoll(&p, 1, &ts, nullptr);
    if (r < 0 && errno != EINTR) {
        return false;
    }
    if (r > 0 && (p.revents & POLLIN) != 0) {
        char buf[4096];
        ssize_t n = read(line_.master, buf, sizeof buf);
        if (n > 0) {
            arrive(buf, (size_t)n, Clock::now());
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            return false; // 0: a socket whose far end closed; a pty master never reads 0
        }
    } else if (r > 0 && (p.revents & (POLLERR | POLLNVAL)) != 0) {
        return false;
    }
    now = Clock::now();
    takeArrived(now);
    if (!partial_.empty() && inbound_.empty() &&
        now - partialAt_ >= std::chrono::milliseconds(opt_.quietMs)) {
        // The piece ends when the silence ran out, not when this call woke: last byte at 100 ms
        // and quietMs 30 give 130 ms, even if it is now 135, so a late wake-up doesn't lengthen
        // the answer's delay.
        endPiece(false, partialAt_ + std::chrono::milliseconds(opt_.quietMs));
    }
    sendDue();
    return line_.master >= 0;
}

void Controller::arrive(const char *p, size_t n, Clock::time_point now) {
    if (!heard_) {
        heard_ = true;
        firstByte_ = now;
    }
    // A byte starts crossing when it was written or when the one before it has crossed.
    const Clock::time_point start = std::max(now, inboundFree_);
    // Bytes that follow without a gap join the last burst. At 10000 baud a byte takes 1 ms: 5
    // bytes read at 0 ms end at 5 ms, 3 more read at 2 ms start at 5 and extend the burst to 8,
    // but bytes read at 10 ms open a new one.
    if (inbound_.empty() || inbound_.back().lastAt != start) {
        inbound_.push_back({std::string(), start});
    }
    inboundFree_ = start + wireTime(n);
    inbound_.back().bytes.append(p, n);
    inbound_.back().lastAt = inboundFree_;
}

// Counts back from the burst's end, so i must be below the size. With 8 bytes at 1 ms each and
// lastAt at 8 ms, byte 0 has crossed at 8 - 7 = 1 ms.
Controller::Clock::time_point Controller::crossedAt(const Burst &b, size_t i) const {
    return b.lastAt - wireTime(b.bytes.size() - 1 - i);
}

// When the controller next has something to do with the bytes still crossing: the end of the
// first piece among them, or else the last of the first burst, after which silence counts.
Controller::Clock::time_point Controller::nextPieceEnd() const {
    const Burst &b = inbound_.front();
    size_t nl = b.bytes.find('\n');
    return nl == std::string::npos ? b.lastAt : crossedAt(b, nl);
}

void Controller::takeArrived(Clock::time_point now) {
    while (!inbound_.empty()) {
        Burst &b = inbound_.front();
        size_t i = 0;
        for (; i < b.bytes.size() && crossedAt(b, i) <= now; i++) {
            partial_ += b.bytes[i];
            if (b.bytes[i] == '\n') {
                endPiece(true, crossedAt(b, i));
            }
        }
        if (i > 0) {
            partialAt_ = crossedAt(b, i - 1);
        }
        if (i < b.bytes.size()) {
            // Removing bytes from the front leaves the times of the rest intact, since crossedAt()
            // measures from the back.
            b.bytes.erase(0, i);
            break;
        }
        inbound_.pop_front();
    }
}

void Controller::endPiece(bool terminated, Clock::time_point at) {
    std::string piece;
    piece.swap(partial_);
    stats_.pieces++;
    if (!terminated) {
        stats_.unterminated++;
    }
    // Tested before this piece is counted, so only earlier unanswered pieces make it an overlap.
    if (outstanding_ > 0) {
        stats_.overlapped++;
    }
    outstanding_++;
    if (opt_.keepPieces) {
        pieces_.push_back(piece);
    }
    unanswered_.insert(stats_.pieces);
    if (opt_.log != nullptr) {
        std::string length = std::to_string(piece.size());
        length.insert(0, length.size() < 4 ? 4 - length.size() : 0, ' ');
        note(secondsAt(at), " " + length + " \"" + text::showBytes(piece) + "\"" +
                                (terminated ? "" : " (no terminator)"));
    }
    std::vector<Step> steps = opt_.responder ? opt_.responder(piece, stats_.pieces)
                                             : defaultAnswer(opt_, piece, stats_.pieces);
    // Answers go out in the order the pieces came, even if the sender did not wait.
    Clock::time_point t = due_.empty() ? at : std::max(at, due_.back().at);
    // Delays add up in t, while outboundFree_ keeps the bytes from overlapping on the wire. At
    // 10000 baud with chatter and a 50 ms delay, "BUSY\r\n" is due at 56 ms after the piece;
    // "END\r\n" has the same t of 50 but starts at 56 and is due at 61.
    for (size_t i = 0; i < steps.size(); i++) {
        t += std::chrono::milliseconds(steps[i].afterMs);
        // The sender has an answer only once its last byte has crossed the line back.
        outboundFree_ = std::max(t, outboundFree_) + wireTime(steps[i].bytes.size());
        due_.push_back({outboundFree_, steps[i], i + 1 == steps.size(), stats_.pieces});
    }
    // The piece stays in unanswered_, so finish() still lists it, but later pieces don't count as
    // overlapping it.
    if (steps.empty()) {
        outstanding_--; // nothing will ever answer it
    }
}

void Controller::sendDue() {
    // outboundFree_ never moves back, so due_ is in time order and looking at the front is enough.
    while (!due_.empty() && due_.front().at <= Clock::now() && line_.master >= 0) {
        Due d = due_.front();
        due_.pop_front();
        if (d.step.hangUp) {
            line_.closeMaster();
            note(elapsedSeconds(), "      -> (hang-up)");
            break;
        }
        if (!fdio::writeAll(line_.master, d.step.bytes)) {
            line_.closeMaster();
            break;
        }
        // Logged once written: an answer still due when the run ends never went out.
        lastAnswer_ = Clock::now();
        spoke_ = true;
        if (opt_.log != nullptr) {
            note(secondsAt(lastAnswer_), "      -> " + text::showBytes(d.step.bytes));
        }
        size_t at = 0;
        // Looks at the start of each line, as one step may hold several: in "BUSY\r\nEND\r\n"
        // nothing matches at 0, then END matches at 6.
        while (at < d.step.bytes.size()) {
            if (d.step.bytes.compare(at, 3, "END") == 0) {
                stats_.completed++;
            } else if (d.step.bytes.compare(at, 5, "ERROR") == 0) {
                stats_.errors++;
            }
            size_t nl = d.step.bytes.find('\n', at);
            at = nl == std::string::npos ? d.step.bytes.size() : nl + 1;
        }
        if (d.last) {
            outstanding_--;
            unanswered_.erase(d.piece);
        }
    }
}

// The pipe tells a failed start from a good one: a successful exec closes its write end through
// O_CLOEXEC and the parent reads 0 bytes, while a failure sends the child's errno through it.
pid_t spawn(const std::vector<std::string> &argv, int stdinFd, int stdoutFd, int stderrFd) {
    if (argv.empty()) {
        errno = EINVAL;
        return -1;
    }
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        return -1;
    }
    // Built before the fork, so the child needs no heap allocation; the pointers refer to argv's
    // own strings.
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const std::string &a : argv) {
        // A loop reads plainer than std::transform with a back_inserter here.
        // cppcheck-suppress useStlAlgorithm
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        ::close(report[0]);
        ::close(report[1]);
        errno = e;
        return -1;
    }
    if (pid == 0) {
        ::close(report[0]);
        if ((stdinFd >= 0 && dup2(stdinFd, 0) < 0) || (stdoutFd >= 0 && dup2(stdoutFd, 1) < 0) ||
            (stderrFd >= 0 && dup2(stderrFd, 2) < 0)) {
            int e = errno;
            (void)!write(report[1], &e, sizeof e);
            // _exit skips exit handlers and leaves unflushed stdio buffers copied from the parent
            // unwritten, which would otherwise come out twice.
            _exit(127);
        }
        execvp(args[0], args.data());
        int e = errno;
        (void)!write(report[1], &e, sizeof e);
        _exit(127);
    }
    ::close(report[1]);
    int e = 0;
    ssize_t n;
    do {
        n = read(report[0], &e, sizeof e);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == (ssize_t)sizeof e) {
        // Reaps the child that failed to start, so no zombie is left behind a return of -1.
        int st;
        (void)waitpid(pid, &st, 0);
        errno = e;
        return -1;
    }
    return pid;
}

std::vector<std::string> substitute(const std::vector<std::string> &argv, const std::string &path) {
    std::vector<std::string> out;
    for (std::string a : argv) {
        size_t at = 0;
        while ((at = a.find("{}", at)) != std::string::npos) {
            a.replace(at, 2, path);
            // Steps over the inserted path, so a "{}" inside it is not replaced again, which would
            // never end. With path "/dev/pts/3", "--port={}" becomes "--port=/dev/pts/3".
            at += path.size();
        }
        out.push_back(a);
    }
    return out;
}

// Death by SIGTERM, signal 15, gives 143; a status that is neither an exit nor a fatal signal
// gives 1.
int exitStatus(int waitStatus) {
    if (WIFEXITED(waitStatus)) {
        return WEXITSTATUS(waitStatus);
    }
    if (WIFSIGNALED(waitStatus)) {
        return 128 + WTERMSIG(waitStatus);
    }
    return 1;
}

} // namespace ctlsim
