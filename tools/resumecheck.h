// SPDX-License-Identifier: MIT
// The proof of trazolin-resume's result, written apart from its builder: a machine model that
// carries out the job's moves and state changes.
#ifndef TRAZOLIN_RESUMECHECK_H
#define TRAZOLIN_RESUMECHECK_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace resumecheck {

struct Claim {
    bool gcode = false;      // else HP-GL
    size_t line = 0;         // the resume line, from 1
    bool safeZGiven = false; // G-code: the safe Z given, else the highest Z reached before line
    double safeZ = 0;
    std::string preamble;    // the lines written before the resume line
    uint64_t restOffset = 0; // where the builder says the resume line starts
};

// Runs the job in the regular file at fd up to claim.line, then the preamble from power-on and
// from a deliberately wrong state. Returns an empty string when the claim holds, else why not.
std::string prove(int fd, const Claim &claim);

} // namespace resumecheck

#endif
