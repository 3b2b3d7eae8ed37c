// SPDX-License-Identifier: MIT
#include "picture.h"

#include "cli.h"
#include "fdio.h"
#include "svg.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace picture {

bool prepare(const char *given, Output &out) {
    out.given = given;
    if (strcmp(given, "-") == 0) {
        out.fd = fcntl(1, F_DUPFD_CLOEXEC, 3);
        if (out.fd < 0 || dup2(2, 1) < 0) {
            fprintf(stderr, "%s: cannot write the SVG to standard output: %s\n", cli::name(),
                    strerror(errno));
            return false;
        }
        return true;
    }
    outfile::installCleanup();
    return true;
}

bool resolve(Output &out, const struct stat &job) {
    if (out.fd >= 0) {
        return true;
    }
    std::string why;
    const outfile::Resolved r = outfile::resolve(out.given, out.target, why);
    if (r == outfile::Resolved::NotRegular) {
        why += ", not replaced";
    } else if (r == outfile::Resolved::Ok && out.target.exists &&
               outfile::sameFile(job, out.target.st)) {
        why = "the job file itself";
    } else if (r == outfile::Resolved::Ok) {
        return true;
    }
    fprintf(stderr, "%s: cannot write %s: %s\n", cli::name(), out.given, why.c_str());
    return false;
}

bool write(const Output &out, const drawing::Picture &p, const std::string &jobPath) {
    const size_t slash = jobPath.rfind('/');
    const std::string base = jobPath.substr(slash == std::string::npos ? 0 : slash + 1);
    const std::string data = svg::render(p, base);
    int e = 0;
    if (out.fd >= 0) {
        e = fdio::writeAll(out.fd, data) ? 0 : errno;
    } else {
        const int fd = outfile::besideTarget(out.target);
        if (fd < 0) {
            e = errno;
        } else if (!fdio::writeAll(fd, data)) {
            e = errno;
            close(fd);
            outfile::dropTemp();
        } else {
            e = outfile::commit(fd, out.target);
        }
    }
    if (e == 0) {
        return true;
    }
    fflush(stdout);
    fprintf(stderr, "%s: cannot write %s: %s\n", cli::name(),
            out.fd >= 0 ? "the SVG to standard output" : out.given, strerror(e));
    return false;
}

const char *where(const Output &out) {
    return out.fd >= 0 ? "standard output" : out.given;
}

} // namespace picture
