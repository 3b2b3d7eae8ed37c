// SPDX-License-Identifier: MIT
// The program's pace, piece by piece: the tick at which it reads the next piece of a job,
// counting the first tick after the operator's key as 1, when the controller takes lineMs for
// each command besides the wire time at 9600 baud.
#ifndef TRAZOLIN_JOBMODEL_PACE_H
#define TRAZOLIN_JOBMODEL_PACE_H

#include "rules.h"

#include <cstddef>

namespace jobmodel {

// The controller's completing reply, END and CR LF, and the line's speed in bytes a second
// (9600 baud, 10 bits a byte).
constexpr size_t REPLY_BYTES = 5;
constexpr long BYTES_PER_SECOND = 960;

class Pace {
  public:
    explicit Pace(long lineMs);

    // The tick as 1 + polls * POLL_TICKS + extra: a send moves it to a poll tick, a skip adds
    // one. A scan keeps a copy while it counts a run of lines, and sets it back after.
    struct Clock {
        unsigned long long polls = 0, extra = 0;
    };

    // A piece of length at most PIECE_MAX: a skipped one costs its tick; the program sees the
    // reply to a sent one at the first poll tick (1, 12, 23, ...) at or after its wait.
    void piece(size_t length, bool sent) {
        advance(clock_, length, sent);
    }
    // The same on a copy of the clock.
    void advance(Clock &c, size_t length, bool sent) const {
        // Without a branch, as comments come at random among the commands.
        const unsigned long long polls =
            (c.extra + (unsigned long long)wait_[length] + POLL_TICKS - 1) / POLL_TICKS;
        const unsigned long long all = 0 - (unsigned long long)sent; // ~0 for a send
        c.polls += polls & all;
        c.extra = (c.extra + 1) & ~all;
    }
    Clock clock() const {
        return clock_;
    }
    void set(const Clock &c) {
        clock_ = c;
    }
    // The tick at which the program reads the next piece.
    long long tick() const {
        return (long long)(1 + clock_.polls * POLL_TICKS + clock_.extra);
    }
    // Whole ticks from the send of a piece of length to its reply being in.
    long long waitTicks(size_t length) const {
        return wait_[length];
    }

  private:
    long long wait_[PIECE_MAX + 1];
    Clock clock_;
};

} // namespace jobmodel

#endif
