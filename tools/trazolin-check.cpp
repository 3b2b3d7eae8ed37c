// SPDX-License-Identifier: MIT
// trazolin-check: says before a run what trazolin will do with a job file, line by line,
// what it sends, and how long it takes. It opens no device and sends nothing.
#include "cli.h"
#include "drawing.h"
#include "jobfile.h"
#include "jobmodel.h"
#include "picture.h"
#include "text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <memory>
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
    const char *svg = nullptr; // "-" for standard output
    picture::Output svgOut;
    std::vector<std::string> files;
};

// getopt_long's value for --svg, which has no short form.
constexpr int OPT_SVG = 1000;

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
           "      --svg FILE      draw the job as an SVG picture into FILE; with '-', the\n"
           "                      picture goes to standard output and the report to\n"
           "                      standard error\n"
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
        {"plan", no_argument, nullptr, 'p'},          {"line-ms", required_argument, nullptr, 'l'},
        {"all", no_argument, nullptr, 'a'},           {"quiet", no_argument, nullptr, 'q'},
        {"svg", required_argument, nullptr, OPT_SVG}, {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},       {nullptr, 0, nullptr, 0},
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
        case OPT_SVG:
            cfg.svg = optarg;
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
    if (cfg.svg != nullptr && cfg.files.size() > 1) {
        return cli::usageError("--svg draws one job file at a time");
    }
    if (cfg.svg != nullptr && cfg.svg[0] == '\0') {
        return cli::usageError("--svg needs a file name, or '-' for standard output");
    }
    return -1;
}

std::string duration(long long ticks) {
    // A tick is 10 ms: the count of ticks is the time in hundredths of a second.
    static_assert(jobmodel::TICK_MS == 10, "ticks are printed as hundredths");
    return text::duration(ticks);
}

// The line number of the plan's rows, right-aligned in six columns or more, written straight
// into the row. The numbers only grow, most often by one: the last is kept as text and
// counted on in its last digit, and formatted anew only when that carries or the number jumps.
struct LineNumber {
    size_t last = 0;
    size_t width = 6;
    size_t wider = 1000000; // the first number with more digits
    char text[24] = {};     // last, right-aligned in width columns

    LineNumber() {
        format(0);
    }

    // Writes sizeof text bytes at out; returns the end of the number.
    char *write(char *out, size_t n) {
        if (n == last + 1 && text[width - 1] != '9') {
            text[width - 1]++;
        } else if (n != last) {
            format(n);
        }
        last = n;
        memcpy(out, text, sizeof text);
        return out + width;
    }

    void format(size_t n) {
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
        memset(text, ' ', sizeof text);
        char *d = text + width;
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
    }
};

// What a scan hands out, printed: the diagnostics as they come, and the plan's rows into
// plan when it is set. The rows are formatted by hand, there can be millions of them.
struct Report : jobmodel::Events {
    const std::string &path;
    bool diagnostics = true;
    FILE *plan = nullptr;
    drawing::Builder *drawing = nullptr; // fed the pieces of the first scan only
    // Many times the output's buffer: stdio writes most of a flush straight from here.
    static constexpr size_t ROWS = 1 << 20;
    std::unique_ptr<char[]> rows{new char[ROWS]};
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
        if (drawing != nullptr) {
            drawing->piece(p);
        }
        if (plan == nullptr || !p.sent) {
            return;
        }
        // "%6zu %4zu \"%s\"%s\n": the number at most 20 characters, the bytes at most four
        // each.
        if (used + 64 + 4 * p.length + 24 > ROWS) {
            flush();
        }
        char *o = lineNumber.write(rows.get() + used, p.line);
        *o++ = ' ';
        // A piece is 1 to 98 bytes long: "  98".
        static_assert(jobmodel::PIECE_MAX < 100, "a piece's length has two digits");
        *o++ = ' ';
        *o++ = ' ';
        const unsigned length = (unsigned)p.length, tens = length / 10;
        *o++ = tens > 0 ? (char)('0' + tens) : ' ';
        *o++ = (char)('0' + length - 10 * tens);
        *o++ = ' ';
        *o++ = '"';
        o = text::showBytesInto(o, p.bytes, p.length);
        *o++ = '"';
        if (!p.terminated) {
            static const char mark[] = " (no terminator)";
            memcpy(o, mark, sizeof mark - 1);
            o += sizeof mark - 1;
        }
        *o++ = '\n';
        used = (size_t)(o - rows.get());
    }

    void flush() {
        if (used > 0 && plan != nullptr) {
            (void)fwrite(rows.get(), 1, used, plan); // a failure shows in ferror at the end
        }
        used = 0;
    }
};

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

// Copies what f holds from its start to standard output.
void copyOut(FILE *f) {
    rewind(f);
    char b[1 << 16];
    size_t n = 0;
    while ((n = fread(b, 1, sizeof b, f)) > 0) {
        (void)fwrite(b, 1, n, stdout); // a failure shows in ferror at the end
    }
}

// The drawing's notes in the report, as the model's diagnostics are shown: the first few,
// the rest summed up at the end.
struct DrawingNotes {
    const std::string &path;
    bool all = false;
    size_t count = 0, hidden = 0, firstHidden = 0, lastHidden = 0;

    explicit DrawingNotes(const std::string &p) : path(p) {}

    void say(const drawing::Note &n) {
        count++;
        if (!all && count > jobmodel::SHOWN_PER_RULE) {
            firstHidden = hidden == 0 ? n.line : firstHidden;
            lastHidden = n.line;
            hidden++;
            return;
        }
        if (n.line == 0) {
            printf("%s: warning: drawing: %s\n", path.c_str(), n.text.c_str());
        } else {
            printf("%s:%zu: warning: drawing: %s\n", path.c_str(), n.line, n.text.c_str());
        }
    }

    void sayHidden() const {
        if (hidden == 1) {
            printf("%s: warning: drawing: 1 more note; --all shows it\n", path.c_str());
        } else if (hidden > 1) {
            printf("%s: warning: drawing: %zu more notes, from line %zu to line %zu; --all "
                   "shows them\n",
                   path.c_str(), hidden, firstHidden, lastHidden);
        }
    }
};

// Checks one file. Returns true when there was something to say.
bool check(const std::string &path, const Config &cfg) {
    struct stat st;
    int fd = jobfile::open(path.c_str(), st);
    if (fd < 0) {
        jobmodel::Diagnostic d;
        d.rule = jobmodel::Rule::CannotOpen;
        d.detail = strerror(errno);
        printf("%s: %s\n", path.c_str(), d.message().c_str());
        return true;
    }
    picture::Output svgOut = cfg.svgOut;
    if (cfg.svg != nullptr && !picture::resolve(svgOut, st)) {
        close(fd);
        return true;
    }
    jobmodel::Options opt;
    opt.lineMs = cfg.lineMs;
    opt.all = cfg.all;
    opt.streamed = jobfile::streamed(st);
    // The plan comes after every diagnostic: a file is read again for it, and the plan of a
    // pipe waits in a temporary file meanwhile.
    Report report(path);
    DrawingNotes notes(path);
    notes.all = cfg.all;
    drawing::Builder builder([&notes](const drawing::Note &n) { notes.say(n); });
    if (cfg.svg != nullptr) {
        report.drawing = &builder;
    }
    const bool again = S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
    FILE *later = nullptr;
    if (cfg.plan && !again && (later = tmpfile()) == nullptr) {
        fprintf(stderr, "%s: no plan for %s: %s\n", cli::name(), path.c_str(), strerror(errno));
    }
    report.plan = later;
    opt.pieces = later != nullptr || report.drawing != nullptr;
    const jobmodel::Job job = jobmodel::scan(jobfile::read, &fd, report, opt);
    report.flush();
    bool drawn = false;
    if (report.drawing != nullptr) {
        report.drawing = nullptr;
        builder.finish(job);
        notes.sayHidden();
        drawn = picture::write(svgOut, builder.picture, path);
    }
    if (cfg.plan) {
        printf("%s: plan, line length \"bytes\"\n", path.c_str());
        if (later != nullptr) {
            copyOut(later);
            fclose(later);
        } else if (lseek(fd, 0, SEEK_SET) == 0) {
            report.diagnostics = false;
            report.plan = stdout;
            opt.pieces = true;
            (void)jobmodel::scan(jobfile::read, &fd, report, opt);
            report.flush();
        }
    }
    close(fd);
    if (!cfg.quiet) {
        printSummary(path, job);
        if (drawn) {
            printf("  drawing         %s, %s\n", picture::where(svgOut),
                   drawing::formatName(builder.picture.format));
        }
    }
    return job.findings > 0 || notes.count > 0 || (cfg.svg != nullptr && !drawn);
}

} // namespace

int main(int argc, char *argv[]) {
    Config cfg;
    int status = parseArgs(argc, argv, cfg);
    if (status >= 0) {
        return status;
    }
    // With --svg -, the picture has standard output to itself and the report goes to
    // standard error.
    if (cfg.svg != nullptr && !picture::prepare(cfg.svg, cfg.svgOut)) {
        return EXIT_FOUND;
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
