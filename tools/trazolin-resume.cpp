// SPDX-License-Identifier: MIT
// trazolin-resume: writes a job that goes on where a stopped one stopped: lines that put the
// machine into the state in force before the resume line and bring it there safely, then the
// rest of the job byte for byte. Nothing is written unless the machine model proves it.
#include "cli.h"
#include "console.h"
#include "drawing.h"
#include "fdio.h"
#include "jobfile.h"
#include "outfile.h"
#include "picture.h"
#include "reflow.h"
#include "resume.h"
#include "resumecheck.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#ifndef TRAZOLIN_VERSION
#define TRAZOLIN_VERSION "unknown"
#endif

namespace {

enum { EXIT_WRITTEN = 0, EXIT_REFUSED = 1, EXIT_IO = 2 };

// Longest dwell accepted: beyond an hour a typo is likelier than a wish.
constexpr double MAX_DWELL_S = 3600;

struct Config {
    const char *output = nullptr;
    const char *job = nullptr;
    const char *log = nullptr;
    const char *preview = nullptr; // --preview: the picture of the job, "-" for standard output
    picture::Output previewOut;
    bool formatGiven = false;
    resume::Options opt;
};

void printHelp() {
    printf("Usage: %s [OPTIONS] (--line N | --log FILE) JOBFILE\n"
           "Writes a job that goes on where a stopped run of JOBFILE stopped: '#' lines\n"
           "that say what was done, lines that put the machine into the state in force\n"
           "before the resume line and bring it there safely, then the job from that line\n"
           "on, byte for byte. A machine model proves the result before a byte is\n"
           "written. The job goes to standard output, a report to standard error.\n"
           "\n"
           "Where to resume:\n"
           "      --line N         at job line N, numbered as trazolin-check numbers them\n"
           "      --log FILE       at the first line that did not get its END in FILE, the\n"
           "                       kept console of the stopped run:\n"
           "                       trazolin DEV JOBFILE | tee -i FILE\n"
           "\n"
           "Options:\n"
           "  -o, --output FILE    write to FILE instead, put in place once complete\n"
           "      --format=FORMAT  hpgl or gcode (default: told from the content)\n"
           "      --safe-z Z       G-code: the height to cross at (default: the highest Z\n"
           "                       the job reached before the resume line)\n"
           "      --dwell SECONDS  G-code: the wait for the spindle to come up to speed\n"
           "                       (default 2)\n"
           "      --preview FILE   draw the job as an SVG picture into FILE, what was done\n"
           "                       in grey and the resume point marked; with '-', the\n"
           "                       picture goes to standard output (then give -o)\n"
           "  -h, --help           show this help and exit\n"
           "  -V, --version        show the version and exit\n"
           "\n"
           "Exit status: 0 written, 1 cannot resume safely or nothing to resume, 2 bad\n"
           "usage, an unreadable file, or a console of another job.\n"
           "Example: %s --log job.log -o rest.nc job.nc\n",
           cli::name(), cli::name());
}

// A whole decimal number, finite, from min to max: "5", "-2.5", ".5". False for anything
// else: a blank, a unit or an exponent is a typo.
bool parseDecimal(const char *text, double min, double max, double &out) {
    const char *p = text + (*text == '-' ? 1 : 0);
    const size_t whole = strspn(p, "0123456789");
    const bool point = p[whole] == '.';
    const size_t fraction = point ? strspn(p + whole + 1, "0123456789") : 0;
    if (whole + fraction == 0 || p[whole + (point ? 1 + fraction : 0)] != '\0') {
        return false;
    }
    const double v = strtod(text, nullptr);
    if (!std::isfinite(v) || v < min || v > max) {
        return false;
    }
    out = v == 0 ? 0 : v; // no -0
    return true;
}

enum { OPT_FORMAT = 256, OPT_LINE, OPT_LOG, OPT_SAFE_Z, OPT_DWELL, OPT_PREVIEW };

// Returns -1 to go on, or the exit status to leave with.
int parseArgs(int argc, char *argv[], Config &cfg) {
    static const struct option longOpts[] = {
        {"output", required_argument, nullptr, 'o'},
        {"format", required_argument, nullptr, OPT_FORMAT},
        {"line", required_argument, nullptr, OPT_LINE},
        {"log", required_argument, nullptr, OPT_LOG},
        {"safe-z", required_argument, nullptr, OPT_SAFE_Z},
        {"dwell", required_argument, nullptr, OPT_DWELL},
        {"preview", required_argument, nullptr, OPT_PREVIEW},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    int c = 0;
    long n = 0;
    while ((c = getopt_long(argc, argv, ":o:hV", longOpts, nullptr)) != -1) {
        switch (c) {
        case 'o':
            cfg.output = optarg;
            break;
        case OPT_FORMAT:
            if (strcmp(optarg, "hpgl") == 0) {
                cfg.opt.format = resume::Format::Hpgl;
            } else if (strcmp(optarg, "gcode") == 0) {
                cfg.opt.format = resume::Format::Gcode;
            } else {
                const std::string m =
                    std::string("bad format for --format: '") + optarg + "' (hpgl or gcode)";
                return cli::usageError(m.c_str());
            }
            cfg.formatGiven = true;
            break;
        case OPT_LINE:
            if (!cli::parseNumber(optarg, 1, LONG_MAX, n)) {
                return cli::badNumber("--line", optarg, 1, LONG_MAX, "");
            }
            cfg.opt.line = (size_t)n;
            break;
        case OPT_LOG:
            cfg.log = optarg;
            break;
        case OPT_SAFE_Z:
            if (!parseDecimal(optarg, -1e9, 1e9, cfg.opt.safeZ)) {
                const std::string m = std::string("bad number for --safe-z: '") + optarg +
                                      "' (a decimal number, in the job's units)";
                return cli::usageError(m.c_str());
            }
            cfg.opt.safeZGiven = true;
            break;
        case OPT_DWELL:
            if (!parseDecimal(optarg, 0, MAX_DWELL_S, cfg.opt.dwellSeconds)) {
                const std::string m =
                    std::string("bad number for --dwell: '") + optarg + "' (0 to 3600 seconds)";
                return cli::usageError(m.c_str());
            }
            break;
        case OPT_PREVIEW:
            if (optarg[0] == '\0') {
                return cli::usageError("--preview needs a file name, or '-' for standard output");
            }
            cfg.preview = optarg;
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
    if (cfg.log != nullptr && cfg.opt.line != 0) {
        return cli::usageError("--line and --log both say where to resume: give one");
    }
    if (cfg.log == nullptr && cfg.opt.line == 0) {
        return cli::usageError("where to resume? give --line N or --log FILE");
    }
    if (cfg.preview != nullptr && strcmp(cfg.preview, "-") == 0 && cfg.output == nullptr) {
        return cli::usageError("--preview - takes standard output, where the resume job goes: "
                               "give -o FILE");
    }
    if (optind == argc) {
        return cli::usageError("no job file given");
    }
    if (argc - optind > 1) {
        return cli::usageError("one job file at a time");
    }
    cfg.job = argv[optind];
    cfg.opt.jobName = cfg.job;
    return -1;
}

// ---- Failing -------------------------------------------------------------------------

int ioError(const char *what, const std::string &path, int e) {
    fprintf(stderr, "%s: %s %s: %s\n", cli::name(), what, path.c_str(), strerror(e));
    return EXIT_IO;
}

// ---- The job file ----------------------------------------------------------------------

// Opens the job, which must be a regular file: it is read more than once, and the rest of it
// is copied from where the resume line starts. A FIFO is refused before it is opened, so that
// no writer is waited for. Returns the descriptor, or -1 with the status to leave with.
int openJob(const char *path, struct stat &st, int &status) {
    struct stat before;
    if (stat(path, &before) == 0 && !S_ISREG(before.st_mode) && !S_ISDIR(before.st_mode)) {
        fprintf(stderr, "%s: %s is %s; give the job file itself, a regular file\n", cli::name(),
                path, outfile::kindOf(before.st_mode));
        status = EXIT_IO;
        return -1;
    }
    const int fd = jobfile::open(path, st);
    if (fd < 0) {
        status = ioError("cannot read", path, errno);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        fprintf(stderr, "%s: %s is %s; give the job file itself, a regular file\n", cli::name(),
                path, outfile::kindOf(st.st_mode));
        status = EXIT_IO;
        return -1;
    }
    return fd;
}

// Tells the format from the whole job, as trazolin-fmt does. Returns -1, or the status.
int tellFormat(int fd, Config &cfg) {
    reflow::Detector detector;
    static char buf[1 << 16];
    for (uint64_t at = 0;;) {
        const ssize_t n = pread(fd, buf, sizeof buf, (off_t)at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return ioError("cannot read", cfg.job, errno);
        }
        if (n == 0) {
            break;
        }
        detector.feed(buf, (size_t)n);
        at += (uint64_t)n;
    }
    std::string why;
    const reflow::Format f = detector.finish(why);
    if (f == reflow::Format::Unknown) {
        fprintf(stderr, "%s: %s: cannot tell HP-GL from G-code: %s; give --format\n", cli::name(),
                cfg.job, why.c_str());
        return cli::EXIT_USAGE;
    }
    cfg.opt.format = f == reflow::Format::Gcode ? resume::Format::Gcode : resume::Format::Hpgl;
    return -1;
}

// Whether the job file is still as it was opened: the rest is copied from it after the proof.
bool unchanged(int fd, const struct stat &opened) {
    struct stat now;
    return fstat(fd, &now) == 0 && now.st_size == opened.st_size &&
           now.st_mtim.tv_sec == opened.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == opened.st_mtim.tv_nsec &&
           now.st_ctim.tv_sec == opened.st_ctim.tv_sec &&
           now.st_ctim.tv_nsec == opened.st_ctim.tv_nsec;
}

// Finds the resume line in the kept console of the stopped run. Returns -1, or the status.
int lineFromLog(Config &cfg, int jobFd) {
    struct stat st;
    const int fd = jobfile::open(cfg.log, st);
    if (fd < 0) {
        return ioError("cannot read", cfg.log, errno);
    }
    const resume::console::Result r = resume::console::follow(fd, jobFd);
    close(fd);
    using resume::console::Outcome;
    switch (r.outcome) {
    case Outcome::Resume:
        cfg.opt.line = r.line;
        // Part of a line sent and not answered may have been carried out: the operator looks.
        if (r.sent) {
            fprintf(stderr, "%s: %s: the run stopped at line %zu: sent, and its answer not seen\n",
                    cli::name(), cfg.log, r.line);
        } else {
            fprintf(stderr, "%s: %s: the run stopped before line %zu was sent\n", cli::name(),
                    cfg.log, r.line);
        }
        return -1;
    case Outcome::Finished:
        fprintf(stderr, "%s: %s: nothing to resume: the console reached \"Fin de fichero\"\n",
                cli::name(), cfg.log);
        return EXIT_REFUSED;
    case Outcome::AllAnswered:
        fprintf(stderr, "%s: %s: nothing to resume: every line sent got its answer\n", cli::name(),
                cfg.log);
        return EXIT_REFUSED;
    case Outcome::Mismatch:
        fprintf(stderr, "%s: %s:%zu: the console is not of %s: %s\n", cli::name(), cfg.log,
                r.consoleLine, cfg.job,
                r.why.empty() ? ("its echo differs from job line " + std::to_string(r.line)).c_str()
                              : r.why.c_str());
        return EXIT_IO;
    case Outcome::NotConsole:
        fprintf(stderr, "%s: %s: not a console of trazolin: %s\n", cli::name(), cfg.log,
                r.why.c_str());
        return EXIT_IO;
    case Outcome::ReadError:
        break;
    }
    // why is "the console: REASON" or "the job: REASON".
    const bool console = r.why.rfind("the console: ", 0) == 0;
    const std::string reason = r.why.substr(r.why.find(": ") + 2);
    fprintf(stderr, "%s: cannot read %s: %s\n", cli::name(), console ? cfg.log : cfg.job,
            reason.c_str());
    return EXIT_IO;
}

// ---- Writing ---------------------------------------------------------------------------

// Writes the preamble, then the job from offset to its end, to out. Returns 0, or -1 with
// readErr or writeErr set.
int writeResume(int jobFd, const resume::Resume &r, int out, int &readErr, int &writeErr) {
    if (!fdio::writeAll(out, r.preamble)) {
        writeErr = errno;
        return -1;
    }
    static char buf[1 << 16];
    for (uint64_t at = r.restOffset;;) {
        const ssize_t n = pread(jobFd, buf, sizeof buf, (off_t)at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            readErr = errno;
            return -1;
        }
        if (n == 0) {
            return 0;
        }
        if (!fdio::writeAll(out, buf, (size_t)n)) {
            writeErr = errno;
            return -1;
        }
        at += (uint64_t)n;
    }
}

// Reads n bytes at offset at of fd, fewer only at its end. Returns the count, or -1.
ssize_t readAt(int fd, char *buf, size_t n, uint64_t at) {
    size_t got = 0;
    while (got < n) {
        const ssize_t k = pread(fd, buf + got, n - got, (off_t)(at + got));
        if (k < 0 && errno == EINTR) {
            continue;
        }
        if (k < 0) {
            return -1;
        }
        if (k == 0) {
            break;
        }
        got += (size_t)k;
    }
    return (ssize_t)got;
}

// Reads the written file back and holds it against the preamble and the job's bytes from
// the resume line on. Returns "" when they agree, else what differs.
std::string readBack(int outFd, int jobFd, const resume::Resume &r) {
    static char a[1 << 16], b[1 << 16];
    const size_t pre = r.preamble.size();
    for (size_t at = 0; at < pre;) {
        const size_t want = std::min(sizeof a, pre - at);
        const ssize_t n = readAt(outFd, a, want, at);
        if (n < 0) {
            return std::string("cannot read it back: ") + strerror(errno);
        }
        if ((size_t)n != want || memcmp(a, r.preamble.data() + at, want) != 0) {
            return "its resume lines are not those proven";
        }
        at += want;
    }
    for (uint64_t at = 0;; at += sizeof a) {
        const ssize_t n = readAt(outFd, a, sizeof a, pre + at);
        const ssize_t m = readAt(jobFd, b, sizeof b, r.restOffset + at);
        if (n < 0 || m < 0) {
            return std::string("cannot read it back: ") + strerror(errno);
        }
        if (n != m || memcmp(a, b, (size_t)n) != 0) {
            return "its rest is not the job's own bytes";
        }
        if ((size_t)n < sizeof a) {
            return "";
        }
    }
}

// ---- The preview -----------------------------------------------------------------------

// The drawing's notes go to the report; trazolin-check lists them, here the picture shows them.
struct PreviewPieces : jobmodel::Events {
    drawing::Builder *builder = nullptr;
    void piece(const jobmodel::Piece &p) override {
        builder->piece(p);
    }
};

// Draws the job with what comes before the resume line as done, where --preview says. Returns
// the exit status: written, or an output error already said.
int writePreview(const Config &cfg, int jobFd, const struct stat &opened) {
    if (lseek(jobFd, 0, SEEK_SET) != 0) {
        return ioError("cannot read", cfg.job, errno);
    }
    drawing::Builder builder([](const drawing::Note &) {});
    builder.resumeAt(cfg.opt.line);
    PreviewPieces events;
    events.builder = &builder;
    int fd = jobFd;
    const jobmodel::Job job = jobmodel::scan(jobfile::read, &fd, events, jobmodel::Options());
    if (job.stop == jobmodel::Stop::ReadError || !unchanged(jobFd, opened)) {
        fprintf(stderr,
                "%s: %s: cannot draw the preview: the job could not be read again as it "
                "was\n",
                cli::name(), cfg.job);
        return EXIT_IO;
    }
    builder.finish(job);
    if (!picture::write(cfg.previewOut, builder.picture, cfg.job)) {
        return EXIT_IO;
    }
    fprintf(stderr, "%s: %s: preview drawn to %s\n", cli::name(), cfg.job,
            picture::where(cfg.previewOut));
    return EXIT_WRITTEN;
}

// ---- The run ---------------------------------------------------------------------------

void reportRefusal(const Config &cfg, const resume::Refusal &why) {
    if (why.nothing) {
        fprintf(stderr, "%s: %s: nothing to resume: %s\n", cli::name(), cfg.job, why.why.c_str());
        return;
    }
    fprintf(stderr, "%s: %s:%zu:%zu: cannot resume: %s\n", cli::name(), cfg.job, why.line,
            why.column, why.why.c_str());
    if (why.earlier > 0) {
        fprintf(stderr, "%s: the nearest earlier line to resume at is %zu\n", cli::name(),
                why.earlier);
    }
}

void report(const Config &cfg, const resume::Resume &r) {
    fprintf(stderr, "%s: %s: resumed at line %zu, written to %s\n", cli::name(), cfg.job,
            cfg.opt.line, cfg.output != nullptr ? cfg.output : "standard output");
    for (const std::string &note : r.notes) {
        fprintf(stderr, "  %s\n", note.c_str());
    }
}

// Builds, proves and writes the resume job: to standard output, or through outFd, the
// temporary file beside the target, which is put in place once read back (and then closed,
// committed set). Otherwise the caller closes and drops it.
int resumeJob(const Config &cfg, int jobFd, const struct stat &opened,
              const outfile::Target &target, int outFd, bool &committed) {
    resume::Resume r;
    resume::Refusal why;
    if (!resume::build(jobFd, cfg.opt, r, why)) {
        if (why.line == 0 && why.why.empty()) {
            return ioError("cannot read", cfg.job, errno);
        }
        reportRefusal(cfg, why);
        return EXIT_REFUSED;
    }
    resumecheck::Claim claim;
    claim.gcode = cfg.opt.format == resume::Format::Gcode;
    claim.line = cfg.opt.line;
    claim.safeZGiven = cfg.opt.safeZGiven;
    claim.safeZ = cfg.opt.safeZ;
    claim.preamble = r.preamble;
    claim.restOffset = r.restOffset;
    const std::string wrong = resumecheck::prove(jobFd, claim);
    if (!wrong.empty()) {
        fprintf(stderr, "%s: the proof failed: %s\n", cli::name(), wrong.c_str());
        return EXIT_REFUSED;
    }
    int readErr = 0, writeErr = 0;
    if (cfg.output == nullptr) {
        if (writeResume(jobFd, r, 1, readErr, writeErr) != 0) {
            return readErr != 0 ? ioError("cannot read", cfg.job, readErr)
                                : ioError("cannot write", "standard output", writeErr);
        }
        if (!unchanged(jobFd, opened)) {
            fprintf(stderr, "%s: %s changed while it was read; what was written is not sound\n",
                    cli::name(), cfg.job);
            return EXIT_IO;
        }
        report(cfg, r);
        return EXIT_WRITTEN;
    }
    if (writeResume(jobFd, r, outFd, readErr, writeErr) != 0) {
        return readErr != 0 ? ioError("cannot read", cfg.job, readErr)
                            : ioError("cannot write", cfg.output, writeErr);
    }
    const std::string back = readBack(outFd, jobFd, r);
    if (!back.empty()) {
        fprintf(stderr, "%s: %s: the result read back is wrong: %s; nothing written\n", cli::name(),
                cfg.output, back.c_str());
        return EXIT_IO;
    }
    if (!unchanged(jobFd, opened)) {
        fprintf(stderr, "%s: %s changed while it was read; nothing written\n", cli::name(),
                cfg.job);
        return EXIT_IO;
    }
    committed = true;
    const int e = outfile::commit(outFd, target);
    if (e != 0) {
        return ioError("cannot write", cfg.output, e);
    }
    report(cfg, r);
    return EXIT_WRITTEN;
}

} // namespace

int main(int argc, char *argv[]) {
    Config cfg;
    const int status = parseArgs(argc, argv, cfg);
    if (status >= 0 || cfg.job == nullptr) {
        return status >= 0 ? status : cli::EXIT_USAGE;
    }
    if (cfg.preview != nullptr && !picture::prepare(cfg.preview, cfg.previewOut)) {
        return EXIT_IO;
    }
    struct stat in;
    int s = -1;
    const int fd = openJob(cfg.job, in, s);
    if (fd < 0) {
        return s;
    }
    struct stat target;
    if (cfg.output == nullptr && fstat(1, &target) == 0 && S_ISREG(target.st_mode) &&
        outfile::sameFile(in, target)) {
        close(fd);
        return cli::usageError("standard output is the job file itself");
    }
    if (cfg.preview != nullptr && !picture::resolve(cfg.previewOut, in)) {
        close(fd);
        return EXIT_IO;
    }
    outfile::Target out;
    if (cfg.output != nullptr) {
        std::string why;
        const outfile::Resolved r = outfile::resolve(cfg.output, out, why);
        // Never over the job itself, nor through a link to it: the rest is copied from it.
        if (r == outfile::Resolved::Ok && out.exists && outfile::sameFile(in, out.st)) {
            close(fd);
            const std::string m = std::string("'") + cfg.output + "' is the job file itself";
            return cli::usageError(m.c_str());
        }
        // Nor over the console it reads: that is all there is of where the run stopped.
        struct stat log;
        if (r == outfile::Resolved::Ok && out.exists && cfg.log != nullptr &&
            stat(cfg.log, &log) == 0 && outfile::sameFile(log, out.st)) {
            close(fd);
            const std::string m = std::string("'") + cfg.output + "' is the console file itself";
            return cli::usageError(m.c_str());
        }
        // Nor the same file as the preview, which would take its place.
        const outfile::Target &pic = cfg.previewOut.target;
        if (r == outfile::Resolved::Ok && cfg.preview != nullptr && cfg.previewOut.fd < 0 &&
            (pic.path == out.path ||
             (out.exists && pic.exists && outfile::sameFile(pic.st, out.st)))) {
            close(fd);
            return cli::usageError("-o and --preview name the same file");
        }
        if (r != outfile::Resolved::Ok) {
            close(fd);
            fprintf(stderr, "%s: cannot write %s: %s%s\n", cli::name(), cfg.output, why.c_str(),
                    r == outfile::Resolved::NotRegular ? "; -o writes only a new or a regular file"
                                                       : "");
            return EXIT_IO;
        }
    }
    // The temporary file is made before the long work, so that a folder that cannot take it
    // is said at once, and a signal meanwhile finds it.
    int outFd = -1;
    if (cfg.output != nullptr) {
        outfile::installCleanup();
        outFd = outfile::besideTarget(out);
        if (outFd < 0) {
            close(fd);
            return ioError("cannot write", cfg.output, errno);
        }
    }
    bool committed = false;
    if ((cfg.log == nullptr || (s = lineFromLog(cfg, fd)) < 0) &&
        (cfg.formatGiven || (s = tellFormat(fd, cfg)) < 0)) {
        s = resumeJob(cfg, fd, in, out, outFd, committed);
    }
    // Drawn once the resume job is in place: the two never hold a temporary file at once.
    if (s == EXIT_WRITTEN && cfg.preview != nullptr) {
        s = writePreview(cfg, fd, in);
    }
    if (outFd >= 0 && !committed) {
        close(outFd);
        outfile::dropTemp();
    }
    close(fd);
    return s;
}
