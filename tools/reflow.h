// SPDX-License-Identifier: MIT
// Rewrites the lines of a job file that trazolin would cut into pieces or refuse, so that
// every command goes out whole. The job streams through in small memory: a long line is read
// and written a command at a time. trazolin-fmt is its command line, and editcheck proves
// its result with a reader of its own before anything is written.
#ifndef TRAZOLIN_REFLOW_H
#define TRAZOLIN_REFLOW_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace reflow {

enum class Format { Unknown, Hpgl, Gcode };

// "HP-GL", "G-code" or "unknown".
const char *formatName(Format f);

// G-code lines longer than this are not read: no CAM program writes them.
constexpr size_t GCODE_LINE_MAX = 1 << 20;

struct Options {
    Format format = Format::Unknown; // Unknown: only the lines that need no rewriting pass
    bool lf = false;                 // CR LF line ends become LF, but inside a label or string
    bool stripComments = false;      // G-code: every comment moves, not only on long lines
    bool dropTapeMarks = false;      // lines that hold a '%' alone go
};

struct Fault {
    size_t line = 0;   // from 1
    size_t column = 0; // from 1; 0 for the line as a whole
    std::string text;
};

// Where the formatter's bytes and findings go.
struct Output {
    virtual ~Output() = default;
    virtual void write(const char *s, size_t n) = 0;
    // One for each line that cannot be made to fit, in file order.
    virtual void fault(const Fault &f) = 0;
    // The line end of the line that runs on past offset, the file's bytes up to it read:
    // 2 for CR LF, 1 for LF, 0 for none (the file ends first). last is the byte before
    // offset. A long line's own lines take its line end.
    virtual int lineEnd(uint64_t offset, char last) = 0;
};

struct Stats {
    size_t linesIn = 0, linesOut = 0, rewritten = 0, split = 0, moved = 0, removed = 0;
    size_t faults = 0;
    size_t needFormat = 0; // lines to rewrite in a format not known
};

struct State;

// Feeds a job file through in any chunks; the result goes to out as it is known.
struct Formatter {
    Formatter(const Options &options, Output &out);
    ~Formatter();
    Formatter(const Formatter &) = delete;
    Formatter &operator=(const Formatter &) = delete;
    void feed(const char *s, size_t n);
    // The end of the file.
    void finish();
    const Stats &stats() const;

  private:
    std::unique_ptr<State> state_;
};

// Tells the format from a whole file with both readers: HP-GL when every line sent is
// HP-GL to its reader and some holds a command, G-code when every line sent is made of
// G-code words and comments and some holds a word. Both or neither: Unknown.
struct Detector {
    Detector();
    ~Detector();
    Detector(const Detector &) = delete;
    Detector &operator=(const Detector &) = delete;
    void feed(const char *s, size_t n);
    // The format, and for Unknown, in why, what each reader said.
    Format finish(std::string &why);

  private:
    std::unique_ptr<State> state_;
};

} // namespace reflow

#endif
