// SPDX-License-Identifier: MIT
// trazolin-resume: writes a job that goes on where a stopped one stopped.
#include "resume.h"
#include "resumecheck.h"

#include <cstdio>

int main() {
    fputs("trazolin-resume: not built yet\n", stderr);
    return 2;
}
