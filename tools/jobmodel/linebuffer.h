// SPDX-License-Identifier: MIT
// The bytes of a job file as a scan reads them: a read at a time into one buffer, the start of
// a line that a read cut carried to the front for the next. Its size is fixed, so that a file
// of any size and any line length is read in the same memory.
#ifndef TRAZOLIN_JOBMODEL_LINEBUFFER_H
#define TRAZOLIN_JOBMODEL_LINEBUFFER_H

#include "rules.h"

#include <cstddef>
#include <memory>

namespace jobmodel {

// Reads at most cap bytes into buf. Returns their count, 0 at the end of the file, or -1 with
// *error set to why reading failed.
using Source = long (*)(void *context, char *buf, size_t cap, const char **error);

// The most a read asks for.
constexpr size_t READ_SIZE = 1 << 18;

class LineBuffer {
  public:
    // Most carried to the front: the start of a line kept whole.
    static constexpr size_t CARRY_MAX = JOB_LINE_MAX;
    // Zero bytes readable past the end, for a look at the byte after a line's last.
    static constexpr size_t SLACK = 64;

    // Reads source in reads of at most readSize bytes, from 1 to READ_SIZE.
    LineBuffer(Source source, void *context, size_t readSize);

    // The bytes read and not yet taken; SLACK zero bytes follow them.
    const char *begin() const {
        return begin_;
    }
    const char *end() const {
        return end_;
    }
    // The bytes before at are done with.
    void take(const char *at) {
        begin_ = const_cast<char *>(at);
    }
    // Reads on after the bytes not taken, at most CARRY_MAX of them, which move to the front.
    // Returns the count read, 0 at the end of the file, or -1 when reading failed; nothing is
    // read after either.
    long fill();
    // Why reading failed, once fill returned -1.
    const char *error() const {
        return error_;
    }

  private:
    Source source_;
    void *context_;
    size_t readSize_;
    std::unique_ptr<char[]> bytes_;
    char *begin_;
    char *end_;
    bool over_ = false;
    const char *error_ = nullptr;
};

} // namespace jobmodel

#endif
