// SPDX-License-Identifier: MIT
// trazolin-fmt: rewrites the lines of a job file that trazolin would cut into pieces or
// refuse, so that every command goes out whole, and writes nothing unless it proved that
// the result sends the same commands.
#include "cli.h"
#include "jobmodel.h"
#include "reflow.h"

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

enum { EXIT_WRITTEN = 0, EXIT_NO_FIT = 1 };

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
           "  -h, --help           show this help and exit\n"
           "  -V, --version        show the version and exit\n"
           "\n"
           "Exit status: 0 written, 1 could not be made to fit, 2 bad usage or a job file\n"
           "that cannot be read.\n"
           "Example: %s -o fit.plo job.plo\n",
           cli::name(), cli::name());
}

enum { OPT_FORMAT = 256, OPT_LF, OPT_STRIP };

// Returns -1 to go on, or the exit status to leave with.
int parseArgs(int argc, char *argv[], Config &cfg) {
    static const struct option longOpts[] = {
        {"output", required_argument, nullptr, 'o'},
        {"format", required_argument, nullptr, OPT_FORMAT},
        {"lf", no_argument, nullptr, OPT_LF},
        {"strip-comments", no_argument, nullptr, OPT_STRIP},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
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

// Reads the whole job file and its identity. False, errno set, when it cannot be read.
bool readJob(const char *path, std::string &out, struct stat &st) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        const int e = S_ISDIR(st.st_mode) ? EISDIR : errno;
        close(fd);
        errno = e;
        return false;
    }
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
        out.reserve((size_t)st.st_size);
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, (size_t)n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            const int e = errno;
            close(fd);
            errno = e;
            return false;
        }
    }
    close(fd);
    return true;
}

bool sameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Writes data to a temporary file beside path and renames it into place, so that path is
// either the old file or the whole new one. Returns 0, or 1 after saying why.
int writeBeside(const char *path, const std::string &data) {
    const std::string p = path;
    const size_t slash = p.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : p.substr(0, slash);
    const std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
    std::string tmp = dir + "/." + base + ".XXXXXX";
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "%s: cannot write %s: %s\n", cli::name(), path, strerror(errno));
        return EXIT_NO_FIT;
    }
    // As a new file would be, not mkstemp's owner-only mode.
    const mode_t mask = umask(0);
    umask(mask);
    bool ok = fchmod(fd, 0666 & ~mask) == 0;
    for (size_t at = 0; ok && at < data.size();) {
        const ssize_t n = write(fd, data.data() + at, data.size() - at);
        if (n > 0) {
            at += (size_t)n;
        } else if (n == 0 || errno != EINTR) {
            ok = false;
        }
    }
    ok = ok && fsync(fd) == 0;
    const int e = errno;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(tmp.c_str(), path) == 0;
    if (!ok) {
        fprintf(stderr, "%s: cannot write %s: %s\n", cli::name(), path,
                strerror(errno != 0 ? errno : e));
        unlink(tmp.c_str());
        return EXIT_NO_FIT;
    }
    return EXIT_WRITTEN;
}

std::string estimate(const jobmodel::Job &job) {
    std::string e = cli::duration(job.endTick * jobmodel::TICK_MS / 10);
    if (job.stop != jobmodel::Stop::None) {
        e += " (the job stops at line " + std::to_string(job.stopLine) + ")";
    }
    return e;
}

void report(const Config &cfg, const reflow::Result &r, const jobmodel::Job &before,
            const jobmodel::Job &after) {
    fprintf(stderr,
            "%s: %s, written to %s\n"
            "  lines in          %zu\n"
            "  lines out         %zu\n"
            "  lines rewritten   %zu\n"
            "  commands split    %zu\n"
            "  comments moved    %zu\n"
            "  estimate before   %s\n"
            "  estimate after    %s\n",
            cfg.job,
            r.format == reflow::Format::Unknown ? "no line to rewrite"
                                                : reflow::formatName(r.format),
            cfg.output != nullptr ? cfg.output : "standard output", r.linesIn, r.linesOut,
            r.rewritten, r.split, r.moved, estimate(before).c_str(), estimate(after).c_str());
}

} // namespace

int main(int argc, char *argv[]) {
    Config cfg;
    const int status = parseArgs(argc, argv, cfg);
    if (status >= 0 || cfg.job == nullptr) {
        return status >= 0 ? status : cli::EXIT_USAGE;
    }
    std::string job;
    struct stat in;
    if (!readJob(cfg.job, job, in)) {
        fprintf(stderr, "%s: cannot read %s: %s\n", cli::name(), cfg.job, strerror(errno));
        return cli::EXIT_USAGE;
    }
    // Never over the job itself: its lines would be gone before they were read.
    struct stat target;
    if (cfg.output != nullptr && stat(cfg.output, &target) == 0 && sameFile(in, target)) {
        const std::string m = std::string("'") + cfg.output + "' is the job file itself";
        return cli::usageError(m.c_str());
    }
    if (cfg.output == nullptr && fstat(1, &target) == 0 && S_ISREG(target.st_mode) &&
        sameFile(in, target)) {
        return cli::usageError("standard output is the job file itself");
    }
    const reflow::Format given = cfg.opt.format;
    if (cfg.opt.stripComments &&
        (given != reflow::Format::Unknown ? given : reflow::detect(job)) == reflow::Format::Hpgl) {
        return cli::usageError("--strip-comments is for G-code: HP-GL has no comment to move");
    }
    const reflow::Result r = reflow::run(job, cfg.opt);
    if (!r.ok && r.format == reflow::Format::Unknown) {
        fprintf(stderr, "%s: %s:%zu: %s\n", cli::name(), cfg.job, r.faultLine, r.fault.c_str());
        return cli::EXIT_USAGE;
    }
    if (!r.ok) {
        if (r.faultColumn > 0) {
            fprintf(stderr, "%s:%zu:%zu: error: %s\n", cfg.job, r.faultLine, r.faultColumn,
                    r.fault.c_str());
        } else {
            fprintf(stderr, "%s:%zu: error: %s\n", cfg.job, r.faultLine, r.fault.c_str());
        }
        fprintf(stderr, "%s: %s cannot be made to fit; nothing written\n", cli::name(), cfg.job);
        return EXIT_NO_FIT;
    }
    const jobmodel::Job before = jobmodel::analyze(job);
    const jobmodel::Job after = jobmodel::analyze(r.out);
    const std::string why = reflow::prove(job, r.out, r.format, after);
    if (!why.empty()) {
        fprintf(stderr, "%s: %s: proof failed: %s; nothing written\n", cli::name(), cfg.job,
                why.c_str());
        return EXIT_NO_FIT;
    }
    if (cfg.output != nullptr) {
        if (writeBeside(cfg.output, r.out) != EXIT_WRITTEN) {
            return EXIT_NO_FIT;
        }
    } else {
        fwrite(r.out.data(), 1, r.out.size(), stdout);
        if (cli::finishOutput() != 0) {
            return EXIT_NO_FIT;
        }
    }
    report(cfg, r, before, after);
    return EXIT_WRITTEN;
}
