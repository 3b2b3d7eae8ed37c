// SPDX-License-Identifier: MIT
#include "jobmodel/pace.h"

namespace jobmodel {

Pace::Pace(long lineMs) {
    // The reply is in once the piece, the controller's time and END CR LF are over: lineMs +
    // (length + 5) bytes at 960 bytes a second after the tick of the send, in whole ticks
    // rounded up, kept exact in integers.
    const long long perTick = BYTES_PER_SECOND * TICK_MS;
    for (size_t n = 0; n <= PIECE_MAX; n++) {
        const long long due = BYTES_PER_SECOND * lineMs + 1000LL * (long long)(n + REPLY_BYTES);
        wait_[n] = (due + perTick - 1) / perTick;
    }
}

} // namespace jobmodel
