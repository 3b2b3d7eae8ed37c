// SPDX-License-Identifier: MIT
#include "hpgl.h"

namespace resume::hpgl {

void start(State &state, const Options &) {
    state = State();
}

void follow(State &state, const Line &) {
    state.lines++;
}

bool resumable(const State &, Refusal &why) {
    why.why = "not built yet";
    return false;
}

void entry(const State &, const Options &, const char *, Resume &) {}

} // namespace resume::hpgl
