// SPDX-License-Identifier: MIT
// trazolin-fmt: rewrites the lines of a job file that trazolin would cut into pieces or
// refuse, so that every command goes out whole, and writes nothing unless it proved that
// the result sends the same commands.
#include "cli.h"
#include "editcheck.h"
#include "fdio.h"
#include "jobfile.h"
#include "jobmodel.h"
#include "outfile.h"
#include "reflow.h"
#include "text.h"

#include <cerrno>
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

// EXIT_NO_FIT also stands for a result that failed its proof and for a piped job that ends inside
// a line. A failed read or write gives EXIT_IO.
enum { EXIT_WRITTEN = 0, EXIT_NO_FIT = 1, EXIT_IO = 2 };

// Both pointers point into argv and are not owned. A null output means standard output, and
// opt.format stays Unknown unless --format names one, which makes formatJob detect it.
struct Config {
    const char *output = nullptr;
    const char *job = nullptr;
    reflow::Options opt;
};

void printHelp() {
    printf("Usage: %s [OPTIONS] JOBFILE\n"
           "Rewrites the lines of a job file that trazolin would cut into pieces or refuse,\n"
           "so that every command goes out whole, and proves that no command changed.\n"
           "Every other line is copied byte for byte. The job goes to standard output, a\n"
           "report to standard error.\n"
           "\n"
           "HP-GL: a long line is split between whole commands, and a coordinate list that\n"
           "does not fit between its pairs. G-code: the comments of a long block move to a\n"
           "'#' line before it.\n"
           "\n"
           "Options:\n"
           "  -o, --output FILE    write to FILE instead, put in place once complete\n"
           "      --format=FORMAT  hpgl or gcode (default: told from the content)\n"
           "      --lf             turn CR LF line ends into LF\n"
           "      --strip-comments G-code: move every comment, not only those of long lines\n"
           "      --drop-tape-marks\n"
           "                       remove the lines that hold a '%%' alone\n"
           "  -h, --help           show this help and exit\n"
           "  -V, --version        show the version and exit\n"
           "\n"
           "Exit status: 0 written, 1 could not be made to fit, 2 bad usage, an input or\n"
           "output error, or a format that needs --format.\n"
           "Example: %s -o fit.plo job.plo\n",
           cli::name(), cli::name());
}

// The long-only options start at 256, above the value of a plain character, so their codes cannot
// collide with 'o', 'h', 'V' or the ':' and '?' that getopt_long returns on a fault.
enum { OPT_FORMAT = 256, OPT_LF, OPT_STRIP, OPT_TAPE };

// Returns -1 to go on, or the exit status to leave with.
int parseArgs(int argc, char *argv[], Config &cfg) {
    static const struct option longOpts[] = {
        {"output", required_argument, nullptr, 'o'},
        {"format", required_argument, nullptr, OPT_FORMAT},
        {"lf", no_argument, nullptr, OPT_LF},
        {"strip-comments", no_argument, nullptr, OPT_STRIP},
        {"drop-tape-marks", no_argument, nullptr, OPT_TAPE},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    // With opterr at 0 and the leading ':' in the option string, getopt_long prints nothing itself
    // and returns ':' for a missing argument and '?' for an unknown option. Both land in the
    // default case, where cli::optionFault answers.
    opterr = 0;
    int c = 0;
    while ((c = getopt_long(argc, argv, ":o:hV", longOpts, nullptr)) != -1) {
        switch (c) {
        case 'o':
            cfg.output = optarg;
            break;
        case OPT_FORMAT:
            if (strcmp(optarg, "hpgl") == 0) {
                cfg.opt.format = reflow::Format::Hpgl;
            } else if (strcmp(optarg, "gcode") == 0) {
                cfg.opt.format = reflow::Format::Gcode;
            } else {
                const std::string m =
                    std::string("bad format for --format: '") + optarg + "' (hpgl or gcode)";
                return cli::usageError(m.c_str());
            }
            break;
        case OPT_LF:
            cfg.opt.lf = true;
            break;
        case OPT_STRIP:
            cfg.opt.stripComments = true;
            break;
        case OPT_TAPE:
            cfg.opt.dropTapeMarks = true;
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
    if (optind == argc) {
        return cli::usageError("no job file given");
    }
    if (argc - optind > 1) {
        return cli::usageError("one job file at a time");
    }
    cfg.job = argv[optind];
    return -1;
}

// ---- Failing -------------------------------------------------------------------------

int ioError(const char *what, const std::string &path, int e) {
    fprintf(stderr, "%s: %s %s: %s\n", cli::name(), what, path.c_str(), strerror(e));
    return EXIT_IO;
}

// ---- Reading ---------------------------------------------------------------------------

// A temporary file that is gone as soon as it is closed.
int anonymousFile() {
    const char *dir = getenv("TMPDIR");
    std::string path =
        std::string(dir != nullptr && dir[0] != '\0' ? dir : "/tmp") + "/trazolin-fmt.XXXXXX";
    // mkostemp writes the name it chose over the X's, so it needs the string's own writable
    // buffer, and the unlink below then finds the real name.
    const int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0) {
        // The name goes at once but the data stays until the descriptor is closed, so even a
        // killed run leaves no file behind. Callers must therefore hand on the descriptor, as
        // there is no path to open again.
        unlink(path.c_str());
    }
    return fd;
}

// A job from a pipe, FIFO or terminal is read once into a file of its own, so that it can be
// read more than once. Returns the status to leave with, or -1.
int spool(int from, const char *name, int &fd) {
    // fd belongs to the caller from here on, even when a later step fails: main closes it if it is
    // not -1. The file position is left at the end, which does no harm because the later reads use
    // pread with their own offsets.
    fd = anonymousFile();
    if (fd < 0) {
        return ioError("cannot hold", name, errno);
    }
    static char buf[65536];
    // Starts at 1 and grows with each line feed, so it is the number of the line being read. For
    // "PU;", a line feed and "PD" it ends at 2, the unfinished line that the message below names.
    size_t lines = 1;
    char last = '\n';
    bool any = false;
    for (;;) {
        const ssize_t n = fdio::readSome(from, buf, sizeof buf);
        if (n < 0) {
            return ioError("cannot read", name, errno);
        }
        if (n == 0) {
            break;
        }
        for (ssize_t i = 0; i < n; i++) {
            lines += buf[i] == '\n' ? 1 : 0;
        }
        last = buf[n - 1];
        any = true;
        if (!fdio::writeAll(fd, buf, (size_t)n)) {
            return ioError("cannot hold", name, errno);
        }
    }
    // An empty job passes, since it has no half line to refuse.
    if (any && last != '\n') {
        // trazolin does not send a last line without a line end from a pipe: it may be half
        // of what a dying writer meant.
        fprintf(stderr,
                "%s:%zu: error: the job ends inside this line, and trazolin does not send a "
                "last line without a line end from a pipe\n",
                name, lines);
        fprintf(stderr, "%s: %s cannot be made to fit; nothing written\n", cli::name(), name);
        return EXIT_NO_FIT;
    }
    return -1;
}

// ---- Where the result goes -------------------------------------------------------------

// -o takes a new or a regular file; a symbolic link is followed and its target written, as
// sed -i --follow-symlinks does. Returns the status to leave with, or -1.
int resolveTarget(const char *given, outfile::Target &t) {
    // t is filled for the caller: main compares t.st with the job when t.exists is set, and later
    // gives t to besideTarget and commit.
    std::string why;
    const outfile::Resolved r = outfile::resolve(given, t, why);
    if (r == outfile::Resolved::NotRegular) {
        fprintf(stderr, "%s: cannot write %s: %s; -o writes only a new or a regular file\n",
                cli::name(), given, why.c_str());
        return EXIT_IO;
    }
    if (r == outfile::Resolved::Error) {
        fprintf(stderr, "%s: cannot write %s: %s\n", cli::name(), given, why.c_str());
        return EXIT_IO;
    }
    return -1;
}

// ---- The run ---------------------------------------------------------------------------

// The formatted job goes to the temporary file and to the check, the findings to stderr.
struct Run : reflow::Output {
    // jobFd is only for lineEnd to look ahead in the job; the job's text itself reaches the
    // formatter through feedSource.
    int jobFd = -1, outFd = -1;
    const char *jobName = nullptr;
    editcheck::Check *check = nullptr;
    char buf[65536];
    size_t used = 0;
    // Holds the first write error and is not cleared. Once it is set nothing more is written, but
    // formatting and checking run on, and formatJob reports it after the pass.
    int writeErrno = 0;
    int readErrno = 0;
    bool needFormat = false;
    std::string formatWhy;

    // Empties the buffer even after an error, so write can count on the room. formatJob must call
    // it once more after the formatter's finish, or the last bytes would be absent from the file
    // that is read back.
    void flush() {
        if (used > 0 && writeErrno == 0 && !fdio::writeAll(outFd, buf, used)) {
            writeErrno = errno;
        }
        used = 0;
    }
    void write(const char *s, size_t n) override {
        // The check sees the bytes in the order the formatter gives them, before any buffering, so
        // its verdict does not depend on how they are split into writes.
        check->result(s, n);
        // With 65000 bytes held and 1000 to come, 66000 exceeds 65536 and the buffer is flushed
        // first. A text of 65536 bytes or more skips the buffer; what was held has gone out by
        // then, so the order is kept.
        if (used + n > sizeof buf) {
            flush();
        }
        if (n >= sizeof buf) {
            if (writeErrno == 0 && !fdio::writeAll(outFd, s, n)) {
                writeErrno = errno;
            }
            return;
        }
        memcpy(buf + used, s, n);
        used += n;
    }
    void fault(const reflow::Fault &f) override {
        // This fault is known by its wording alone, so the prefix must stay in step with the text
        // the formatter puts in it. It is only noted here, because formatJob has the detector's
        // reason and prints one message for the whole job.
        if (f.text.rfind("cannot tell", 0) == 0) {
            needFormat = true;
            return;
        }
        // A column of 0 means the fault concerns the line as a whole, so none is printed.
        if (f.column > 0) {
            fprintf(stderr, "%s:%zu:%zu: error: %s\n", jobName, f.line, f.column, f.text.c_str());
        } else {
            fprintf(stderr, "%s:%zu: error: %s\n", jobName, f.line, f.text.c_str());
        }
    }
    // Finds the first line feed at or after offset and returns the length of that line end: 2 for
    // CR LF, 1 for LF, 0 when there is none. last is the byte just before offset. It is needed
    // when a block begins with the line feed: j is then 0, and only last can tell whether a CR
    // came before it. pread leaves feedSource's reading undisturbed.
    int lineEnd(uint64_t offset, char last) override {
        static char ahead[65536];
        for (;;) {
            const ssize_t n = pread(jobFd, ahead, sizeof ahead, (off_t)offset);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                // The end of the file keeps an earlier error rather than clearing it. The 0
                // returned is the same for both cases, so formatJob has to look at readErrno after
                // the pass.
                readErrno = n < 0 ? errno : readErrno;
                return 0;
            }
            const void *nl = memchr(ahead, '\n', (size_t)n);
            if (nl != nullptr) {
                const size_t j = (size_t)(static_cast<const char *>(nl) - ahead);
                return (j > 0 ? ahead[j - 1] : last) == '\r' ? 2 : 1;
            }
            last = ahead[n - 1];
            offset += (uint64_t)n;
        }
    }
};

// What the model reads: the job as it streams past the formatter, or the result.
struct Feed {
    // Each pass over a file takes a new Feed, whose offset of 0 starts it at the beginning again.
    // formatJob uses one to detect the format, one to format and check, and one to read the result
    // back.
    int fd = -1;
    uint64_t offset = 0;
    reflow::Formatter *formatter = nullptr; // null: just read
    reflow::Detector *detector = nullptr;
    editcheck::Check *check = nullptr;
    int err = 0;
};

// The source that jobmodel::scan pulls from. It returns the bytes read, 0 at the end, or -1 with a
// text in error. The detector, formatter and check get their input as a side effect, so they see
// the job only as far as scan asks for it.
long feedSource(void *context, char *buf, size_t cap, const char **error) {
    Feed &f = *static_cast<Feed *>(context);
    for (;;) {
        const ssize_t n = pread(f.fd, buf, cap, (off_t)f.offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // Kept here because the callers of model look at err, not at the Job, to learn that a
            // read failed.
            f.err = errno;
            *error = strerror(errno);
            return -1;
        }
        f.offset += (uint64_t)n;
        // The check gets a block of the job before the formatter does, since feeding the formatter
        // may already send output through Run::write to the same check.
        if (f.check != nullptr) {
            f.check->job(buf, (size_t)n);
        }
        if (f.formatter != nullptr) {
            f.formatter->feed(buf, (size_t)n);
        }
        if (f.detector != nullptr) {
            f.detector->feed(buf, (size_t)n);
        }
        return (long)n;
    }
}

jobmodel::Job model(Feed &feed, bool regular) {
    jobmodel::Events none;
    jobmodel::Options o;
    o.pieces = false;
    // A character device is spooled like a pipe, and like a pipe may end inside a line.
    o.streamed = !regular;
    return jobmodel::scan(feedSource, &feed, none, o);
}

std::string estimate(const jobmodel::Job &job) {
    // When the job stops early, the line number is added so that the time is not taken for that of
    // a whole run.
    std::string e = text::duration(job.endTick * jobmodel::TICK_MS / 10);
    if (job.stop != jobmodel::Stop::None) {
        e += " (the job stops at line " + std::to_string(job.stopLine) + ")";
    }
    return e;
}

void report(const Config &cfg, reflow::Format format, const reflow::Stats &r,
            const jobmodel::Job &before, const jobmodel::Job &after) {
    // A job whose format could not be told can still succeed when no line needed rewriting. It has
    // no format to name, so the report says "no line to rewrite" instead.
    fprintf(stderr,
            "%s: %s, written to %s\n"
            "  lines in          %zu\n"
            "  lines out         %zu\n"
            "  lines rewritten   %zu\n"
            "  commands split    %zu\n"
            "  comments moved    %zu\n",
            cfg.job,
            r.rewritten == 0 && format == reflow::Format::Unknown ? "no line to rewrite"
                                                                  : reflow::formatName(format),
            cfg.output != nullptr ? cfg.output : "standard output", r.linesIn, r.linesOut,
            r.rewritten, r.split, r.moved);
    if (cfg.opt.dropTapeMarks) {
        fprintf(stderr, "  lines removed     %zu\n", r.removed);
    }
    fprintf(stderr,
            "  estimate before   %s\n"
            "  estimate after    %s\n",
            estimate(before).c_str(), estimate(after).c_str());
}

// Copies the proven result to standard output.
int toStdout(int fd) {
    static char buf[65536];
    // Reads from offset 0 with pread, since writing the result left the file's own position at its
    // end.
    for (uint64_t at = 0;;) {
        const ssize_t n = pread(fd, buf, sizeof buf, (off_t)at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return ioError("cannot read back", "the result", errno);
        }
        if (n == 0) {
            return EXIT_WRITTEN;
        }
        if (!fdio::writeAll(1, buf, (size_t)n)) {
            fprintf(stderr, "%s: write error: %s\n", cli::name(), strerror(errno));
            return EXIT_IO;
        }
        at += (uint64_t)n;
    }
}

// Formats the job into outFd and puts it in place once proven; nothing is left behind on a
// failure.
int formatJob(const Config &cfg, int jobFd, bool regular, const outfile::Target &target,
              int outFd) {
    // Failures from here until the result is delivered return through this, so that outFd is
    // closed and the temporary file dropped. The message is printed while the argument is
    // evaluated, before either happens. jobFd is left to main.
    auto fail = [&outFd](int status) {
        close(outFd);
        outfile::dropTemp();
        return status;
    };
    reflow::Options opt = cfg.opt;
    std::string why;
    // Detection takes a pass of its own, because the formatter and the check must both know the
    // format before their first byte. The Job that model returns is not needed here; the pass only
    // feeds the detector.
    if (opt.format == reflow::Format::Unknown) {
        reflow::Detector detector;
        Feed f;
        f.fd = jobFd;
        f.detector = &detector;
        model(f, regular);
        if (f.err != 0) {
            return fail(ioError("cannot read", cfg.job, f.err));
        }
        // The format may still be Unknown, with the reason in why. That is not yet a failure: it
        // becomes one below only if the formatter asks for the format.
        opt.format = detector.finish(why);
    }
    // Cannot be tested in parseArgs, since the format may be known only after detection.
    if (opt.stripComments && opt.format == reflow::Format::Hpgl) {
        return fail(
            cli::usageError("--strip-comments is for G-code: HP-GL has no comment to move"));
    }
    editcheck::Options co;
    co.syntax = opt.format == reflow::Format::Hpgl    ? editcheck::Syntax::Hpgl
                : opt.format == reflow::Format::Gcode ? editcheck::Syntax::Gcode
                                                      : editcheck::Syntax::Plain;
    // The check is told which changes were asked for, so that converted line ends and removed tape
    // marks are judged by the same options the formatter used.
    co.lf = opt.lf;
    co.dropTapeMarks = opt.dropTapeMarks;
    editcheck::Check check(co);
    Run run;
    run.jobFd = jobFd;
    run.outFd = outFd;
    run.jobName = cfg.job;
    run.check = &check;
    reflow::Formatter formatter(opt, run);
    Feed f;
    f.fd = jobFd;
    f.formatter = &formatter;
    f.check = &check;
    // One pass does three things: it models the job as it was, formats it into run, and gives both
    // sides to the check. The order after it matters: finish may still write, flush moves what is
    // held to the file, and only then does the check have the whole result to judge.
    const jobmodel::Job before = model(f, regular);
    formatter.finish();
    run.flush();
    const std::string proof = check.finish();
    const reflow::Stats &stats = formatter.stats();
    // Read and write errors are tested before faults and proof, because a job cut short by an
    // error could also look faulty or changed, and the error is the real cause.
    if (f.err != 0 || run.readErrno != 0) {
        return fail(ioError("cannot read", cfg.job, f.err != 0 ? f.err : run.readErrno));
    }
    if (run.writeErrno != 0) {
        return fail(ioError("cannot write", cfg.output != nullptr ? cfg.output : "the result",
                            run.writeErrno));
    }
    if (run.needFormat && stats.faults == 0) {
        fprintf(stderr, "%s: %s: cannot tell HP-GL from G-code: %s; give --format\n", cli::name(),
                cfg.job, why.c_str());
        return fail(cli::EXIT_USAGE);
    }
    if (stats.faults > 0) {
        fprintf(stderr, "%s: %s cannot be made to fit; nothing written\n", cli::name(), cfg.job);
        return fail(EXIT_NO_FIT);
    }
    // The second half of the proof reads the file itself, not what was meant to be written, and
    // runs it through the same model as the job. It counts as regular because outFd is a file of
    // the program's own, whatever the job came from.
    Feed back;
    back.fd = outFd;
    const jobmodel::Job after = model(back, true);
    std::string wrong = proof;
    if (back.err != 0) {
        return fail(ioError("cannot read back", "the result", back.err));
    }
    if (wrong.empty() && after.stop != jobmodel::Stop::None) {
        wrong = "the job stops at line " + std::to_string(after.stopLine) + " of the result" +
                (after.stop == jobmodel::Stop::Nul ? ", which holds a NUL byte" : "");
    }
    // Whole commands mean one piece for each command line. If one of 10 command lines were cut
    // into three pieces, 12 pieces would be sent and the result refused.
    if (wrong.empty() && after.piecesSent != after.commandLines) {
        wrong = "a line of the result is cut into pieces";
    }
    if (!wrong.empty()) {
        fprintf(stderr, "%s: %s: proof failed: %s; nothing written\n", cli::name(), cfg.job,
                wrong.c_str());
        return fail(EXIT_NO_FIT);
    }
    if (cfg.output == nullptr) {
        const int s = toStdout(outFd);
        close(outFd);
        if (s != EXIT_WRITTEN) {
            return s;
        }
    } else {
        // commit returns 0 or an errno value, which ioError turns into text.
        const int e = outfile::commit(outFd, target);
        if (e != 0) {
            return ioError("cannot write", cfg.output, e);
        }
    }
    // Printed only once the result is delivered, so the report on standard error also means that
    // the job was written.
    report(cfg, opt.format, stats, before, after);
    return EXIT_WRITTEN;
}

} // namespace

int main(int argc, char *argv[]) {
    Config cfg;
    const int status = parseArgs(argc, argv, cfg);
    if (status >= 0 || cfg.job == nullptr) {
        return status >= 0 ? status : cli::EXIT_USAGE;
    }
    struct stat in;
    const int fd = jobfile::open(cfg.job, in);
    if (fd < 0) {
        return ioError("cannot read", cfg.job, errno);
    }
    // A block device counts as regular, since it can be read again at any offset with pread. The
    // rest, such as pipes and terminals, are spooled.
    struct stat target;
    // Catches a redirection such as "trazolin-fmt job.plo >>job.plo", where descriptor 1 is the
    // job itself. A pipe or terminal as standard output is not a regular file and passes.
    if (cfg.output == nullptr && fstat(1, &target) == 0 && S_ISREG(target.st_mode) &&
        outfile::sameFile(in, target)) {
        close(fd);
        return cli::usageError("standard output is the job file itself");
    }
    outfile::Target out;
    if (cfg.output != nullptr) {
        const int s = resolveTarget(cfg.output, out);
        // Never over the job itself: its lines would be gone before they were read.
        if (s < 0 && out.exists && outfile::sameFile(in, out.st)) {
            close(fd);
            const std::string m = std::string("'") + cfg.output + "' is the job file itself";
            return cli::usageError(m.c_str());
        }
        if (s >= 0) {
            close(fd);
            return s;
        }
    }
    // The temporary file is made before the job is read, so that a signal while a pipe is
    // read finds it too.
    outfile::installCleanup();
    // With -o the file is made for the target, and commit puts it in place. Otherwise it is a
    // nameless file whose content is copied to standard output after the proof.
    const int outFd = cfg.output != nullptr ? outfile::besideTarget(out) : anonymousFile();
    if (outFd < 0) {
        close(fd);
        return ioError("cannot write", cfg.output != nullptr ? cfg.output : "a temporary file",
                       errno);
    }
    // Stays the job's own descriptor for a regular file, and spool replaces it with the copy's
    // otherwise. The original is then closed right after spooling, so each descriptor is closed
    // once.
    int jobFd = fd;
    const bool regular = S_ISREG(in.st_mode) || S_ISBLK(in.st_mode);
    if (!regular) {
        const int s = spool(fd, cfg.job, jobFd);
        close(fd);
        if (s >= 0) {
            // spool leaves -1 here when it could not create its file.
            if (jobFd >= 0) {
                close(jobFd);
            }
            close(outFd);
            outfile::dropTemp();
            return s;
        }
    }
    // formatJob takes charge of outFd on success and failure alike, so only the job's descriptor
    // is left to close.
    const int s = formatJob(cfg, jobFd, regular, out, outFd);
    close(jobFd);
    return s;
}
