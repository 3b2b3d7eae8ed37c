// SPDX-License-Identifier: MIT
// trazolin-check: says before a run what trazolin will do with a job file, line by line,
// what it sends, and how long it takes. It opens no device and sends nothing.
#include "cli.h"
#include "jobmodel.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef TRAZOLIN_VERSION
#define TRAZOLIN_VERSION "unknown"
#endif

namespace {

const char *const PROG = "trazolin-check";

enum { EXIT_CLEAN = 0, EXIT_FOUND = 1, EXIT_USAGE = 2 };

struct Config {
    bool quiet = false;
    bool plan = false;
    long lineMs = 0;
    std::vector<std::string> files;
};

void printHelp() {
    printf("Usage: %s [OPTIONS] JOBFILE...\n"
           "Says what trazolin will do with each job file, line by line, without a device:\n"
           "which lines it skips, what it sends and in how many pieces, where the job\n"
           "stops, and how long the job takes at 9600 baud.\n"
           "\n"
           "Options:\n"
           "  -p, --plan          print every piece that goes out, with its line number\n"
           "  -l, --line-ms MS    controller time per command for the estimate (default 0)\n"
           "  -q, --quiet         print the diagnostics (and the plan) only, no summary\n"
           "  -h, --help          show this help and exit\n"
           "  -V, --version       show the version and exit\n"
           "\n"
           "Exit status: 0 nothing to say, 1 a warning or an error, 2 bad usage.\n"
           "Example: %s --line-ms 50 job.plo\n",
           PROG, PROG);
}

int usageError() {
    fprintf(stderr, "Try '%s --help' for more information.\n", PROG);
    return EXIT_USAGE;
}

// Returns -1 to go on, or the exit status to leave with.
int parseArgs(int argc, char *argv[], Config &cfg) {
    static const struct option longOpts[] = {
        {"plan", no_argument, nullptr, 'p'},    {"line-ms", required_argument, nullptr, 'l'},
        {"quiet", no_argument, nullptr, 'q'},   {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'}, {nullptr, 0, nullptr, 0},
    };
    // getopt would name the program by its path; the faults are named here instead.
    opterr = 0;
    int c = 0;
    while ((c = getopt_long(argc, argv, ":pl:qhV", longOpts, nullptr)) != -1) {
        switch (c) {
        case 'p':
            cfg.plan = true;
            break;
        case 'l':
            if (!cli::parseNumber(optarg, 0, cli::MAX_DELAY_MS, cfg.lineMs)) {
                fprintf(stderr, "%s: bad number for --line-ms: '%s' (0 to %ld milliseconds)\n",
                        PROG, optarg, cli::MAX_DELAY_MS);
                return usageError();
            }
            break;
        case 'q':
            cfg.quiet = true;
            break;
        case 'h':
            printHelp();
            return EXIT_CLEAN;
        case 'V':
            printf("%s %s\n", PROG, TRAZOLIN_VERSION);
            return EXIT_CLEAN;
        case ':':
            fprintf(stderr, "%s: option '%s' needs an argument\n", PROG, argv[optind - 1]);
            return usageError();
        default:
            if (strncmp(argv[optind - 1], "--", 2) == 0) {
                fprintf(stderr, "%s: bad option '%s'\n", PROG, argv[optind - 1]);
            } else {
                fprintf(stderr, "%s: bad option '-%c'\n", PROG, optopt);
            }
            return usageError();
        }
    }
    for (int i = optind; i < argc; i++) {
        cfg.files.emplace_back(argv[i]);
    }
    if (cfg.files.empty()) {
        fprintf(stderr, "%s: no job file given\n", PROG);
        return usageError();
    }
    return -1;
}

// Reads the whole file. Returns false when it cannot be opened (errno set); readErrno is
// nonzero when reading failed after the bytes in out.
bool readFile(const std::string &path, std::string &out, int &readErrno) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // trazolin refuses a directory as a job file that cannot be opened.
    struct stat st;
    const bool statted = fstat(fd, &st) == 0;
    if (!statted || S_ISDIR(st.st_mode)) {
        int e = statted ? EISDIR : errno;
        close(fd);
        errno = e;
        return false;
    }
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
        out.reserve((size_t)st.st_size);
    }
    readErrno = 0;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, (size_t)n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            readErrno = errno;
            break;
        }
    }
    close(fd);
    return true;
}

std::string duration(long long ticks) {
    // A tick is 10 ms: the count of ticks is the time in hundredths of a second.
    static_assert(jobmodel::TICK_MS == 10, "ticks are printed as hundredths");
    return cli::duration(ticks);
}

void printPlan(const std::string &path, const std::string &file, const jobmodel::Job &job) {
    printf("%s: plan, line length \"bytes\"\n", path.c_str());
    for (const jobmodel::Piece &p : job.pieces) {
        if (!p.sent) {
            continue;
        }
        printf("%6zu %4zu \"%s\"%s\n", p.line, p.length,
               cli::showBytes(file.substr(p.offset, p.length)).c_str(),
               p.terminated ? "" : " (no terminator)");
    }
}

void printSummary(const std::string &path, const jobmodel::Job &job, long lineMs) {
    printf("%s: summary\n", path.c_str());
    printf("  lines           %zu\n", job.lines);
    printf("  command lines   %zu\n", job.commandLines);
    printf("  pieces sent     %zu\n", job.piecesSent);
    printf("  bytes sent      %zu\n", job.bytesSent);
    printf("  lines skipped   %zu\n", job.linesSkipped);
    if (job.stop != jobmodel::Stop::None) {
        printf("  job stops at    line %zu\n", job.stopLine);
    }
    printf("  estimated time  %s\n", duration(jobmodel::endTick(job, lineMs)).c_str());
}

// Checks one file. Returns true when there was something to say.
bool check(const std::string &path, const Config &cfg) {
    std::string file;
    int readErrno = 0;
    if (!readFile(path, file, readErrno)) {
        jobmodel::Diagnostic d{0, jobmodel::Rule::CannotOpen, strerror(errno)};
        printf("%s: %s\n", path.c_str(), d.message().c_str());
        return true;
    }
    const jobmodel::Job job =
        jobmodel::analyze(file, readErrno != 0 ? strerror(readErrno) : nullptr);
    for (const jobmodel::Diagnostic &d : job.diagnostics) {
        if (d.line == 0) {
            printf("%s: %s\n", path.c_str(), d.message().c_str());
        } else {
            printf("%s:%zu: %s\n", path.c_str(), d.line, d.message().c_str());
        }
    }
    if (cfg.plan) {
        printPlan(path, file, job);
    }
    if (!cfg.quiet) {
        printSummary(path, job, cfg.lineMs);
    }
    return !job.diagnostics.empty();
}

} // namespace

int main(int argc, char *argv[]) {
    Config cfg;
    int status = parseArgs(argc, argv, cfg);
    if (status >= 0) {
        return status;
    }
    status = EXIT_CLEAN;
    for (const std::string &f : cfg.files) {
        if (check(f, cfg)) {
            // Every file is checked: std::any_of would stop at the first with a finding.
            // cppcheck-suppress useStlAlgorithm
            status = EXIT_FOUND;
        }
    }
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "%s: cannot write the report: %s\n", PROG, strerror(errno));
        return EXIT_FOUND;
    }
    return status;
}
