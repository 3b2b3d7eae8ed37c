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
    // Where the source starts when not at the file's start: at the start of a line, fromLine
    // lines and fromOffset bytes into the file, the job not stopped before it. The pieces and
    // counts are then those of the lines from there; what is said of the file as a whole is
    // not.
    size_t fromLine = 0;
    size_t fromOffset = 0;
};

// Reads at most cap bytes into buf. Returns their count, 0 at the end of the file, or -1 with
// *error set to why reading failed.
using Source = long (*)(void *context, char *buf, size_t cap, const char **error);

// Reads a job file from source in blocks of options.blockSize the way the program does, and
// hands out its pieces and diagnostics. A failed read stops the job at the line being read.
Job scan(Source source, void *context, Events &events, const Options &options = Options());

// Reads at most cap bytes at offset into buf. Returns their count, 0 at the end of the file,
// or -1 with *error set to why reading failed.
using SourceAt = long (*)(void *context, char *buf, size_t cap, size_t offset, const char **error);

// What one thread does with the blocks it takes, in a scan of a regular file in blocks
// (inBlocks): it scans the lines that start in a block while other threads scan theirs, and
// finishes the block in its turn, once the blocks before are finished.
struct BlockWork {
    virtual ~BlockWork() = default;
    // Scans the lines that start in a block, read from source: options.fromLine and
    // fromOffset say where they start, and source ends with the last of them.
    virtual void scan(Source source, void *context, const Options &options) = 0;
    // The block's turn has come: called once a block, from awaitTurn or after scan.
    virtual void turnBegins() {}
    // The block is finished, in its turn.
    virtual void blockDone() {}

  protected:
    // Waits, from scan, for the block's turn; returns at once when it has come.
    void awaitTurn();
    bool hasTurn() const {
        return turn_;
    }

  private:
    friend struct Blocks;
    struct Blocks *blocks_ = nullptr;
    size_t index_ = 0; // the block being worked on
    bool turn_ = false;
};

// Hands the lines of a regular file of size bytes, in blocks of blockSize, to the works of
// threads threads: works[0] is done in the calling thread, a thread that cannot be had leaves
// its blocks to the others, and with no threads nothing is done. Each block is finished in
// file order. options are passed on to scan, with the start of each block's lines.
void inBlocks(SourceAt source, void *context, size_t size, size_t blockSize, const Options &options,
              BlockWork *const *works, size_t threads);

// What scan says of a regular file of size bytes read at offsets, in the same order, found
// by threads threads at once, in blocks of options.blockSize: the pieces are not handed out.
Job scanInParallel(SourceAt source, void *context, size_t size, Events &events,
                   const Options &options, size_t threads);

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
