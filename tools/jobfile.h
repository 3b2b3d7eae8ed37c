// SPDX-License-Identifier: MIT
// Opening and reading a job file as trazolin does, for the companions that read one.
#ifndef TRAZOLIN_JOBFILE_H
#define TRAZOLIN_JOBFILE_H

#include <cstddef>
#include <sys/stat.h>

namespace jobfile {

// Opens path read-only, as trazolin opens a job: a directory cannot be opened. Returns the
// descriptor with st describing it, or -1 with errno set (EISDIR for a directory) and nothing
// left open.
int open(const char *path, struct stat &st);

// A pipe, FIFO or socket, whose writer may die in the middle of a line: trazolin sends no last
// line without a line end from one.
bool streamed(const struct stat &st);

// Reads at most cap bytes from the descriptor at *context into buf, a read interrupted by a
// signal retried. Returns their count, 0 at the end of the file, or -1 with *error set to why
// reading failed; the form of jobmodel::Source.
long read(void *context, char *buf, size_t cap, const char **error);

} // namespace jobfile

#endif
