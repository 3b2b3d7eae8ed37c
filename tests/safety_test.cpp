// SPDX-License-Identifier: MIT
// The real program in a hostile shop: a second sender on the line, a job file that changes
// under the job, a job cut short, the job on standard input, and the faults that only show
// on a pty (failed writes, hang-ups, flushes, the first poll).
#include "fdio.h"
#include "harness.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

using harness::EndToEnd;
using harness::exclusiveMode;
using harness::FIN;
using harness::JobSource;
using harness::Launch;
using harness::opening;
using harness::Result;
using harness::rowName;
using harness::sent;
using harness::WAIT;

namespace {

std::string refused(const std::string &device, const std::string &job) {
    return harness::banner(device, job) + "Error RS ocupado\n___Error__" + device + "\n";
}

// ---- One sender per line ---------------------------------------------------------------

struct SecondCase {
    const char *name;
    bool throughLink; // the second names the line by another path
};
NAMED_CASE(SecondCase)

class SecondSender : public EndToEnd, public ::testing::WithParamInterface<SecondCase> {};

TEST_P(SecondSender, IsRefusedAndTheFirstJobGoesOnUntouched) {
    std::string job = dir.file("job.plo", "G1 X1\nG1 X2\nG1 X3\n");
    std::string other = dir.file("other.plo", "PD0292,0;\nPD0293,0;\n");
    std::string device = pty.path;
    if (GetParam().throughLink) {
        device = dir.path + "/ttyCNC";
        ASSERT_EQ(symlink(pty.path.c_str(), device.c_str()), 0);
    }
    Launch r;
    r.args = {"{}", job};
    r.secondArgs = {device, other};
    r.secondAfterPieces = 1;
    // The first line is held long enough for the second sender to come and go.
    r.controller.responder = [](const std::string &, long index) {
        return std::vector<ctlsim::Step>{{index == 1 ? 1500 : 0, "END\r\n", false}};
    };
    std::vector<int> exclusiveAtPiece;
    r.onPiece = [&](pid_t, const std::string &) {
        exclusiveAtPiece.push_back(exclusiveMode(pty.slave));
    };
    Result res = run(r);
    ASSERT_TRUE(res.finished);
    ASSERT_TRUE(res.secondFinished);
    EXPECT_EQ(res.secondOut, refused(device, other));
    EXPECT_EQ(res.secondStatus, 1);
    EXPECT_EQ(res.completedWhenSecondEnded, 0) << "the second sender was not refused at once";
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.pieces, (std::vector<std::string>{"G1 X1\n", "G1 X2\n", "G1 X3\n"}));
    EXPECT_EQ(res.stats.overlapped, 0);
    EXPECT_CONSOLE(res.out, opening(pty.path, job) + sent("G1 X1\n") + sent("G1 X2\n") +
                                sent("G1 X3\n") + FIN);
    // Exclusive while the job runs, also after the refusal; cleared when the line is closed.
    EXPECT_EQ(exclusiveAtPiece, (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(exclusiveMode(pty.slave), 0);
}

INSTANTIATE_TEST_SUITE_P(Senders, SecondSender,
                         ::testing::Values(SecondCase{"SamePath", false},
                                           SecondCase{"ThroughALink", true}),
                         rowName);

// Someone else holds the line, as a lock, as exclusive mode, or both. The refused program
// must leave it exactly as it is: waiting input, settings, exclusive mode.
struct HolderCase {
    const char *name;
    bool lock;
    bool exclusive;
    bool asOtherUser; // run the program as nobody, whom exclusive mode stops at the open
};
NAMED_CASE(HolderCase)

class LineHeld : public EndToEnd, public ::testing::WithParamInterface<HolderCase> {};

TEST_P(LineHeld, NothingIsFlushedConfiguredOrSent) {
    const HolderCase &c = GetParam();
    std::vector<std::string> wrapper;
    if (c.asOtherUser) {
        // Unprivileged already, exclusive mode refuses this user's opens.
        std::string why;
        if (!harness::asNobody(wrapper, why)) {
            GTEST_SKIP() << why;
        }
        if (!wrapper.empty()) {
            ASSERT_EQ(chmod(pty.path.c_str(), 0666), 0);
        }
    }
    int holder = ::open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    if (c.lock) {
        ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    }
    if (c.exclusive) {
        ASSERT_EQ(ioctl(holder, TIOCEXCL), 0);
    }
    struct termios t;
    ASSERT_EQ(tcgetattr(holder, &t), 0);
    ASSERT_EQ(cfsetospeed(&t, B4800), 0);
    ASSERT_EQ(cfsetispeed(&t, B4800), 0);
    ASSERT_EQ(tcsetattr(holder, TCSANOW, &t), 0);
    ASSERT_TRUE(fdio::writeAll(pty.master, "END waiting\r\n"));

    std::string job = dir.file("job.plo", "G1 X1\n");
    Launch r;
    r.args = {"{}", job};
    r.wrapper = wrapper;
    Result res = run(r);
    ASSERT_TRUE(res.finished);
    EXPECT_EQ(res.out, refused(pty.path, job));
    EXPECT_EQ(res.status, 1);
    EXPECT_TRUE(res.pieces.empty());

    char buf[64];
    ssize_t n = read(holder, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), "END waiting\r\n") << "input was flushed";
    ASSERT_EQ(tcgetattr(holder, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), (speed_t)B4800) << "the line was configured";
    EXPECT_EQ(exclusiveMode(holder), c.exclusive ? 1 : 0);
    ::close(holder);
}

INSTANTIATE_TEST_SUITE_P(Holders, LineHeld,
                         ::testing::Values(HolderCase{"Lock", true, false, false},
                                           HolderCase{"LockAndExclusive", true, true, false},
                                           HolderCase{"ExclusiveOnly", false, true, true},
                                           HolderCase{"LockAndExclusiveToAnotherUser", true, true,
                                                      true}),
                         rowName);

// Once a job has ended, the line is free for the next one.
TEST_F(EndToEnd, LineIsFreeAgainAfterAJob) {
    std::string job = dir.file("job.plo", "G1 X1\n");
    for (int i = 0; i < 2; i++) {
        Launch r;
        r.args = {"{}", job};
        Result res = run(r);
        ASSERT_TRUE(res.finished);
        EXPECT_EQ(res.status, 0) << "run " << i + 1;
        EXPECT_CONSOLE(res.out, opening(pty.path, job) + sent("G1 X1\n") + FIN);
    }
    EXPECT_EQ(exclusiveMode(pty.slave), 0);
    EXPECT_EQ(flock(pty.slave, LOCK_EX | LOCK_NB), 0) << "the lock outlived the program";
}

// Ended from outside while a line waits, the program still dies by the signal, with its
// core where the default gives one, and the line is no longer exclusive: the pty outlives it
// here, as under trazolin-sim, and a user whom the mode would stop opens it again.
struct SignalCase {
    int sig;
    bool core; // the default action dumps core
};

std::string signalName(int sig) {
    if (sig >= SIGRTMIN && sig <= SIGRTMAX) {
        return sig == SIGRTMAX ? "RTMAX" : "RTMIN" + std::to_string(sig - SIGRTMIN);
    }
    return sigabbrev_np(sig);
}

void PrintTo(const SignalCase &c, std::ostream *os) {
    *os << signalName(c.sig);
}

// Whether a core dumped with RLIMIT_CORE raised lands in the working directory as "core...";
// a sanitized program dumps none.
bool coresLandHere() {
#ifdef TRAZOLIN_SANITIZED
    return false;
#else
    std::ifstream f("/proc/sys/kernel/core_pattern");
    std::string pattern;
    std::getline(f, pattern);
    struct rlimit lim;
    return pattern.rfind("core", 0) == 0 && pattern.find('/') == std::string::npos &&
           getrlimit(RLIMIT_CORE, &lim) == 0 && lim.rlim_max == RLIM_INFINITY;
#endif
}

bool holdsACore(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    bool found = false;
    for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
        found = found || std::string(e->d_name).rfind("core", 0) == 0;
    }
    if (d != nullptr) {
        closedir(d);
    }
    return found;
}

class EndedBySignal : public EndToEnd, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(EndedBySignal, LeavesTheLineOpenToTheNextJob) {
    const SignalCase &c = GetParam();
    std::string job = dir.file("job.plo", "G1 X1\nG1 X2\n");
    const std::string cores = dir.path + "/cores";
    ASSERT_EQ(mkdir(cores.c_str(), 0700), 0);
    // Where cores would go to a crash collector instead, none is dumped.
    const bool coresHere = coresLandHere();
    Launch r;
    r.args = {"{}", job};
    r.wrapper = harness::throughShell(
        "cd '" + cores + "' && ulimit -c " + (coresHere ? "unlimited" : "0") + " && ", "");
    r.controller.delayMs = 60000;
    int exclusiveWhileRunning = -1;
    r.onPiece = [&](pid_t pid, const std::string &) {
        exclusiveWhileRunning = exclusiveMode(pty.slave);
        kill(pid, c.sig);
    };
    Result res = run(r);
    ASSERT_TRUE(res.finished);
    EXPECT_EQ(res.signal, c.sig) << "status " << res.status;
    EXPECT_EQ(exclusiveWhileRunning, 1);
    EXPECT_EQ(exclusiveMode(pty.slave), 0);
    EXPECT_EQ(res.pieces, (std::vector<std::string>{"G1 X1\n"}));
    if (geteuid() == 0) {
        ASSERT_EQ(chmod(pty.path.c_str(), 0666), 0); // for nobody, whom the mode would stop
    }
    EXPECT_EQ(harness::openUnprivileged(pty.path), 0) << "EBUSY is " << EBUSY;
    if (coresHere) {
        EXPECT_EQ(holdsACore(cores), c.core);
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, EndedBySignal,
                         ::testing::Values(SignalCase{SIGINT, false}, SignalCase{SIGTERM, false},
                                           SignalCase{SIGHUP, false}, SignalCase{SIGQUIT, true},
                                           SignalCase{SIGALRM, false}, SignalCase{SIGUSR1, false},
                                           SignalCase{SIGPWR, false}, SignalCase{SIGIO, false},
                                           SignalCase{SIGSTKFLT, false}, SignalCase{SIGSYS, true},
                                           SignalCase{SIGXCPU, true}, SignalCase{SIGXFSZ, true},
                                           SignalCase{SIGVTALRM, false}, SignalCase{SIGPROF, false},
                                           SignalCase{SIGRTMIN, false},
                                           SignalCase{SIGRTMIN + 1, false},
                                           SignalCase{SIGRTMAX, false}, SignalCase{SIGABRT, true},
                                           SignalCase{SIGSEGV, true}, SignalCase{SIGBUS, true},
                                           SignalCase{SIGFPE, true}, SignalCase{SIGILL, true},
                                           SignalCase{SIGTRAP, true}),
                         [](const auto &row) { return signalName(row.param.sig); });

// Started with a signal ignored, as nohup or a shell's background job start it, the
// program keeps ignoring it and the job goes on.
class IgnoredAtStart : public EndToEnd, public ::testing::WithParamInterface<int> {};

TEST_P(IgnoredAtStart, StaysIgnoredAndTheJobGoesOn) {
    std::string job = dir.file("job.plo", "G1 X1\nG1 X2\n");
    Launch r;
    r.args = {"{}", job};
    r.wrapper = harness::throughShell("trap '' " + std::to_string(GetParam()) + "; ", "");
    r.controller.delayMs = 300;
    r.onPiece = [&](pid_t pid, const std::string &) { kill(pid, GetParam()); };
    Result res = run(r);
    ASSERT_TRUE(res.finished);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.pieces, (std::vector<std::string>{"G1 X1\n", "G1 X2\n"}));
    EXPECT_CONSOLE(res.out, opening(pty.path, job) + sent("G1 X1\n") + sent("G1 X2\n") + FIN);
    EXPECT_EQ(exclusiveMode(pty.slave), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, IgnoredAtStart,
                         ::testing::Values(SIGHUP, SIGINT, SIGQUIT, SIGPWR, SIGTERM, SIGRTMIN),
                         [](const auto &row) { return signalName(row.param); });

// ---- A job file that changes while the job runs ----------------------------------------

// 64 lines of 16 bytes: the 32nd line ends exactly where the program's first read of the
// file ends, so a cut there is met as the end of the file, not inside a buffer.
std::string numberedJob(int lines) {
    std::string job;
    for (int i = 1; i <= lines; i++) {
        char l[32];
        snprintf(l, sizeof l, "PD0292,%07d;\n", i);
        job += l;
    }
    return job;
}

const std::string JOB64 = numberedJob(64);

void overwrite(const std::string &path, const std::string &bytes, int flags, off_t at = 0) {
    int fd = ::open(path.c_str(), O_WRONLY | flags);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), (ssize_t)bytes.size());
    ::close(fd);
}

// The job file's times when the job opens it: old, so that any write changes them whatever
// the clock's granularity, and not in whole seconds.
const struct timespec OPENED_TIME = {1000000000, 123456789};
// Those of the run under way, which a change that sets the times back sets them to.
struct timespec openedTime = OPENED_TIME;

void setTimes(const std::string &path, struct timespec t) {
    const struct timespec both[2] = {t, t};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), both, 0), 0);
}

// The same bytes but for the first two, so that the file's size stays as it was.
void rewriteSameSize(const std::string &path) {
    overwrite(path, numberedJob(64).replace(0, 2, "PU"), 0);
}

void linkBeside(const std::string &path, const std::string &dir) {
    ASSERT_EQ(link(path.c_str(), (dir + "/link.plo").c_str()), 0);
}

struct ChangeCase {
    const char *name;
    long atPiece; // changed while this piece waits for its answer
    std::function<void(const std::string &path, const std::string &dir)> change;
    bool stops;                 // false: the job goes on with what it opened
    bool startOfSecond = false; // opened and changed early in one second of the clock
    // The times in whole seconds, as some file systems keep them: opened at the start of the
    // second, and a write within it leaves them as they were.
    bool wholeSeconds = false;
    bool xattr = false;     // needs extended attributes where the test's files are
    bool unwatched = false; // run where the kernel gives no watch: no descriptor left for one
};
NAMED_CASE(ChangeCase)

class ChangedJob : public EndToEnd, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangedJob, NothingOfTheChangedContentIsSent) {
    const ChangeCase &c = GetParam();
    if (c.xattr) {
        const std::string probe = dir.file("probe", "");
        if (setxattr(probe.c_str(), "user.trazolin", "1", 1, 0) != 0) {
            GTEST_SKIP() << "no extended attributes in " << dir.path << ": " << strerror(errno);
        }
    }
    openedTime = OPENED_TIME;
    if (c.startOfSecond) {
        // Then the change times of the opened file and of the change differ in their
        // nanoseconds only. File times come from a clock that lags by a few milliseconds.
        struct timespec now;
        ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &now), 0);
        usleep((useconds_t)((1000000000L - now.tv_nsec) / 1000 + 50000));
        if (c.wholeSeconds) {
            ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &now), 0);
            openedTime = {now.tv_sec, 0};
        }
    }
    std::string job = dir.file("job.plo", JOB64);
    setTimes(job, openedTime);
    Launch r;
    r.args = {"{}", job};
    if (c.unwatched) {
        // The line and the job file take the last two descriptors the limit allows.
        r.wrapper =
            harness::throughShell("exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; ulimit -n 5; ", "");
    }
    long index = 0;
    r.onPiece = [&](pid_t, const std::string &) {
        if (++index == c.atPiece) {
            c.change(job, dir.path);
        }
    };
    Result res = run(r);
    ASSERT_TRUE(res.finished);
    const std::vector<std::string> all = [] {
        std::vector<std::string> v;
        for (size_t at = 0; at < JOB64.size(); at += 16) {
            v.push_back(JOB64.substr(at, 16));
        }
        return v;
    }();
    std::vector<std::string> expected(all.begin(), c.stops ? all.begin() + c.atPiece : all.end());
    EXPECT_EQ(res.pieces, expected);
    std::string console = opening(pty.path, job);
    for (const std::string &l : expected) {
        console += sent(l);
    }
    if (c.stops) {
        EXPECT_EQ(res.status, 1);
        EXPECT_CONSOLE(res.out, console + "\nError leyendo " + job + "\n");
    } else {
        EXPECT_EQ(res.status, 0);
        EXPECT_CONSOLE(res.out, console + FIN);
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangedJob,
                         ::testing::Values(
                             ChangeCase{"TruncatedInsideALine", 3,
                                        [](const std::string &p, const std::string &) {
                                            ASSERT_EQ(truncate(p.c_str(), 16 * 3 + 9), 0);
                                        },
                                        true},
                             ChangeCase{"TruncatedToWhatWasRead", 32,
                                        [](const std::string &p, const std::string &) {
                                            ASSERT_EQ(truncate(p.c_str(), 16 * 32), 0);
                                        },
                                        true},
                             ChangeCase{"RewrittenInPlaceSameSize", 3,
                                        [](const std::string &p, const std::string &) {
                                            rewriteSameSize(p);
                                        },
                                        true},
                             ChangeCase{"SavedAgainShorter", 3,
                                        [](const std::string &p, const std::string &) {
                                            overwrite(p, numberedJob(10), O_TRUNC);
                                        },
                                        true},
                             ChangeCase{"AppendedTo", 3,
                                        [](const std::string &p, const std::string &) {
                                            overwrite(p, "PD9999,9999999;\n", O_APPEND, 0);
                                        },
                                        true},
                             // A write stops the job whatever the times say afterwards.
                             ChangeCase{"RewrittenSameSizeWithTheTimeSetBack", 3,
                                        [](const std::string &p, const std::string &) {
                                            rewriteSameSize(p);
                                            setTimes(p, openedTime);
                                        },
                                        true},
                             ChangeCase{
                                 "RewrittenSameSizeDifferingInNanoseconds", 3,
                                 [](const std::string &p, const std::string &) {
                                     rewriteSameSize(p);
                                     setTimes(p, {OPENED_TIME.tv_sec, OPENED_TIME.tv_nsec + 1});
                                 },
                                 true},
                             ChangeCase{"RewrittenWithTheTimeSetBackInTheSameSecond", 1,
                                        [](const std::string &p, const std::string &) {
                                            rewriteSameSize(p);
                                            setTimes(p, openedTime);
                                        },
                                        true, true},
                             // A new link changes the link count, as a delete does; the write
                             // beside it still counts.
                             ChangeCase{"RewrittenSameSizeWithTheTimeSetBackBesideANewLink", 3,
                                        [](const std::string &p, const std::string &d) {
                                            rewriteSameSize(p);
                                            setTimes(p, openedTime);
                                            linkBeside(p, d);
                                        },
                                        true},
                             // As touch -r with a copy of the job would leave it.
                             ChangeCase{"HardLinkedThenRewrittenThroughTheLinkWithTheOldTime", 3,
                                        [](const std::string &p, const std::string &d) {
                                            linkBeside(p, d);
                                            rewriteSameSize(d + "/link.plo");
                                            setTimes(d + "/link.plo", openedTime);
                                        },
                                        true},
                             ChangeCase{"HardLinkedAndRewrittenInTheSameSecond", 1,
                                        [](const std::string &p, const std::string &d) {
                                            linkBeside(p, d);
                                            rewriteSameSize(p);
                                            setTimes(p, openedTime);
                                        },
                                        true, true, true},
                             // The modification time is the second check: set without a write, it
                             // stops the job.
                             ChangeCase{"TouchedWithoutAWrite", 3,
                                        [](const std::string &p, const std::string &) {
                                            setTimes(p, {OPENED_TIME.tv_sec + 1, 0});
                                        },
                                        true},
                             // Attributes alone leave the bytes as they were.
                             ChangeCase{"AccessTimeTouched", 3,
                                        [](const std::string &p, const std::string &) {
                                            const struct timespec times[2] = {{0, UTIME_NOW},
                                                                              {0, UTIME_OMIT}};
                                            ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
                                        },
                                        false},
                             ChangeCase{"ModeChanged", 3,
                                        [](const std::string &p, const std::string &) {
                                            ASSERT_EQ(chmod(p.c_str(), 0400), 0);
                                        },
                                        false},
                             ChangeCase{"ModeSetToTheSame", 3,
                                        [](const std::string &p, const std::string &) {
                                            struct stat st;
                                            ASSERT_EQ(stat(p.c_str(), &st), 0);
                                            ASSERT_EQ(chmod(p.c_str(), st.st_mode & 07777), 0);
                                        },
                                        false},
                             // Any user may give a file to its own owner and group.
                             ChangeCase{"OwnerSetToTheSame", 3,
                                        [](const std::string &p, const std::string &) {
                                            struct stat st;
                                            ASSERT_EQ(stat(p.c_str(), &st), 0);
                                            ASSERT_EQ(chown(p.c_str(), st.st_uid, st.st_gid), 0);
                                        },
                                        false},
                             ChangeCase{"ExtendedAttributeSet", 3,
                                        [](const std::string &p, const std::string &) {
                                            ASSERT_EQ(
                                                setxattr(p.c_str(), "user.trazolin", "1", 1, 0), 0)
                                                << strerror(errno);
                                        },
                                        false, false, false, true},
                             ChangeCase{"RenamedItself", 3,
                                        [](const std::string &p, const std::string &) {
                                            ASSERT_EQ(rename(p.c_str(), (p + ".done").c_str()), 0);
                                        },
                                        false},
                             ChangeCase{"HardLinked", 3,
                                        [](const std::string &p, const std::string &d) {
                                            linkBeside(p, d);
                                        },
                                        false},
                             ChangeCase{"HardLinkedAndUnlinkedAgain", 3,
                                        [](const std::string &p, const std::string &d) {
                                            linkBeside(p, d);
                                            ASSERT_EQ(unlink((d + "/link.plo").c_str()), 0);
                                        },
                                        false},
                             ChangeCase{"RenamedOver", 3,
                                        [](const std::string &p, const std::string &d) {
                                            std::ofstream(d + "/new.plo") << "PU0,0;\n";
                                            ASSERT_EQ(rename((d + "/new.plo").c_str(), p.c_str()),
                                                      0);
                                        },
                                        false},
                             ChangeCase{"Deleted", 3,
                                        [](const std::string &p, const std::string &) {
                                            ASSERT_EQ(unlink(p.c_str()), 0);
                                        },
                                        false}),
                         rowName);

// Without a watch the times alone tell: every write sets the change time, and so does any
// change of attributes, which then stops the job too; a change of the link count does not.
INSTANTIATE_TEST_SUITE_P(
    WithoutAWatch, ChangedJob,
    ::testing::Values(ChangeCase{"RewrittenSameSizeWithTheTimeSetBack", 3,
                                 [](const std::string &p, const std::string &) {
                                     rewriteSameSize(p);
                                     setTimes(p, openedTime);
                                 },
                                 true, false, false, false, true},
                      ChangeCase{"ModeChanged", 3,
                                 [](const std::string &p, const std::string &) {
                                     ASSERT_EQ(chmod(p.c_str(), 0400), 0);
                                 },
                                 true, false, false, false, true},
                      ChangeCase{
                          "HardLinked", 3,
                          [](const std::string &p, const std::string &d) { linkBeside(p, d); },
                          false, false, false, false, true},
                      ChangeCase{"Deleted", 3,
                                 [](const std::string &p, const std::string &) {
                                     ASSERT_EQ(unlink(p.c_str()), 0);
                                 },
                                 false, false, false, false, true}),
    rowName);

// ---- A job that ends inside a line -----------------------------------------------------

// From a pipe or FIFO the end may be a generator that died mid-line: none of that line may
// go out. A regular file is complete as it stands, and its last line goes out as it is.

struct CutCase {
    const char *name;
    std::string job;
    std::vector<std::string> fileSent;
    std::string fileConsole; // after the prompt, for a regular file
    bool cut;                // the last line has no line end
    std::string streamShows; // of the cut line, before a stream stops the job
};
NAMED_CASE(CutCase)

class CutLastLine : public EndToEnd,
                    public ::testing::WithParamInterface<std::tuple<CutCase, JobSource>> {};

TEST_P(CutLastLine, FromAStreamIsNotSent) {
    const CutCase &c = std::get<0>(GetParam());
    const JobSource source = std::get<1>(GetParam());
    const std::string file = dir.file("job.plo", c.job);
    Launch r;
    const std::string job = harness::jobFrom(r, file, source);
    ASSERT_FALSE(job.empty());
    r.args = {"{}", job};
    Result res = run(r);
    ASSERT_TRUE(res.finished);
    if (source == JobSource::File || !c.cut) {
        EXPECT_EQ(res.status, 0);
        EXPECT_EQ(res.pieces, c.fileSent);
        EXPECT_CONSOLE(res.out, opening(pty.path, job) + c.fileConsole + FIN);
        return;
    }
    // The whole lines before the cut are commands here.
    std::vector<std::string> whole;
    std::string console;
    for (size_t at = 0, lf; (lf = c.job.find('\n', at)) != std::string::npos; at = lf + 1) {
        whole.push_back(c.job.substr(at, lf + 1 - at));
        console += sent(whole.back());
    }
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.pieces, whole);
    EXPECT_CONSOLE(res.out, opening(pty.path, job) + console + c.streamShows + "\nError leyendo " +
                                job + "\n");
}

const std::string CUT_COMMENT = "#" + std::string(97, 'c');

INSTANTIATE_TEST_SUITE_P(
    Cut, CutLastLine,
    ::testing::Combine(
        ::testing::Values(
            CutCase{"Command",
                    "G1 X1\nG1 X3 Y",
                    {"G1 X1\n", "G1 X3 Y"},
                    sent("G1 X1\n") + sent("G1 X3 Y"),
                    true,
                    ""},
            CutCase{"LongCommand",
                    "G1 X1\n" + std::string(150, 'a'),
                    {"G1 X1\n", std::string(98, 'a'), std::string(52, 'a')},
                    sent("G1 X1\n") + sent(std::string(98, 'a')) + sent(std::string(52, 'a')),
                    true,
                    ""},
            CutCase{"ShortLine", "G1 X1\nab", {"G1 X1\n"}, sent("G1 X1\n") + "ab\n#\n", true, ""},
            CutCase{"Comment", "G1 X1\n# cu", {"G1 X1\n"}, sent("G1 X1\n") + "# cu\n#\n", true, ""},
            // A comment's full pieces show as they come; its end is still missing.
            CutCase{"CommentAfterAFullPiece",
                    "G1 X1\n" + CUT_COMMENT,
                    {"G1 X1\n"},
                    sent("G1 X1\n") + CUT_COMMENT + "\n#\n",
                    true,
                    CUT_COMMENT + "\n#\n"},
            CutCase{"Terminated",
                    "G1 X1\nG1 X2\n",
                    {"G1 X1\n", "G1 X2\n"},
                    sent("G1 X1\n") + sent("G1 X2\n"),
                    false,
                    ""}),
        ::testing::Values(JobSource::File, JobSource::Pipe, JobSource::Fifo)),
    rowName);

// ---- The job on standard input ----------------------------------------------------------

enum class Stdin { Pipe, Fifo, Terminal, Socket, File };

struct StdinCase {
    const char *name;
    Stdin in;
    const char *job; // "FILE" is the job file's own path, "STDIN" the stream's own path
    bool refused;
    const char *reason = ""; // given before "Error abriendo"
};
NAMED_CASE(StdinCase)

class JobOnStdin : public EndToEnd, public ::testing::WithParamInterface<StdinCase> {};

const char *const STDIN_REFUSED = "es la entrada estandar";

TEST_P(JobOnStdin, SharedStreamIsRefusedBeforeThePrompt) {
    const StdinCase &c = GetParam();
    const std::string content = "G1 X1\nG1 X2\n";
    std::string file = dir.file("job.plo", content);
    std::string fifo = dir.path + "/fifo";
    ctlsim::Line terminal;
    int fd = -1;
    int sock[2] = {-1, -1};
    Launch r;
    std::string stream; // what standard input is, by name
    switch (c.in) {
    case Stdin::Pipe:
        r.input = content;
        stream = "/dev/stdin";
        break;
    case Stdin::Fifo:
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // Read-write, so that neither open waits for a writer.
        r.wrapper = harness::throughShell("", "<>\"$FIFO\"");
        setenv("FIFO", fifo.c_str(), 1);
        stream = fifo;
        break;
    case Stdin::Terminal:
        ASSERT_TRUE(terminal.open());
        r.stdinFd = terminal.slave;
        stream = terminal.path;
        break;
    case Stdin::Socket:
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sock), 0);
        r.stdinFd = sock[0];
        stream = "/dev/stdin";
        break;
    case Stdin::File:
        fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        r.stdinFd = fd;
        stream = "/dev/stdin";
        break;
    }
    const std::string job = std::string(c.job) == "FILE"    ? file
                            : std::string(c.job) == "STDIN" ? stream
                                                            : c.job;
    r.args = {"{}", job};
    r.timeoutMs = 10000;
    Result res = run(r);
    unsetenv("FIFO");
    if (fd >= 0) {
        ::close(fd);
    }
    for (int s : sock) {
        if (s >= 0) {
            ::close(s);
        }
    }
    terminal.close();
    ASSERT_TRUE(res.finished);
    if (c.refused) {
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.out, harness::jobRefused(pty.path, job, c.reason));
        EXPECT_TRUE(res.pieces.empty());
    } else {
        // The key is the job's own first byte, read through standard input's description.
        EXPECT_EQ(res.status, 0);
        EXPECT_EQ(res.pieces, (std::vector<std::string>{"G1 X1\n", "G1 X2\n"}));
        EXPECT_CONSOLE(res.out, opening(pty.path, job) + sent("G1 X1\n") + sent("G1 X2\n") + FIN);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, JobOnStdin,
    ::testing::Values(
        StdinCase{"PipeAsDevStdin", Stdin::Pipe, "/dev/stdin", true, STDIN_REFUSED},
        StdinCase{"PipeAsProcFd", Stdin::Pipe, "/proc/self/fd/0", true, STDIN_REFUSED},
        StdinCase{"Fifo", Stdin::Fifo, "STDIN", true, STDIN_REFUSED},
        StdinCase{"Terminal", Stdin::Terminal, "STDIN", true, "es un terminal"},
        // Linux cannot open a socket by its /dev/stdin name (ENXIO): refused
        // at the open itself, before the shared-stream check.
        StdinCase{"Socket", Stdin::Socket, "/dev/stdin", true, "No such device or address"},
        StdinCase{"FileByItsName", Stdin::File, "FILE", false},
        StdinCase{"FileAsDevStdin", Stdin::File, "/dev/stdin", false}),
    rowName);

// A terminal as the job file would make typed lines job lines, whatever standard input is.
struct TerminalJobCase {
    const char *name;
    const char *job;   // "OTHER" is a second terminal, "{}" the line itself
    const char *input; // standard input: the key, or "" for one at its end
};
NAMED_CASE(TerminalJobCase)

class TerminalAsJob : public EndToEnd, public ::testing::WithParamInterface<TerminalJobCase> {};

TEST_P(TerminalAsJob, IsRefusedBeforeThePromptAndNothingTypedIsRead) {
    const TerminalJobCase &c = GetParam();
    ctlsim::Line other;
    ASSERT_TRUE(other.open());
    const std::string typed = "G1 X1\n";
    ASSERT_TRUE(fdio::writeAll(other.master, typed));
    const std::string job = std::string(c.job) == "OTHER" ? other.path
                            : std::string(c.job) == "{}"  ? pty.path
                                                          : c.job;
    Launch r;
    r.args = {"{}", job};
    r.input = c.input;
    Result res = run(r);
    ASSERT_TRUE(res.finished);
    EXPECT_EQ(res.status, 1);
    // Where the tests run without a controlling terminal, /dev/tty cannot even be opened; the
    // line itself, made exclusive by the program, opens only for root.
    std::string reason = "es un terminal";
    if (job == "/dev/tty" && res.out.find("(No such device or address)") != std::string::npos) {
        reason = "No such device or address";
    } else if (job == pty.path && geteuid() != 0) {
        reason = "Device or resource busy";
    }
    EXPECT_EQ(res.out, harness::jobRefused(pty.path, job, reason));
    EXPECT_TRUE(res.pieces.empty());
    struct pollfd p = {other.slave, POLLIN, 0};
    char buf[16];
    const ssize_t n = poll(&p, 1, 0) == 1 ? read(other.slave, buf, sizeof buf) : 0;
    EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), typed) << "the typed line was read";
    other.close();
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, TerminalAsJob,
    ::testing::Values(TerminalJobCase{"AnotherTerminal", "OTHER", "\n"},
                      TerminalJobCase{"AnotherTerminalWithInputAtItsEnd", "OTHER", ""},
                      TerminalJobCase{"TheLineItself", "{}", "\n"},
                      // Refused as a terminal, or as a file that cannot be opened where the
                      // tests run without a controlling terminal.
                      TerminalJobCase{"DevTty", "/dev/tty", "\n"}),
    rowName);

// A session leader without a controlling terminal takes the first terminal it opens without
// O_NOCTTY as one, and hangs it up when it exits: a serial line refused as the job, and in
// use by another sender, would lose that sender's job.
TEST_F(EndToEnd, TerminalRefusedAsJobIsNotTakenAsControllingTerminal) {
    ctlsim::Line other;
    ASSERT_TRUE(other.open());
    // Full but for the lines before the refusal, so that the program stays alive in it.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(fcntl(out[1], F_SETPIPE_SZ, 4096), 4096);
    const std::string before = harness::banner(pty.path, other.path) + "YES-- " + pty.path + " \n";
    const std::string fill(4096 - before.size(), '.');
    ASSERT_EQ(write(out[1], fill.data(), fill.size()), (ssize_t)fill.size());
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        if (setsid() < 0 || in < 0 || dup2(in, 0) < 0 || dup2(out[1], 1) < 0) {
            _exit(127);
        }
        execl(harness::program().c_str(), harness::program().c_str(), pty.path.c_str(),
              other.path.c_str(), (char *)nullptr);
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    close(out[1]);
    bool taken = false;
    for (int i = 0; i < 100 && !taken; i++) {
        pid_t sid = 0;
        taken = ioctl(other.master, TIOCGSID, &sid) == 0 && sid == pid;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out[0]);
    other.close();
    EXPECT_FALSE(taken) << "the job terminal became the program's controlling terminal";
}

// A device that is both, such as /dev/null, shares no stream that the key would consume.
TEST_F(EndToEnd, DevNullAsJobAndInputIsAnEmptyJob) {
    Launch r;
    r.args = {"{}", "/dev/null"};
    r.wrapper = harness::throughShell("", "</dev/null");
    Result res = run(r);
    ASSERT_TRUE(res.finished);
    EXPECT_EQ(res.status, 0);
    EXPECT_TRUE(res.pieces.empty());
    EXPECT_EQ(res.out, opening(pty.path, "/dev/null") + FIN);
}

// ---- What only a pty shows ---------------------------------------------------------------

// A piece without a line end must be on the console while its answer is awaited, even when
// the console is a pipe: it is there, with the line break that follows it, by the time the
// piece reaches the controller.
struct EchoCase {
    const char *name;
    std::string job;
    std::string echo; // of the first piece
};
NAMED_CASE(EchoCase)

class UnterminatedEcho : public EndToEnd, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(UnterminatedEcho, ShowsOnAPipeBeforeTheAnswer) {
    const EchoCase &c = GetParam();
    std::string job = dir.file("job.plo", c.job);
    Launch r;
    r.args = {"{}", job};
    r.pipeOutput = true;
    std::vector<std::string> consoles;
    r.onPiece = [&](pid_t, const std::string &console) { consoles.push_back(console); };
    Result res = run(r);
    ASSERT_TRUE(res.finished);
    EXPECT_EQ(res.status, 0);
    ASSERT_FALSE(consoles.empty());
    // The first line goes out at the first tick; no wait number can be due for 40 more.
    EXPECT_EQ(consoles[0], opening(pty.path, job) + c.echo);
}

INSTANTIATE_TEST_SUITE_P(Echo, UnterminatedEcho,
                         ::testing::Values(EchoCase{"LastLineWithoutLf", "G02", "G02\n"},
                                           EchoCase{"FirstPieceOfALongLine",
                                                    std::string(98, 'a') + "bb\n",
                                                    std::string(98, 'a') + "\n"}),
                         rowName);

// The line hangs up just after the END of a line that is followed by comments: the program
// skips them, a tick each, and its next write fails before the next poll could notice.
TEST_F(EndToEnd, FailedWriteStopsTheJob) {
    std::string comments;
    std::string shown;
    for (int i = 0; i < 9; i++) {
        std::string l = "# c" + std::to_string(i) + "\n";
        comments += l;
        shown += l + "#\n";
    }
    std::string job = dir.file("job.plo", "G1 X1\n" + comments + "G1 X2\n");
    Launch r;
    r.args = {"{}", job};
    r.hangUpOn = "END\n";
    Result res = run(r);
    ASSERT_TRUE(res.finished);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.pieces, (std::vector<std::string>{"G1 X1\n"}));
    EXPECT_CONSOLE(res.out, opening(pty.path, job) + sent("G1 X1\n") + shown + "G1 X2\n" +
                                "\nError escribiendo en " + pty.path + "\n");
}

// A reply already waiting when the job starts is drained by the first tick, before the
// first line is sent, so it cannot release that line.
TEST_F(EndToEnd, FirstTickDrainsWhatWaitsBeforeTheFirstLine) {
    std::string job = dir.file("job.plo", "G1 X1\nG1 X2\n");
    Launch r;
    r.args = {"{}", job};
    r.beforeKey = "END stale\r\n";
    r.controller.delayMs = 300;
    Result res = run(r);
    ASSERT_TRUE(res.finished);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.stats.overlapped, 0) << "the stale reply released the first line";
    EXPECT_CONSOLE(res.out, opening(pty.path, job) + "END stale\n" + sent("G1 X1\n") +
                                sent("G1 X2\n") + FIN);
}

// ---- Progress ----------------------------------------------------------------------------

// The manual tells operators to watch descriptor 4 with pv, which shows how far its read
// position has come: started with only the standard streams, it must be the job file, and
// its position must move on with the job rather than jump to the end at once. The watch on
// the job file is descriptor 5, as the manual says too.
TEST_F(EndToEnd, JobFileIsDescriptorFourAndItsPositionFollowsTheJob) {
    const std::string content = numberedJob(96); // three reads of the job file
    std::string job = dir.file("job.plo", content);
    Launch r;
    r.args = {"{}", job};
    // As from a shell: only the standard streams, whatever this test inherited itself.
    r.wrapper = harness::throughShell("", "3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-");
    std::vector<std::string> targets;
    std::vector<std::string> watches;
    std::vector<long> positions;
    r.onPiece = [&](pid_t pid, const std::string &) {
        auto target = [pid](int fd) {
            const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
            char to[PATH_MAX];
            const ssize_t n = readlink(link.c_str(), to, sizeof to);
            return n > 0 ? std::string(to, (size_t)n) : std::string();
        };
        targets.push_back(target(4));
        watches.push_back(target(5));
        std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/4");
        std::string key;
        long pos = -1;
        info >> key >> pos;
        positions.push_back(key == "pos:" ? pos : -1);
    };
    Result res = run(r);
    ASSERT_TRUE(res.finished);
    EXPECT_EQ(res.status, 0);
    ASSERT_EQ(positions.size(), 96u);
    for (const std::string &t : targets) {
        ASSERT_EQ(t, job);
    }
    for (const std::string &w : watches) {
        ASSERT_EQ(w, "anon_inode:inotify");
    }
    EXPECT_GT(positions.front(), 0);
    EXPECT_LT(positions.front(), (long)content.size() / 2) << "progress would jump to the end";
    for (size_t i = 1; i < positions.size(); i++) {
        EXPECT_GE(positions[i], positions[i - 1]);
    }
    EXPECT_EQ(positions.back(), (long)content.size());
}

} // namespace
