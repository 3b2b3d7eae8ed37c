// SPDX-License-Identifier: MIT
// A job's picture as a standalone SVG (no script, nothing fetched), and the safe way to put a
// file where another may already be.
#ifndef TRAZOLIN_SVG_H
#define TRAZOLIN_SVG_H

#include "drawing.h"

#include <string>
#include <sys/stat.h>

namespace svg {

// The SVG of picture, titled title (the job's name). Paths are in drawing units under a root
// group that turns the y axis up; labels and notes are flipped back to read upright, so a
// text's x and y are the job's x and -y.
std::string render(const drawing::Picture &picture, const std::string &title);

// Whether path may be written: a new name, or an existing regular file that is not job (the
// job file's identity, or null). False with why set otherwise.
bool writable(const char *path, const struct stat *job, std::string &why);

// Writes data to a temporary file beside path and renames it over path, so that path is
// always either the old file or the whole new one; a replaced file keeps its mode. False with
// why set, and nothing left behind, when that fails.
bool replace(const char *path, const std::string &data, std::string &why);

} // namespace svg

#endif
