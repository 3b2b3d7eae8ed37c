// SPDX-License-Identifier: MIT
// trazolin-resume's builder: follows a job's machine state up to a line, and writes the lines
// that put a machine into that state and bring it safely to where that line starts.
#ifndef TRAZOLIN_RESUME_H
#define TRAZOLIN_RESUME_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace resume {

enum class Format { Hpgl, Gcode };

struct Options {
    Format format = Format::Hpgl;
    size_t line = 0;         // the resume line, from 1, numbered as trazolin-check numbers them
    bool safeZGiven = false; // G-code: --safe-z, else the highest Z the job reached before
    double safeZ = 0;
    double dwellSeconds = 2; // G-code: --dwell, for the spindle to come up to speed
    std::string jobName;     // named in the comment lines
};

// Why a resume is refused: the line and column, from 1, of what leaves the state unknown or
// the entry unsafe, and the nearest earlier line where a resume is possible, 0 for none.
struct Refusal {
    size_t line = 0;
    size_t column = 0;
    std::string why;
    size_t earlier = 0;
    bool nothing = false; // nothing to resume: no line from the resume line on is sent
};

// A resume job: preamble, then the job's own bytes from restOffset to its end.
struct Resume {
    std::string preamble;           // the '#' lines, the state and the entry, with line ends
    uint64_t restOffset = 0;        // where the resume line starts in the job file
    std::vector<std::string> notes; // for the report: what was rebuilt, what was left alone
};

// One job line that trazolin sends: its bytes without the line end, and its number.
struct Line {
    const char *bytes;
    size_t length;
    size_t number;
};

// Reads the regular job file at fd from its start and builds the resume for options.line.
// Returns true with out filled; false with why filled (nothing to write), or with why.line 0
// and errno set when the file cannot be read.
bool build(int fd, const Options &options, Resume &out, Refusal &why);

} // namespace resume

#endif
