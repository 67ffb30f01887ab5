// One write that never makes the caller wait, whatever the descriptor's own
// blocking mode: for lines written on the way out of the process, which must
// not hold its end when the reader of standard output or standard error has
// stopped reading. The descriptor's file status flags are left as they are
// (they are shared with every other process that holds the same file).
// Thread: any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Writes what `fd` takes of `data` at once and answers how many bytes that
// was, or -1 with errno (EAGAIN when it could take nothing without waiting).
// A pipe or FIFO takes a write of up to PIPE_BUF bytes whole or not at all;
// a regular file takes everything.
ssize_t writeWithoutWaiting(int fd, const void* data, size_t size);
