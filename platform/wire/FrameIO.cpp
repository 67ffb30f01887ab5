#include "platform/wire/FrameIO.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

namespace {

// Bodies grow in steps of this size as their bytes arrive.
constexpr size_t kReadStep = 1u << 20;

bool isSocket(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// A write to a pipe whose reader is gone raises SIGPIPE on the writing
// thread. Block it for the write and swallow the one it raised, so that the
// caller sees EPIPE and the process lives, whatever its signal settings.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    _wasPending = sigismember(&pending, SIGPIPE) == 1;
    _blocked = pthread_sigmask(SIG_BLOCK, &pipeOnly, &_old) == 0;
  }
  ~SigpipeGuard() {
    if (!_blocked) return;
    const int savedErrno = errno;
    if (_raised && !_wasPending) {
      sigset_t pipeOnly;
      sigemptyset(&pipeOnly);
      sigaddset(&pipeOnly, SIGPIPE);
      const timespec zero{0, 0};
      while (sigtimedwait(&pipeOnly, nullptr, &zero) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &_old, nullptr);
    errno = savedErrno;
  }
  void noteEpipe() { _raised = true; }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t _old{};
  bool _blocked = false;
  bool _wasPending = false;
  bool _raised = false;
};

// Writes the iovecs completely; the vector is consumed.
bool writeAll(int fd, iovec* iov, int count) {
  const bool socket = isSocket(fd);
  SigpipeGuard guard;
  while (count > 0) {
    ssize_t n;
    if (socket) {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(count);
      n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    } else {
      n = writev(fd, iov, count);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE && !socket) guard.noteEpipe();
      return false;
    }
    auto left = static_cast<size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

}  // namespace

size_t readFully(int fd, uint8_t* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = read(fd, buffer + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done;
    }
    if (n == 0) {
      errno = 0;
      return done;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

bool writeFully(int fd, const uint8_t* bytes, size_t length) {
  iovec iov{const_cast<uint8_t*>(bytes), length};
  return writeAll(fd, &iov, length == 0 ? 0 : 1);
}

FrameRead readFrame(int fd, std::vector<uint8_t>& body, uint32_t maxBody) {
  body.clear();
  uint8_t header[4];
  const size_t got = readFully(fd, header, sizeof header);
  if (got < sizeof header) {
    if (errno != 0) return FrameRead::Error;
    return got == 0 ? FrameRead::End : FrameRead::Truncated;
  }
  const uint32_t length = getFrameLength(header);
  if (length > maxBody) return FrameRead::Oversize;
  size_t filled = 0;
  while (filled < length) {
    const size_t step = std::min<size_t>(length - filled, kReadStep);
    body.resize(filled + step);
    const size_t n = readFully(fd, body.data() + filled, step);
    filled += n;
    if (n < step) {
      body.resize(filled);
      return errno != 0 ? FrameRead::Error : FrameRead::Truncated;
    }
  }
  return FrameRead::Frame;
}

bool writeFrame(int fd, std::span<const uint8_t> body) {
  if (body.size() > kMaxFrameBody) {
    errno = EMSGSIZE;
    return false;
  }
  uint8_t header[4];
  putFrameLength(header, static_cast<uint32_t>(body.size()));
  iovec iov[2] = {{header, sizeof header}, {const_cast<uint8_t*>(body.data()), body.size()}};
  return writeAll(fd, iov, body.empty() ? 1 : 2);
}
