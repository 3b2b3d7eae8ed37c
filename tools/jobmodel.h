// SPDX-License-Identifier: MIT
// What trazolin does with a job file, line by line: echo and skip, send in pieces, or stop
// the job; and how long the job takes at the program's pace. trazolin-check reports it, and
// the job-file fuzz target holds the program's own line handling to it.
#ifndef TRAZOLIN_JOBMODEL_H
#define TRAZOLIN_JOBMODEL_H

#include "rules.h"

#include <cstddef>
#include <string>
#include <vector>

namespace jobmodel {

// The program's own line rules and pace.
using ::COUNT_TICKS;
using ::JOB_LINE_MAX;
using ::PIECE_MAX;
using ::POLL_TICKS;
using ::SHORT_PIECE_MAX;
using ::TICK_MS;
// The controller's completing reply, END and CR LF, and the line's speed in bytes a second
// (9600 baud, 10 bits a byte).
constexpr size_t REPLY_BYTES = 5;
constexpr long BYTES_PER_SECOND = 960;

// Everything the checker can say. The table of texts is RULES, in jobmodel.cpp.
enum class Rule {
    Nul,
    TooLong,
    ReadError,
    CannotOpen,
    Pieces,
    ShortNotBlank,
    BlankHash,
    CrWithoutLf,
    MixedEnds,
    ByteOrderMark,
    OddBytes,
    NoTerminator,
    EmptyJob,
};

enum class Severity { Warning, Error };

struct RuleInfo {
    Rule rule;
    Severity severity;
    const char *text; // what the diagnostic says, before its details in parentheses
};

// One entry per Rule, in the order of the enum.
extern const RuleInfo RULES[];
const RuleInfo &info(Rule r);

struct Diagnostic {
    size_t line = 0; // from 1; 0 for the file as a whole
    Rule rule = Rule::Nul;
    std::string detail; // may be empty

    // "warning: TEXT (DETAIL)" or "error: TEXT".
    std::string message() const;
};

// One piece the program reads from the file, in the order it reads them.
struct Piece {
    size_t line = 0;   // from 1
    size_t offset = 0; // of its first byte in the file
    size_t length = 0;
    bool sent = false;       // false: echoed and skipped
    bool terminated = false; // ends with LF
};

// Why the job stops before its end.
enum class Stop { None, Nul, TooLong, ReadError };

struct Job {
    std::vector<Piece> pieces;           // up to the stop
    std::vector<Diagnostic> diagnostics; // in line order, for the whole file
    Stop stop = Stop::None;
    size_t stopLine = 0; // from 1, when stop is not None
    // Up to the stop, the stopping line counted in lines only.
    size_t lines = 0;
    size_t commandLines = 0;
    size_t linesSkipped = 0;
    size_t piecesSent = 0;
    size_t bytesSent = 0;
};

// Reads the bytes of a job file the way the program does. readError, when not null, says
// that reading failed right after these bytes, and why: the program stops at the line being
// read there, and nothing after it is known.
Job analyze(const std::string &file, const char *readError = nullptr);

// The tick at which the program ends the job (prints "Fin de fichero", or gives up at the
// stopping line), counting the first tick after the operator's key as 1, when the controller
// takes lineMs for each command besides the wire time at 9600 baud.
long long endTick(const Job &job, long lineMs);

} // namespace jobmodel

#endif
