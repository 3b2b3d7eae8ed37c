// SPDX-License-Identifier: MIT
#ifndef TRAZOLIN_RESUME_HPGL_H
#define TRAZOLIN_RESUME_HPGL_H

#include "resume.h"

namespace resume::hpgl {

// What the builder knows of the machine after the lines followed so far.
struct State {
    size_t lines = 0;
};

// A machine as the job finds it: nothing followed yet.
void start(State &state, const Options &options);
// Follows one line that trazolin sends.
void follow(State &state, const Line &line);
// Whether a resume is possible before the next line; when not, fills why.line, column and why.
bool resumable(const State &state, Refusal &why);
// Appends to out.preamble the state and entry lines for a resume before the next line, each
// ending with eol, and to out.notes what the report says of them.
void entry(const State &state, const Options &options, const char *eol, Resume &out);

} // namespace resume::hpgl

#endif
