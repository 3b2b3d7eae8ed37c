// SPDX-License-Identifier: MIT
// trazolin-sim: plays the CNC controller on a pseudo-terminal, so that trazolin can be
// tried, demonstrated and tested without the machine.
#include "cli.h"
#include "ctlsim.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef TRAZOLIN_VERSION
#define TRAZOLIN_VERSION "unknown"
#endif

namespace {

// The transcript's header names the simulator by this, however it was started.
const char *const PROG = "trazolin-sim";

enum {
    EXIT_OK = 0,
    EXIT_FAILED = 1,
    EXIT_NOSTART = 127, // as a shell reports a command it cannot run
};

// Line speeds accepted: from the slowest teleprinter rate to the fastest USB serial adapters.
const long MIN_BAUD = 50;
const long MAX_BAUD = 4000000;

volatile sig_atomic_t pendingSignal = 0;
volatile sig_atomic_t interrupted = 0; // SIGINT came: at a terminal, after an echoed ^C

void onSignal(int sig) {
    pendingSignal = sig;
    if (sig == SIGINT) {
        interrupted = 1;
    }
}

struct Config {
    ctlsim::Options opt;
    std::string link;
    std::string logPath;
    bool quiet = false;
    std::vector<std::string> command;
};

void printHelp() {
    printf("Usage: %s [OPTIONS] [--] [COMMAND [ARGS...]]\n"
           "Plays the CNC controller of trazolin on a pseudo-terminal.\n"
           "\n"
           "With COMMAND, runs it with every {} in its arguments replaced by the device\n"
           "path, serves until it exits and exits with its status. Without COMMAND, prints\n"
           "the device path and serves until interrupted (SIGINT, SIGTERM or SIGHUP).\n"
           "trazolin's own statuses: 0 the job ran to its end, 3 it ran to its end with a\n"
           "line answered ERROR (see --error-on), 1 it stopped early, 2 bad usage.\n"
           "\n"
           "Options:\n"
           "  -d, --delay MS       time taken per piece, in milliseconds (default 50)\n"
           "  -b, --baud N         pass bytes as slowly as a line at N baud, 10 bits a byte\n"
           "                       (%ld to %ld; default: at once)\n"
           "  -e, --error-on TEXT  answer \"ERROR <n>\" to pieces containing TEXT\n"
           "  -c, --chatter        send a line that neither completes nor fails first\n"
           "  -l, --link PATH      make a symbolic link PATH to the device (must not exist)\n"
           "  -o, --log FILE       write a transcript of the pieces and of the answers as\n"
           "                       they go out (- for stderr)\n"
           "  -q, --quiet          print no summary at the end\n"
           "  -h, --help           show this help and exit\n"
           "  -V, --version        show the version and exit\n"
           "\n"
           "At the end a summary goes to standard error: the pieces counted, \"elapsed\"\n"
           "(the whole run, time at the prompt included) and \"job time\" (from the first\n"
           "piece received to the last answer sent).\n"
           "\n"
           "Example: %s -- trazolin {} job.plo\n",
           cli::name(), MIN_BAUD, MAX_BAUD, cli::name());
}

// Returns -1 to go on, or the exit status to leave with.
int parseArgs(int argc, char *argv[], Config &cfg) {
    static const struct option longOpts[] = {
        {"delay", required_argument, nullptr, 'd'},
        {"baud", required_argument, nullptr, 'b'}, // the simulated line's speed
        {"error-on", required_argument, nullptr, 'e'},
        {"chatter", no_argument, nullptr, 'c'},
        {"link", required_argument, nullptr, 'l'},
        {"log", required_argument, nullptr, 'o'},
        {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    // "+": the first non-option starts the command, whose own options are not ours; ":" leaves
    // naming the faults to cli.
    int c = 0;
    while ((c = getopt_long(argc, argv, "+:d:b:e:cl:o:qhV", longOpts, nullptr)) != -1) {
        switch (c) {
        case 'd': {
            long ms = 0;
            if (!cli::parseNumber(optarg, 0, cli::MAX_DELAY_MS, ms)) {
                return cli::badNumber("--delay", optarg, 0, cli::MAX_DELAY_MS, "milliseconds");
            }
            cfg.opt.delayMs = (int)ms;
            break;
        }
        case 'b':
            if (!cli::parseNumber(optarg, MIN_BAUD, MAX_BAUD, cfg.opt.baud)) {
                return cli::badNumber("--baud", optarg, MIN_BAUD, MAX_BAUD, "");
            }
            break;
        case 'e':
            if (*optarg == '\0') {
                return cli::usageError("--error-on needs a non-empty TEXT");
            }
            cfg.opt.errorOn = optarg;
            break;
        case 'c':
            cfg.opt.chatter = true;
            break;
        case 'l':
            if (*optarg == '\0') {
                return cli::usageError("--link needs a PATH");
            }
            cfg.link = optarg;
            break;
        case 'o':
            if (*optarg == '\0') {
                return cli::usageError("--log needs a FILE");
            }
            cfg.logPath = optarg;
            break;
        case 'q':
            cfg.quiet = true;
            break;
        case 'h':
            printHelp();
            return cli::finishOutput();
        case 'V':
            return cli::printVersion(TRAZOLIN_VERSION);
        default:
            return cli::optionFault(c, argv);
        }
    }
    for (int i = optind; i < argc; i++) {
        cfg.command.push_back(argv[i]);
    }
    return -1;
}

// A closed standard descriptor would be taken by the pty or the log, and then the command
// would write its console into them. open() takes the lowest free number, fd itself, as the
// ones below it are open by then; if it fails there is nothing better to put there.
void ensureStdFds() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) < 0) {
            (void)open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        }
    }
}

// What the run made on disk, taken away again on every way out.
class Leftovers {
  public:
    ~Leftovers() {
        removeLink();
    }

    void linkMade(const std::string &link, const std::string &target) {
        link_ = link;
        target_ = target;
    }
    void logMade(const std::string &path) {
        log_ = path;
    }
    // The run started: a transcript is now a result, no longer debris.
    void keepLog() {
        log_.clear();
    }

    void removeAll() {
        removeLink();
        if (!log_.empty()) {
            (void)unlink(log_.c_str());
            log_.clear();
        }
    }

  private:
    // Only the link made here: someone may have replaced it meanwhile.
    void removeLink() {
        if (link_.empty()) {
            return;
        }
        char buf[PATH_MAX];
        ssize_t n = readlink(link_.c_str(), buf, sizeof buf - 1);
        if (n >= 0 && std::string(buf, (size_t)n) == target_) {
            (void)unlink(link_.c_str());
        }
        link_.clear();
    }

    std::string link_, target_, log_;
};

void installHandlers() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    // A write to a terminal that a signal interrupts fails without SA_RESTART, and a notice
    // would be lost; poll and ppoll wake up on a signal whatever the flag.
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        (void)sigaction(sig, &sa, nullptr);
    }
}

void logFailed(const Config &cfg, int err) {
    fprintf(stderr, "%s: --log %s: write error: %s\n", cli::name(), cfg.logPath.c_str(),
            strerror(err));
}

void printSummary(const ctlsim::Controller &ctl) {
    const ctlsim::Stats &s = ctl.stats();
    fprintf(stderr, "%s: summary\n", cli::name());
    fprintf(stderr, "  pieces received     %ld\n", s.pieces);
    fprintf(stderr, "  completed (END)     %ld\n", s.completed);
    fprintf(stderr, "  errors (ERROR)      %ld\n", s.errors);
    fprintf(stderr, "  without terminator  %ld\n", s.unterminated);
    if (s.overlapped > 0) {
        // A sender that does not wait for the answer is worth a line of its own.
        fprintf(stderr, "  sent before answer  %ld\n", s.overlapped);
    }
    fprintf(stderr, "  elapsed             %.3f s\n", ctl.elapsedSeconds());
    // What a dry run is for: elapsed also holds the time a person spent at the prompt.
    double job = ctl.jobSeconds();
    if (job >= 0) {
        fprintf(stderr, "  job time            %.3f s (first piece to last answer)\n", job);
    } else {
        fprintf(stderr, "  job time            - (no answer sent)\n");
    }
}

// The command argument that names the same file as the transcript, or nullptr: opening the
// transcript would truncate, say, the job the command is about to read.
const char *argumentIsTheLog(const Config &cfg) {
    struct stat log;
    if (cfg.logPath.empty() || cfg.logPath == "-" || stat(cfg.logPath.c_str(), &log) != 0) {
        return nullptr;
    }
    for (const std::string &a : cfg.command) {
        struct stat st;
        if (stat(a.c_str(), &st) == 0 && st.st_dev == log.st_dev && st.st_ino == log.st_ino) {
            return a.c_str();
        }
    }
    return nullptr;
}

int run(Config &cfg) {
    // Before anything is opened for writing, the closed standard descriptors' stand-ins too.
    if (const char *arg = argumentIsTheLog(cfg)) {
        fprintf(stderr, "%s: --log %s: the same file as the command's argument '%s'\n", cli::name(),
                cfg.logPath.c_str(), arg);
        return cli::EXIT_USAGE;
    }
    ensureStdFds();

    ctlsim::Line pty;
    if (!pty.open()) {
        fprintf(stderr, "%s: cannot open a pseudo-terminal: %s\n", cli::name(), strerror(errno));
        return EXIT_FAILED;
    }
    Leftovers leftovers;

    if (!cfg.link.empty()) {
        if (symlink(pty.path.c_str(), cfg.link.c_str()) != 0) {
            if (errno == EEXIST) {
                fprintf(stderr, "%s: --link %s: the path exists already\n", cli::name(),
                        cfg.link.c_str());
            } else {
                fprintf(stderr, "%s: --link %s: %s\n", cli::name(), cfg.link.c_str(),
                        strerror(errno));
            }
            pty.close();
            return cli::EXIT_USAGE;
        }
        leftovers.linkMade(cfg.link, pty.path);
    }

    FILE *log = nullptr;
    if (cfg.logPath == "-") {
        cfg.opt.log = stderr;
    } else if (!cfg.logPath.empty()) {
        struct stat st;
        const bool existed = stat(cfg.logPath.c_str(), &st) == 0;
        log = fopen(cfg.logPath.c_str(), "we"); // not the command's: it would shift its fds
        if (log == nullptr) {
            fprintf(stderr, "%s: --log %s: %s\n", cli::name(), cfg.logPath.c_str(),
                    strerror(errno));
            leftovers.removeAll();
            pty.close();
            return cli::EXIT_USAGE;
        }
        if (!existed) {
            leftovers.logMade(cfg.logPath);
        }
        cfg.opt.log = log;
    }
    // Before the first word on standard error: whoever reads it may signal at once.
    installHandlers();
    int logErr = 0;
    if (cfg.opt.log != nullptr) {
        std::string speed =
            cfg.opt.baud > 0 ? " at " + std::to_string(cfg.opt.baud) + " baud" : std::string();
        errno = 0;
        if (fprintf(cfg.opt.log,
                    "# %s on %s%s: time(s) length \"bytes\"; time(s) -> answer as sent\n", PROG,
                    pty.path.c_str(), speed.c_str()) < 0 ||
            fflush(cfg.opt.log) != 0) {
            logErr = errno != 0 ? errno : EIO;
            logFailed(cfg, logErr);
        }
    }

    cfg.opt.keepPieces = false; // the transcript has them, and a run may be long

    pid_t child = -1;
    bool pathLost = false;
    if (!cfg.command.empty()) {
        std::vector<std::string> argv = ctlsim::substitute(cfg.command, pty.path);
        child = ctlsim::spawn(argv, -1, -1);
        if (child < 0) {
            fprintf(stderr, "%s: cannot start '%s': %s\n", cli::name(), argv[0].c_str(),
                    strerror(errno));
            if (log != nullptr) {
                fclose(log);
            }
            leftovers.removeAll();
            pty.close();
            return EXIT_NOSTART;
        }
    } else {
        printf("%s\n", pty.path.c_str());
        // Reported, yet served: a --link still says where.
        pathLost = cli::finishOutput() != 0;
        if (!cfg.quiet) {
            fprintf(stderr, "%s: serving on %s%s%s; Ctrl-C ends\n", cli::name(), pty.path.c_str(),
                    cfg.link.empty() ? "" : " as ", cfg.link.c_str());
        }
    }
    leftovers.keepLog();

    ctlsim::Controller ctl(pty, cfg.opt);
    int status = EXIT_OK;
    for (;;) {
        if (!ctl.step(50)) {
            fprintf(stderr, "%s: the pseudo-terminal failed: %s\n", cli::name(), strerror(errno));
            status = EXIT_FAILED;
            if (child > 0) {
                (void)kill(child, SIGTERM);
                int st = 0;
                (void)waitpid(child, &st, 0);
            }
            break;
        }
        if (logErr == 0 && ctl.logError() != 0) {
            logErr = ctl.logError();
            logFailed(cfg, logErr);
        }
        if (child > 0) {
            int st = 0;
            if (waitpid(child, &st, WNOHANG) == child) {
                status = ctlsim::exitStatus(st);
                break;
            }
        }
        int sig = pendingSignal;
        if (sig != 0) {
            pendingSignal = 0;
            if (child > 0) {
                (void)kill(child, sig); // the command decides; its status is ours
            } else {
                break;
            }
        }
    }
    // Ctrl-C left the terminal's cursor just after its echoed ^C.
    if (interrupted != 0 && isatty(STDERR_FILENO) && (!cfg.quiet || cfg.opt.log == stderr)) {
        fputc('\n', stderr);
    }
    // A last piece still waiting out its silence belongs in the counts.
    for (int i = 0; i < 10 && !ctl.pending().empty(); i++) {
        (void)ctl.step(cfg.opt.quietMs);
    }

    ctl.finish();
    int closeErr = 0;
    if (log != nullptr && fclose(log) != 0) {
        closeErr = errno;
    }
    if (logErr == 0) {
        logErr = ctl.logError() != 0 ? ctl.logError() : closeErr;
        if (logErr != 0) {
            logFailed(cfg, logErr);
        }
    }
    if (!cfg.quiet) {
        printSummary(ctl);
    }
    pty.close();
    // A run whose transcript or device path was lost is no clean run, whatever the command said.
    return (logErr != 0 || pathLost) && status == EXIT_OK ? EXIT_FAILED : status;
}

} // namespace

int main(int argc, char *argv[]) {
    Config cfg;
    int status = parseArgs(argc, argv, cfg);
    if (status >= 0) {
        return status;
    }
    return run(cfg);
}
