// SPDX-License-Identifier: MIT
// Rewrites the lines of a job file that trazolin would cut into pieces or refuse, so that
// every command goes out whole, and proves that the result sends the same commands.
// trazolin-fmt is its command line; the tests drive it through that.
#ifndef TRAZOLIN_REFLOW_H
#define TRAZOLIN_REFLOW_H

#include "jobmodel.h"

#include <cstddef>
#include <string>

namespace reflow {

enum class Format { Unknown, Hpgl, Gcode };

// "HP-GL", "G-code" or "unknown".
const char *formatName(Format f);

// The format the first command line of the file is written in, Unknown when no command line
// tells: two letters start an HP-GL command, a letter and a number a G-code word.
Format detect(const std::string &file);

struct Options {
    Format format = Format::Unknown; // Unknown: detected when a line needs it
    bool lf = false;                 // CR LF line ends become LF
    bool stripComments = false;      // G-code: every comment moves, not only on long lines
};

struct Result {
    bool ok = false;
    Format format = Format::Unknown;
    std::string out;
    size_t linesIn = 0, linesOut = 0, rewritten = 0, split = 0, moved = 0;
    // When not ok: the line and column (from 1; 0 when none) and what is wrong.
    size_t faultLine = 0, faultColumn = 0;
    std::string fault;
};

// The job file with every line that would be cut or refused rewritten, or the first line
// that cannot be made to fit.
Result run(const std::string &file, const Options &opt);

// Empty when out, as the model reads it (result), sends every command line in one piece,
// stops at no line, and sends the same commands as in, in order; otherwise why not.
std::string prove(const std::string &in, const std::string &out, Format f,
                  const jobmodel::Job &result);

} // namespace reflow

#endif
