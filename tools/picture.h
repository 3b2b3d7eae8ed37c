// SPDX-License-Identifier: MIT
// Where a companion's picture of a job goes: standard output, or a file put in place the way
// trazolin-fmt -o puts one, never the job file itself. Faults are said on standard error,
// named by cli::name().
#ifndef TRAZOLIN_PICTURE_H
#define TRAZOLIN_PICTURE_H

#include "drawing.h"
#include "outfile.h"

#include <string>
#include <sys/stat.h>

namespace picture {

struct Output {
    const char *given = nullptr; // the file named, "-" for standard output
    int fd = -1;                 // standard output as it was, when the picture goes there
    outfile::Target target;      // the file, once resolved
};

// Call once, before anything is printed: with "-", the picture has standard output to itself
// (kept in out.fd) and standard output becomes standard error for everything else; for a file,
// a signal from here on leaves no temporary file behind. False after saying why.
bool prepare(const char *given, Output &out);

// Resolves the file the picture goes to, as trazolin-fmt -o resolves its own, and refuses the
// job file (job, from fstat) even through a link. True at once for standard output. False
// after saying why; nothing is written.
bool resolve(Output &out, const struct stat &job);

// The SVG of p, titled with the base name of jobPath, written where out says: to standard
// output, or through a temporary file beside the target, renamed into its place. False after
// saying why; a file target is then untouched.
bool write(const Output &out, const drawing::Picture &p, const std::string &jobPath);

// What the report calls the place: "standard output", or the file as given.
const char *where(const Output &out);

} // namespace picture

#endif
