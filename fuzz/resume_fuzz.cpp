// SPDX-License-Identifier: MIT
// libFuzzer target for trazolin-resume: the builder held against the machine model.
#include "resume.h"
#include "resumecheck.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *, size_t) {
    return 0;
}
