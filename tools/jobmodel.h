// SPDX-License-Identifier: MIT
// What trazolin does with a job file, line by line: echo and skip, send in pieces, or stop
// the job; and how long the job takes at the program's pace. trazolin-check reports it, and
// the job-file fuzz target holds the program's own line handling to it. The file is read from
// start to end in one pass, and every piece and finding is handed out in file order as it is
// known, so that a file of any size is checked in the same small memory.
//
// The parts: jobmodel/linebuffer.h reads, jobmodel/linerules.h says what a line breaks,
// jobmodel/limiter.h keeps the report short, jobmodel/pace.h keeps the time, and
// jobmodel/scan.cpp ties them together.
#ifndef TRAZOLIN_JOBMODEL_H
#define TRAZOLIN_JOBMODEL_H

#include "jobmodel/limiter.h"
#include "jobmodel/linebuffer.h"
#include "jobmodel/linerules.h"
#include "jobmodel/pace.h"
#include "rules.h"

#include <cstddef>
#include <string>

namespace jobmodel {

// The program's own line rules and pace.
using ::COUNT_TICKS;
using ::JOB_LINE_MAX;
using ::PIECE_MAX;
using ::POLL_TICKS;
using ::SHORT_PIECE_MAX;
using ::TICK_MS;

// One piece the program reads from the file, in the order it reads them.
struct Piece {
    size_t line = 0;   // from 1
    size_t offset = 0; // of its first byte in the file
    size_t length = 0;
    bool sent = false;           // false: echoed and skipped
    bool terminated = false;     // ends with LF
    const char *bytes = nullptr; // its length bytes, valid during the call only
};

// Why the job stops before its end: a NUL, a command line too long, a failed read, or a last
// line without a line end from a pipe or socket, which may be half of what a dying writer
// meant.
enum class Stop { None, Nul, TooLong, ReadError, NoLineEnd };

struct Job {
    Stop stop = Stop::None;
    size_t stopLine = 0; // from 1, when stop is not None
    // Up to the stop, the stopping line counted in lines only.
    size_t lines = 0;
    size_t commandLines = 0;
    size_t linesSkipped = 0;
    size_t piecesSent = 0;
    size_t bytesSent = 0;
    // In the whole file: command lines sent in several pieces or too long to be sent, which
    // trazolin-fmt rewrites.
    size_t linesToRewrite = 0;
    size_t findings = 0;   // warnings and errors, shown or summed up; notes not counted
    long long endTick = 0; // as Pace gives it, at the controller time of the options

    bool operator==(const Job &o) const {
        return stop == o.stop && stopLine == o.stopLine && lines == o.lines &&
               commandLines == o.commandLines && linesSkipped == o.linesSkipped &&
               piecesSent == o.piecesSent && bytesSent == o.bytesSent &&
               linesToRewrite == o.linesToRewrite && findings == o.findings && endTick == o.endTick;
    }
    bool operator!=(const Job &o) const {
        return !(*this == o);
    }
};

// What a scan hands out, in file order. The defaults ignore it.
struct Events {
    virtual ~Events() = default;
    virtual void piece(const Piece &) {}
    virtual void diagnostic(const Diagnostic &) {}
};

struct Options {
    long lineMs = 0;  // the controller's time per command, for the estimate
    bool all = false; // every diagnostic, none summed up
    // A pipe, FIFO or socket, where the program does not send a last line without a line
    // end: it may be half of what a dying writer meant.
    bool streamed = false;
    bool pieces = true;          // hand out the pieces; the scan counts them either way
    size_t readSize = READ_SIZE; // the most read at a time, from 1
};

// Reads a job file from source the way the program does, and hands out its pieces and
// diagnostics. A failed read stops the job at the line being read.
Job scan(Source source, void *context, Events &events, const Options &options = Options());

// The same for the bytes of a file in memory; readError, when not null, says that reading
// failed right after them, and why.
Job analyze(const std::string &file, Events &events, const Options &options = Options(),
            const char *readError = nullptr);
Job analyze(const std::string &file, const Options &options = Options(),
            const char *readError = nullptr);

// The tick at which the program ends the job in file (prints "Fin de fichero", or gives up at
// the stopping line), as Pace counts it.
long long endTick(const std::string &file, long lineMs);

} // namespace jobmodel

#endif
