// SPDX-License-Identifier: MIT
#include "resume.h"

namespace resume {

bool build(int, const Options &options, Resume &, Refusal &why) {
    why.line = options.line;
    why.column = 1;
    why.why = "not built yet";
    return false;
}

} // namespace resume
