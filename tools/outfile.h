// SPDX-License-Identifier: MIT
// Putting a companion's output file in place: the path is always either the old file or the
// whole new one, a link's target is what gets replaced, and a signal leaves no temporary file.
#ifndef TRAZOLIN_OUTFILE_H
#define TRAZOLIN_OUTFILE_H

#include <string>
#include <sys/stat.h>

namespace outfile {

// Where the output goes: the name given, or a symbolic link's target.
struct Target {
    std::string path;
    bool exists = false; // st holds what is there now
    struct stat st;
};

enum class Resolved { Ok, Error, NotRegular };

// Resolves given into t: a new name, or an existing regular file; a symbolic link is followed
// to the file it names, as sed -i --follow-symlinks does. Ok on success. Error with why set
// (strerror's text, or "a symbolic link to nothing that exists") when it cannot be looked at;
// NotRegular with why set to its kind (kindOf) for anything but a regular file. t.path is set
// in every case; t.exists only on Ok.
Resolved resolve(const char *given, Target &t, std::string &why);

// What a file of mode m is, for a message: "a directory", "a FIFO", ...
const char *kindOf(mode_t m);

// Whether a and b are one file.
bool sameFile(const struct stat &a, const struct stat &b);

// Has SIGINT, SIGTERM and SIGHUP remove the temporary file, if any, before they end the run
// as they would have. A signal ignored at start stays ignored. Nothing to fail.
void installCleanup();

// Makes the temporary file beside t.path, mode 0600, close-on-exec, and makes it the one the
// signals remove. Returns its descriptor, or -1 with errno set and no file made.
int besideTarget(const Target &t);

// Removes the temporary file, if any, and forgets it. Nothing to fail.
void dropTemp();

// Puts the temporary file written through fd in place of t.path: it takes the mode (and,
// where it may, the owner and group) of the file it replaces, or a new file's mode; it is
// synced, closed and renamed over t.path. Returns 0, or the errno of what failed, with the
// temporary file removed and t.path untouched. fd is closed either way.
int commit(int fd, const Target &t);

} // namespace outfile

#endif
