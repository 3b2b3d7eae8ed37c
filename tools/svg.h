// SPDX-License-Identifier: MIT
// A job's picture as a standalone SVG (no script, nothing fetched).
#ifndef TRAZOLIN_SVG_H
#define TRAZOLIN_SVG_H

#include "drawing.h"

#include <string>

namespace svg {

// The SVG of picture, titled title (the job's name). Paths are in drawing units under a root
// group that turns the y axis up; labels and notes are flipped back to read upright, so a
// text's x and y are the job's x and -y.
std::string render(const drawing::Picture &picture, const std::string &title);

} // namespace svg

#endif
