// SPDX-License-Identifier: MIT
// The console of a stopped run, followed through the job file to the line to resume at.
#ifndef TRAZOLIN_RESUME_CONSOLE_H
#define TRAZOLIN_RESUME_CONSOLE_H

#include <cstddef>
#include <string>

namespace resume::console {

enum class Outcome {
    Resume,      // line: the first command line that did not get its answer
    Finished,    // the run reached "Fin de fichero": nothing to resume
    AllAnswered, // every line sent got its answer, though the run did not end: nothing to resume
    Mismatch,    // line: the first job line whose echo differs; consoleLine: where
    NotConsole,  // no prompt of trazolin's in it
    ReadError,   // why: of which file, and what
};

struct Result {
    Outcome outcome = Outcome::NotConsole;
    size_t line = 0;        // job line, from 1, numbered as trazolin-check numbers them
    size_t consoleLine = 0; // from 1
    bool sent = false;      // Resume: some of the line went out, and was not all answered
    std::string why;
};

// Follows what trazolin printed, read from logFd from where it stands, through the regular job
// file at jobFd, piece by piece as trazolin reads it. The console may be kept by a redirection,
// by tee, or by script, whose lines end in CR LF and which adds lines of its own.
Result follow(int logFd, int jobFd);

} // namespace resume::console

#endif
