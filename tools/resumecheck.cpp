// SPDX-License-Identifier: MIT
#include "resumecheck.h"

namespace resumecheck {

std::string prove(int, const Claim &) {
    return "not built yet";
}

} // namespace resumecheck
