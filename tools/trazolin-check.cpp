// SPDX-License-Identifier: MIT
// trazolin-check: says before a run what trazolin will do with a job file, line by line,
// what it sends, and how long it takes. It opens no device and sends nothing.
#include "cli.h"
#include "jobmodel.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <memory>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef TRAZOLIN_VERSION
#define TRAZOLIN_VERSION "unknown"
#endif

namespace {

enum { EXIT_CLEAN = 0, EXIT_FOUND = 1 };

struct Config {
    bool quiet = false;
    bool plan = false;
    bool all = false;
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
           "  -a, --all           show every diagnostic, not five of each kind per file\n"
           "  -q, --quiet         print the diagnostics (and the plan) only, no summary\n"
           "  -h, --help          show this help and exit\n"
           "  -V, --version       show the version and exit\n"
           "\n"
           "Exit status: 0 nothing to say, 1 a warning or an error, 2 bad usage.\n"
           "Example: %s --line-ms 50 job.plo\n",
           cli::name(), cli::name());
}

// Returns -1 to go on, or the exit status to leave with.
int parseArgs(int argc, char *argv[], Config &cfg) {
    static const struct option longOpts[] = {
        {"plan", no_argument, nullptr, 'p'},
        {"line-ms", required_argument, nullptr, 'l'},
        {"all", no_argument, nullptr, 'a'},
        {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    // getopt would name the program by its path; the faults are named by cli instead.
    opterr = 0;
    int c = 0;
    while ((c = getopt_long(argc, argv, ":pl:aqhV", longOpts, nullptr)) != -1) {
        switch (c) {
        case 'p':
            cfg.plan = true;
            break;
        case 'l':
            if (!cli::parseNumber(optarg, 0, cli::MAX_DELAY_MS, cfg.lineMs)) {
                return cli::badNumber("--line-ms", optarg, 0, cli::MAX_DELAY_MS, "milliseconds");
            }
            break;
        case 'a':
            cfg.all = true;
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
        cfg.files.emplace_back(argv[i]);
    }
    if (cfg.files.empty()) {
        return cli::usageError("no job file given");
    }
    return -1;
}

long readFd(void *context, char *buf, size_t cap, const char **error) {
    const int fd = *static_cast<int *>(context);
    for (;;) {
        const ssize_t n = read(fd, buf, cap);
        if (n >= 0) {
            return (long)n;
        }
        if (errno != EINTR) {
            *error = strerror(errno);
            return -1;
        }
    }
}

std::string duration(long long ticks) {
    // A tick is 10 ms: the count of ticks is the time in hundredths of a second.
    static_assert(jobmodel::TICK_MS == 10, "ticks are printed as hundredths");
    return cli::duration(ticks);
}

// The line number of the plan's rows, right-aligned in six columns or more, written straight
// into the row: the width is kept from row to row, as the numbers only grow.
struct LineNumber {
    size_t width = 6;
    size_t wider = 1000000; // the first number with more digits

    char *write(char *out, size_t n) {
        if (n >= wider || (width > 6 && n < wider / 10)) {
            width = 6;
            wider = 1000000;
            while (n >= wider && width < 20) {
                wider = wider > (size_t)-1 / 10 ? (size_t)-1 : wider * 10;
                width++;
            }
        }
        static const char PAIRS[] = "00010203040506070809101112131415161718192021222324252627282930"
                                    "31323334353637383940414243444546474849505152535455565758596061"
                                    "62636465666768697071727374757677787980818283848586878889909192"
                                    "939495969798999";
        memset(out, ' ', 8);
        char *d = out + width;
        while (n >= 100) {
            const size_t q = n / 100;
            d -= 2;
            memcpy(d, PAIRS + 2 * (n - 100 * q), 2);
            n = q;
        }
        if (n >= 10) {
            d -= 2;
            memcpy(d, PAIRS + 2 * n, 2);
        } else {
            *--d = (char)('0' + n);
        }
        return out + width;
    }
};

// What a scan hands out, printed: the diagnostics as they come, and the plan's rows into
// plan when it is set. The rows are formatted by hand, there can be millions of them.
struct Report : jobmodel::Events {
    const std::string &path;
    bool diagnostics = true;
    FILE *plan = nullptr;
    // Where the rows go instead, when set: spill(spillTo, rows, length).
    void (*spill)(void *, const char *, size_t) = nullptr;
    void *spillTo = nullptr;
    char rows[1 << 16] = {};
    size_t used = 0;
    LineNumber lineNumber;

    explicit Report(const std::string &p) : path(p) {}

    void diagnostic(const jobmodel::Diagnostic &d) override {
        if (!diagnostics) {
            return;
        }
        if (d.line == 0) {
            printf("%s: %s\n", path.c_str(), d.message().c_str());
        } else {
            printf("%s:%zu: %s\n", path.c_str(), d.line, d.message().c_str());
        }
    }

    void piece(const jobmodel::Piece &p) override {
        if ((plan == nullptr && spill == nullptr) || !p.sent) {
            return;
        }
        // "%6zu %4zu \"%s\"%s\n": the number at most 20 characters, the bytes at most four
        // each.
        if (used + 64 + 4 * p.length + 24 > sizeof rows) {
            flush();
        }
        char *o = lineNumber.write(rows + used, p.line);
        *o++ = ' ';
        // A piece is 1 to 98 bytes long: "  98".
        static_assert(jobmodel::PIECE_MAX < 100, "a piece's length has two digits");
        *o++ = ' ';
        *o++ = ' ';
        *o++ = p.length >= 10 ? (char)('0' + p.length / 10) : ' ';
        *o++ = (char)('0' + p.length % 10);
        *o++ = ' ';
        *o++ = '"';
        static_assert(jobmodel::READABLE_PAST >= 16, "pieces are shown 16 bytes at a time");
        o = cli::showPaddedBytesInto(o, p.bytes, p.length);
        *o++ = '"';
        if (!p.terminated) {
            static const char mark[] = " (no terminator)";
            memcpy(o, mark, sizeof mark - 1);
            o += sizeof mark - 1;
        }
        *o++ = '\n';
        used = (size_t)(o - rows);
    }

    void flush() {
        if (used > 0 && spill != nullptr) {
            spill(spillTo, rows, used);
        } else if (used > 0 && plan != nullptr) {
            (void)fwrite(rows, 1, used, plan); // a failure shows in ferror at the end
        }
        used = 0;
    }
};

long readFdAt(void *context, char *buf, size_t cap, size_t offset, const char **error) {
    const int fd = *static_cast<int *>(context);
    for (;;) {
        const ssize_t n = pread(fd, buf, cap, (off_t)offset);
        if (n >= 0) {
            return (long)n;
        }
        if (errno != EINTR) {
            *error = strerror(errno);
            return -1;
        }
    }
}

// One thread's part of a plan made in blocks: the rows of its block are held until its turn,
// up to a limit past which it waits for it.
struct PlanWork : jobmodel::BlockWork {
    static constexpr size_t HELD_MAX = 3 << 16;

    bool &stopped; // the job stopped in a block written
    Report report;
    std::vector<char> held;
    jobmodel::Stop stop = jobmodel::Stop::None; // in the block

    PlanWork(const std::string &path, bool &s) : stopped(s), report(path) {
        report.diagnostics = false;
        report.spill = spill;
        report.spillTo = this;
        held.reserve(HELD_MAX);
    }

    static void spill(void *context, const char *rows, size_t n) {
        PlanWork &w = *static_cast<PlanWork *>(context);
        if (!w.hasTurn() && w.held.size() + n <= HELD_MAX) {
            w.held.insert(w.held.end(), rows, rows + n);
            return;
        }
        w.awaitTurn();
        w.write(rows, n);
    }

    void write(const char *rows, size_t n) const {
        if (!stopped && n > 0) {
            (void)fwrite(rows, 1, n, stdout); // a failure shows in ferror at the end
        }
    }

    void scan(jobmodel::Source source, void *context, const jobmodel::Options &options) override {
        stop = jobmodel::scan(source, context, report, options).stop;
        report.flush();
    }

    void turnBegins() override {
        write(held.data(), held.size());
        held.clear();
    }

    void blockDone() override {
        stopped = stopped || stop != jobmodel::Stop::None;
    }
};

// The processors this process may run on.
size_t processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? (size_t)CPU_COUNT(&set) : 1;
}

// A regular file over a few blocks of this size is checked by several threads at once.
constexpr size_t BLOCK = 1 << 17;

// Threads for a regular file of size bytes: one below a number of blocks or of processors,
// where more would not pay. Eight threads rather than four took the plan of a 2 GiB file
// from 6.4 to 3.9 times the time of `wc -l` on a machine with fifteen, in 5.7 MB.
size_t threadsFor(size_t size, size_t blocks, size_t processorsFrom) {
    static constexpr size_t THREADS_MAX = 8;
    const size_t n = processors();
    return size < blocks * BLOCK || n < processorsFrom ? 1 : std::min(n, THREADS_MAX);
}

// Writes the plan of a regular file of size bytes, threads blocks at a time.
void planInBlocks(int fd, size_t size, const std::string &path, const jobmodel::Options &opt,
                  size_t threads) {
    bool stopped = false;
    std::vector<std::unique_ptr<PlanWork>> works;
    std::vector<jobmodel::BlockWork *> list;
    for (size_t i = 0; i < threads; i++) {
        works.emplace_back(new PlanWork(path, stopped));
        list.push_back(works.back().get());
    }
    jobmodel::Options o = opt;
    o.pieces = true;
    o.blockSize = 1 << 16; // read at a time out of a block
    // A plan's blocks are half a check's: their rows, about twice their bytes in most jobs,
    // fit in what a thread holds.
    jobmodel::inBlocks(readFdAt, &fd, size, BLOCK / 2, o, list.data(), threads);
}

void printSummary(const std::string &path, const jobmodel::Job &job) {
    printf("%s: summary\n", path.c_str());
    printf("  lines           %zu\n", job.lines);
    printf("  command lines   %zu\n", job.commandLines);
    printf("  pieces sent     %zu\n", job.piecesSent);
    printf("  bytes sent      %zu\n", job.bytesSent);
    printf("  lines skipped   %zu\n", job.linesSkipped);
    if (job.stop != jobmodel::Stop::None) {
        printf("  job stops at    line %zu\n", job.stopLine);
    }
    if (job.linesToRewrite > 0) {
        printf("  to rewrite      %zu %s with trazolin-fmt\n", job.linesToRewrite,
               job.linesToRewrite == 1 ? "line" : "lines");
    }
    printf("  estimated time  %s\n", duration(job.endTick).c_str());
}

// Opens a job file as trazolin does: a directory cannot be opened. Returns -1, errno set.
int openJob(const std::string &path, struct stat &st) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    const bool statted = fstat(fd, &st) == 0;
    if (!statted || S_ISDIR(st.st_mode)) {
        const int e = statted ? EISDIR : errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Copies what f holds from its start to standard output.
void copyOut(FILE *f) {
    rewind(f);
    char b[1 << 16];
    size_t n = 0;
    while ((n = fread(b, 1, sizeof b, f)) > 0) {
        (void)fwrite(b, 1, n, stdout); // a failure shows in ferror at the end
    }
}

// Checks one file. Returns true when there was something to say.
bool check(const std::string &path, const Config &cfg) {
    struct stat st;
    int fd = openJob(path, st);
    if (fd < 0) {
        jobmodel::Diagnostic d;
        d.rule = jobmodel::Rule::CannotOpen;
        d.detail = strerror(errno);
        printf("%s: %s\n", path.c_str(), d.message().c_str());
        return true;
    }
    jobmodel::Options opt;
    opt.lineMs = cfg.lineMs;
    opt.all = cfg.all;
    opt.regular = !S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode);
    const size_t size = S_ISREG(st.st_mode) ? (size_t)st.st_size : 0;
    // Threads cost more than they save on a file checked in a few milliseconds, and two
    // processors check faster with one thread reading ahead; a plan takes longer.
    const size_t threads = threadsFor(size, 32, 3);
    const size_t planThreads = threadsFor(size, 3, 2);
    // A thread to read ahead pays from the second block on.
    opt.readAhead = !S_ISREG(st.st_mode) || st.st_size > (off_t)jobmodel::BLOCK_SIZE;
    // The plan comes after every diagnostic: a file is read again for it, and the plan of a
    // pipe waits in a temporary file meanwhile.
    Report report(path);
    const bool again = S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
    FILE *later = nullptr;
    if (cfg.plan && !again && (later = tmpfile()) == nullptr) {
        fprintf(stderr, "%s: no plan for %s: %s\n", cli::name(), path.c_str(), strerror(errno));
    }
    report.plan = later;
    opt.pieces = later != nullptr;
    jobmodel::Job job;
    if (threads > 1) {
        jobmodel::Options o = opt;
        o.blockSize = BLOCK;
        job = jobmodel::scanInParallel(readFdAt, &fd, size, report, o, threads);
    } else {
        job = jobmodel::scan(readFd, &fd, report, opt);
    }
    report.flush();
    if (cfg.plan) {
        printf("%s: plan, line length \"bytes\"\n", path.c_str());
        if (later != nullptr) {
            copyOut(later);
            fclose(later);
        } else if (planThreads > 1) {
            planInBlocks(fd, size, path, opt, planThreads);
        } else if (lseek(fd, 0, SEEK_SET) == 0) {
            report.diagnostics = false;
            report.plan = stdout;
            opt.pieces = true;
            (void)jobmodel::scan(readFd, &fd, report, opt);
            report.flush();
        }
    }
    close(fd);
    if (!cfg.quiet) {
        printSummary(path, job);
    }
    return job.findings > 0;
}

} // namespace

int main(int argc, char *argv[]) {
    Config cfg;
    int status = parseArgs(argc, argv, cfg);
    if (status >= 0) {
        return status;
    }
    static char out[1 << 16];
    setvbuf(stdout, out, _IOFBF, sizeof out);
    status = EXIT_CLEAN;
    for (const std::string &f : cfg.files) {
        if (check(f, cfg)) {
            // Every file is checked: std::any_of would stop at the first with a finding.
            // cppcheck-suppress useStlAlgorithm
            status = EXIT_FOUND;
        }
    }
    return cli::finishOutput() != 0 ? EXIT_FOUND : status;
}
