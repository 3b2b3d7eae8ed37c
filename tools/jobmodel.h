// SPDX-License-Identifier: MIT
// What trazolin does with a job file, line by line: echo and skip, send in pieces, or stop
// the job; and how long the job takes at the program's pace. trazolin-check reports it, and
// the job-file fuzz target holds the program's own line handling to it. The file is read as
// a stream of blocks, and every piece and finding is handed out in file order as it is known,
// so that a file of any size is checked in the same small memory.
#ifndef TRAZOLIN_JOBMODEL_H
#define TRAZOLIN_JOBMODEL_H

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
// The controller's completing reply, END and CR LF, and the line's speed in bytes a second
// (9600 baud, 10 bits a byte).
constexpr size_t REPLY_BYTES = 5;
constexpr long BYTES_PER_SECOND = 960;

// The file is read in blocks of this size; lines run across them.
constexpr size_t BLOCK_SIZE = 1 << 18;
// Lines shown per rule and file; the others are summed up in one line at the end.
constexpr size_t SHOWN_PER_RULE = 5;

// Everything the checker can say. The table of texts is RULES, in jobmodel.cpp.
enum class Rule {
    Nul,
    TooLong,
    ReadError,
    NoLineEndFromPipe,
    CannotOpen,
    Pieces,
    CutInWord,
    CutInComment,
    ShortNotBlank,
    ShortLastLine,
    BlankHash,
    HashParameter,
    CrWithoutLf,
    MixedEnds,
    CrMakesCommand,
    CrLfThroughout,
    ByteOrderMark,
    OddBytes,
    NoTerminator,
    EmptyJob,
};
constexpr size_t RULE_COUNT = static_cast<size_t>(Rule::EmptyJob) + 1;

// A note explains or adds to what is said and leaves the exit status alone.
enum class Severity { Note, Warning, Error };

struct RuleInfo {
    Rule rule;
    Severity severity;
    const char *text; // what the diagnostic says, before its details in parentheses
};

// One entry per Rule, in the order of the enum.
extern const RuleInfo RULES[RULE_COUNT];
const RuleInfo &info(Rule r);

struct Diagnostic {
    size_t line = 0; // from 1; 0 for the file as a whole
    Rule rule = Rule::Nul;
    std::string detail; // may be empty

    // "warning: TEXT (DETAIL)", "error: TEXT" or "note: TEXT (DETAIL)".
    std::string message() const;
};

// Bytes that can be read past a piece's end, for a copy in whole vector loads.
constexpr size_t READABLE_PAST = 16;

// One piece the program reads from the file, in the order it reads them.
struct Piece {
    size_t line = 0;   // from 1
    size_t offset = 0; // of its first byte in the file
    size_t length = 0;
    bool sent = false;       // false: echoed and skipped
    bool terminated = false; // ends with LF
    // Its length bytes, valid during the call only, and READABLE_PAST bytes after them that
    // can be read but are not part of it.
    const char *bytes = nullptr;
};

// Why the job stops before its end.
enum class Stop { None, Nul, TooLong, ReadError };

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
};

// What a scan hands out, in file order. The defaults ignore it.
struct Events {
    virtual ~Events() = default;
    virtual void piece(const Piece &) {}
    virtual void diagnostic(const Diagnostic &) {}
};

// The widest vector instructions a scan may use, where the machine has them. Each gives the
// same results; tests set less to hold them to that.
enum class Vectors { Sse2, Avx2, Avx512 };

struct Options {
    long lineMs = 0;  // the controller's time per command, for the estimate
    bool all = false; // every diagnostic, none summed up
    // Not a pipe, FIFO or socket, where the program does not send a last line without a line
    // end: it may be half of what a dying writer meant.
    bool regular = true;
    size_t blockSize = BLOCK_SIZE;
    bool pieces = true; // hand out the pieces; the scan counts them either way
    // Read the next block in a thread of its own while the last one is scanned; the source
    // is then called from that thread. What the events or the source throw reaches the
    // caller as without it, once a read in progress has returned.
    bool readAhead = false;
    Vectors vectors = Vectors::Avx512;
};

// Reads at most cap bytes into buf. Returns their count, 0 at the end of the file, or -1 with
// *error set to why reading failed.
using Source = long (*)(void *context, char *buf, size_t cap, const char **error);

// Reads a job file from source in blocks of options.blockSize the way the program does, and
// hands out its pieces and diagnostics. A failed read stops the job at the line being read.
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

// The program's pace, piece by piece: the tick at which it reads the next piece, counting the
// first tick after the operator's key as 1, when the controller takes lineMs for each command
// besides the wire time at 9600 baud.
struct Pace {
    explicit Pace(long lineMs);
    // A piece of length at most PIECE_MAX: a skipped one costs its tick; the program sees the
    // reply to a sent one at the first poll tick (1, 12, 23, ...) at or after its wait.
    void piece(size_t length, bool sent) {
        tick = sent ? answered(tick, length) : tick + 1;
    }
    // The tick at which the program reads on after sending a piece of length at tick at.
    long long answered(long long at, size_t length) const {
        // Ticks count up from 1: unsigned, the rounding is a multiplication.
        const unsigned long long in = (unsigned long long)(at + wait_[length]);
        return (long long)(1 + (in - 1 + POLL_TICKS - 1) / POLL_TICKS * POLL_TICKS);
    }
    // Whole ticks from the send of a piece of length to its reply being in.
    long long waitTicks(size_t length) const {
        return wait_[length];
    }
    long long tick = 1;

  private:
    long long wait_[PIECE_MAX + 1]; // whole ticks from a send to its reply being in
};

} // namespace jobmodel

#endif
