// SPDX-License-Identifier: MIT
#include "jobfile.h"
#include "fdio.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace jobfile {

// Opens a job file, tells from its stat whether it is a pipe or socket, and reads it through
// fdio::readSome, with a pointer to the descriptor as the context.
int open(const char *path, struct stat &st) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    // st is looked at only once fstat has filled it.
    const bool statted = fstat(fd, &st) == 0;
    if (!statted || S_ISDIR(st.st_mode)) {
        // Saved before close, which may overwrite errno; for a directory both calls succeeded, so
        // EISDIR is supplied.
        const int e = statted ? EISDIR : errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

bool streamed(const struct stat &st) {
    return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

long read(void *context, char *buf, size_t cap, const char **error) {
    const ssize_t n = fdio::readSome(*static_cast<int *>(context), buf, cap);
    if (n < 0) {
        *error = strerror(errno);
    }
    return (long)n;
}

} // namespace jobfile
