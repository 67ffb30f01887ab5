#include "platform/runtime/WriteWithoutWaiting.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

ssize_t writeRetrying(int fd, const void* data, size_t size) {
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

ssize_t writeWithoutWaiting(int fd, const void* data, size_t size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  if (S_ISREG(st.st_mode)) return writeRetrying(fd, data, size);
  if (S_ISSOCK(st.st_mode)) {
    ssize_t n;
    do {
      n = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  if (S_ISFIFO(st.st_mode)) {
    // A pipe opened again through /proc is a description of our own, so it
    // can be non-blocking without changing the one we share. No reader left
    // (ENXIO): the bytes could never be read.
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const int own = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (own >= 0) {
      const ssize_t n = writeRetrying(own, data, size);
      const int saved = errno;
      ::close(own);
      errno = saved;
      return n;
    }
    if (errno == ENXIO) {
      errno = EPIPE;
      return -1;
    }
    // No /proc: fall back on asking first, below.
  }
  // A terminal or another device, or a pipe without /proc: write only when
  // the descriptor says it has room now.
  pollfd p{fd, POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return -1;
  if (ready == 0 || (p.revents & POLLOUT) == 0) {
    errno = (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 ? EPIPE : EAGAIN;
    return -1;
  }
  return writeRetrying(fd, data, size);
}
