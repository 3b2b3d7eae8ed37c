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
    double safeZ = 0;        // in the units in force before the resume line
    std::string preamble;    // the lines written before the resume line
    uint64_t restOffset = 0; // where the builder says the resume line starts
};

// Runs the job in the regular file at fd up to claim.line, then the preamble from power-on and
// from a deliberately wrong state. Returns an empty string when the claim holds, else why not:
// the check that failed, and the job line or preamble line it failed at.
//
// What the model holds the preamble to, from both start states:
//  - every line fits one piece with its line end, is sent (a '#' line is only shown), and the
//    last one ends in a line end, so that the resume line starts a line of its own;
//  - every state component the job set before the resume line ends equal to the job's, and
//    every position the job knew ends equal to it; in G-code but the motion mode when the
//    first line sent from the resume line on sets it with a motion code of its own;
//  - G-code: only the codes an entry needs; no arc, nor an arc code alone; no move of X, Y or
//  another axis but Z
//    while Z is unknown or below the safe Z; no rapid down below the safe Z; the tool change
//    above the safe Z; at most one feed move, the plunge: Z alone, down, to the start point's
//    Z, with every other axis there already, in G94 at the job's F, with spindle, coolant and
//    tool as the job had them; nothing moves after it;
//  - HP-GL: only the state commands, PU, PD without coordinates, PA and PR; no move while the
//    pen is down; the last command ended.
std::string prove(int fd, const Claim &claim);

} // namespace resumecheck

#endif
