// SPDX-License-Identifier: MIT
#include "fdio.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace fdio {

// Wraps read and write in loops that retry after a signal; readSome returns after one read that
// gets through, while writeAll goes on until all n bytes are out or an error stops it.
ssize_t readSome(int fd, char *buf, size_t cap) {
    for (;;) {
        const ssize_t n = read(fd, buf, cap);
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

bool writeAll(int fd, const char *s, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, s, n);
        if (w > 0) {
            s += w;
            n -= (size_t)w;
        } else if (w == 0) {
            // write sets no errno when it returns 0.
            errno = EIO;
            return false;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            struct pollfd p = {fd, POLLOUT, 0};
            if (poll(&p, 1, -1) < 0 && errno != EINTR) {
                return false;
            }
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

} // namespace fdio
