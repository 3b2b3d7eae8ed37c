// SPDX-License-Identifier: MIT
// Reading and writing a descriptor whole, for the companions and the tests: the outcomes of
// read and write that are not faults (a signal, a full non-blocking descriptor) handled once.
#ifndef TRAZOLIN_FDIO_H
#define TRAZOLIN_FDIO_H

#include <cstddef>
#include <string>
#include <sys/types.h>

namespace fdio {

// Reads at most cap bytes from fd into buf, a read interrupted by a signal retried. Returns
// their count, 0 at the end of the input, or -1 with errno set.
ssize_t readSome(int fd, char *buf, size_t cap);

// Writes the n bytes at s to fd, a write interrupted by a signal retried and a full
// non-blocking descriptor waited for. False, errno set (EIO for a write that took nothing),
// when it cannot; how much went out before is then unknown.
bool writeAll(int fd, const char *s, size_t n);
inline bool writeAll(int fd, const std::string &bytes) {
    return writeAll(fd, bytes.data(), bytes.size());
}

} // namespace fdio

#endif
