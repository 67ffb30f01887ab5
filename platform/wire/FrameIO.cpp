#include "platform/wire/FrameIO.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <csignal>
#include <ctime>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

namespace {

// Bodies grow in steps of this size as their bytes arrive.
constexpr size_t kReadStep = 1u << 20;

// Whether the process ignores SIGPIPE, read at the first write that could
// raise it (see WireKind in the header).
bool sigpipeIgnored() {
  static const bool ignored = [] {
    struct sigaction current {};
    // With SA_SIGINFO set the handler is in the other member, so sa_handler would mean nothing.
    return sigaction(SIGPIPE, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
           current.sa_handler == SIG_IGN;
  }();
  return ignored;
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
    // A SIGPIPE that was pending before the write is not the write's own, so the destructor must
    // leave it to be delivered.
    _wasPending = sigismember(&pending, SIGPIPE) == 1;
    _blocked = pthread_sigmask(SIG_BLOCK, &pipeOnly, &_old) == 0;
  }
  ~SigpipeGuard() {
    if (!_blocked) return;
    // The caller reads errno after this destructor has run, and the calls below may change it.
    const int savedErrno = errno;
    if (_raised && !_wasPending) {
      sigset_t pipeOnly;
      sigemptyset(&pipeOnly);
      sigaddset(&pipeOnly, SIGPIPE);
      const timespec zero{0, 0};
      // The signal is taken while still blocked: unblocking first would deliver it. The zero
      // timeout makes this a poll that cannot hang.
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

// Parts per call: the kernel refuses more than IOV_MAX.
constexpr size_t kPartsPerCall = IOV_MAX;

}  // namespace

std::shared_ptr<uint8_t[]> makeFrameBodyBuffer(size_t size) {
  if (size < kLargeFrameBody) return std::make_shared_for_overwrite<uint8_t[]>(size);
  // Whole huge pages, from the C library's allocator (so that a process
  // short of memory fails here as it fails anywhere).
  const size_t rounded = (size + kLargeFrameBody - 1) / kLargeFrameBody * kLargeFrameBody;
  auto* bytes = static_cast<uint8_t*>(std::aligned_alloc(kLargeFrameBody, rounded));
  if (bytes == nullptr) throw std::bad_alloc();
  // Only a hint: without huge pages the buffer works as any other.
  (void)madvise(bytes, rounded, MADV_HUGEPAGE);
  // (Should the count's block not be had, the deleter frees the bytes.)
  return std::shared_ptr<uint8_t[]>(bytes, [](uint8_t* p) { std::free(p); });
}

// The kept buffers: each slot 0 while keeping none, kReleased after a
// release(), else a buffer's address; a kept buffer holds its own capacity
// in its first bytes (nobody else uses them while it is kept). Two slots:
// while a stream of large frames flows, one body is being read, one waits
// to be written and the end of one more is being written, and the buffers
// come back in bursts; with one slot, every second one of a burst would be
// freed and the next body would need fresh memory.
struct FrameBodyBuffers::Shelf {
  static constexpr uintptr_t kReleased = 1;
  std::atomic<uintptr_t> kept[2] = {kReleased, kReleased};

  static void freeKept(uintptr_t value) {
    if (value > kReleased) std::free(reinterpret_cast<void*>(value));
  }
  static size_t capacityOf(uintptr_t value) {
    size_t capacity;
    std::memcpy(&capacity, reinterpret_cast<const void*>(value), sizeof capacity);
    return capacity;
  }
  // A large buffer let go: kept in a free slot unless the pool was
  // released; else freed.
  void letGo(uint8_t* bytes, size_t capacity) {
    std::memcpy(bytes, &capacity, sizeof capacity);
    for (std::atomic<uintptr_t>& slot : kept) {
      uintptr_t none = 0;
      if (slot.compare_exchange_strong(none, reinterpret_cast<uintptr_t>(bytes),
                                       std::memory_order_acq_rel))
        return;
    }
    std::free(bytes);
  }
  ~Shelf() {
    for (std::atomic<uintptr_t>& slot : kept) freeKept(slot.load(std::memory_order_acquire));
  }
};

FrameBodyBuffers::FrameBodyBuffers() : _shelf(std::make_shared<Shelf>()) {}

FrameBodyBuffers::~FrameBodyBuffers() { release(); }

void FrameBodyBuffers::release() {
  for (std::atomic<uintptr_t>& slot : _shelf->kept)
    Shelf::freeKept(slot.exchange(Shelf::kReleased, std::memory_order_acq_rel));
}

bool FrameBodyBuffers::keeping() const {
  return _shelf->kept[0].load(std::memory_order_relaxed) != Shelf::kReleased;
}

std::shared_ptr<uint8_t[]> FrameBodyBuffers::make(size_t size) {
  if (size < kLargeFrameBody) return std::make_shared_for_overwrite<uint8_t[]>(size);
  const size_t rounded = (size + kLargeFrameBody - 1) / kLargeFrameBody * kLargeFrameBody;
  // Both slots are taken (which also opens them again after a release):
  // the first kept buffer that fits is used, another that fits goes back,
  // and one of another size is freed (the stream has changed).
  uintptr_t taken[2];
  for (size_t i = 0; i < 2; ++i) taken[i] = _shelf->kept[i].exchange(0, std::memory_order_acq_rel);
  uint8_t* bytes = nullptr;
  size_t capacity = rounded;
  for (const uintptr_t value : taken) {
    if (value <= Shelf::kReleased) continue;
    const size_t kept = Shelf::capacityOf(value);
    const bool fits = kept >= rounded && kept / 2 <= rounded;
    if (fits && bytes == nullptr) {
      bytes = reinterpret_cast<uint8_t*>(value);
      capacity = kept;
    } else if (fits) {
      _shelf->letGo(reinterpret_cast<uint8_t*>(value), kept);
    } else {
      Shelf::freeKept(value);
    }
  }
  if (bytes == nullptr) {
    // As makeFrameBodyBuffer makes them, with a deleter that keeps them.
    bytes = static_cast<uint8_t*>(std::aligned_alloc(kLargeFrameBody, capacity));
    if (bytes == nullptr) throw std::bad_alloc();
    (void)madvise(bytes, capacity, MADV_HUGEPAGE);
  }
  // (Should the count's block not be had, the deleter takes the bytes.)
  return std::shared_ptr<uint8_t[]>(
      bytes, [shelf = _shelf, capacity](uint8_t* p) { shelf->letGo(p, capacity); });
}

FullRead readFully(int fd, uint8_t* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = read(fd, buffer + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {FullRead::End::Error, done};
    }
    if (n == 0) return {FullRead::End::Stream, done};
    done += static_cast<size_t>(n);
  }
  return {FullRead::End::Complete, done};
}

WireKind wireKindOf(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) ? WireKind::Socket : WireKind::Stream;
}

size_t writeVectorNow(int fd, const iovec* parts, size_t count) {
  if (fd < 0 || count == 0 || !sigpipeIgnored()) return 0;
  const size_t thisCall = std::min(count, kPartsPerCall);
  for (;;) {
    const ssize_t n = writev(fd, parts, static_cast<int>(thisCall));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return 0;
  }
}

int openWithoutWaiting(int fd) {
  struct stat held {};
  if (fd < 0 || fstat(fd, &held) != 0 || !S_ISFIFO(held.st_mode)) return -1;
  char path[48];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  const int opened = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (opened < 0) return -1;
  // The name must lead to the very pipe that `fd` holds.
  struct stat now {};
  if (fstat(opened, &now) != 0 || now.st_dev != held.st_dev || now.st_ino != held.st_ino) {
    close(opened);
    return -1;
  }
  return opened;
}

bool writeVectorFully(int fd, WireKind kind, iovec* parts, size_t count) {
  // Leading empty parts go first, so a call with nothing to write succeeds without a system call
  // or a guard.
  while (count > 0 && parts->iov_len == 0) {
    ++parts;
    --count;
  }
  if (count == 0) return true;
  const bool socket = kind == WireKind::Socket;
  // Declared outside the loop, so one guard covers all the calls and is undone on every return.
  std::optional<SigpipeGuard> guard;
  if (!socket && !sigpipeIgnored()) guard.emplace();
  while (count > 0) {
    const size_t thisCall = std::min(count, kPartsPerCall);
    ssize_t n;
    if (socket) {
      msghdr msg{};
      msg.msg_iov = parts;
      msg.msg_iovlen = thisCall;
      n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    } else {
      n = writev(fd, parts, static_cast<int>(thisCall));
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE && guard) guard->noteEpipe();
      return false;
    }
    // Past the parts written whole, and past empty ones, into the part cut.
    auto left = static_cast<size_t>(n);
    // With parts of 4 and 10 bytes and 6 written, the first is used up, leaving 2; the second then
    // starts 2 bytes further on with 8 to go.
    while (count > 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      parts->iov_len = 0;  // written whole: the caller can tell after a failure
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<uint8_t*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
  return true;
}

bool writeFully(int fd, WireKind kind, const uint8_t* bytes, size_t length) {
  iovec part{const_cast<uint8_t*>(bytes), length};
  return writeVectorFully(fd, kind, &part, 1);
}

bool writeFully(int fd, const uint8_t* bytes, size_t length) {
  if (length == 0) return true;
  return writeFully(fd, wireKindOf(fd), bytes, length);
}

FrameRead readFrame(int fd, std::vector<uint8_t>& body, uint32_t maxBody) {
  body.clear();
  uint8_t header[4];
  const FullRead head = readFully(fd, header, sizeof header);
  if (head.end == FullRead::End::Error) return FrameRead::Error;
  if (head.end == FullRead::End::Stream)
    return head.bytes == 0 ? FrameRead::End : FrameRead::Truncated;
  const uint32_t length = getFrameLength(header);
  if (length > maxBody) return FrameRead::Oversize;
  size_t filled = 0;
  while (filled < length) {
    const size_t step = std::min<size_t>(length - filled, kReadStep);
    body.resize(filled + step);
    const FullRead got = readFully(fd, body.data() + filled, step);
    filled += got.bytes;
    if (got.end != FullRead::End::Complete) {
      body.resize(filled);
      return got.end == FullRead::End::Error ? FrameRead::Error : FrameRead::Truncated;
    }
  }
  return FrameRead::Frame;
}

bool writeFrame(int fd, WireKind kind, std::span<const uint8_t> body) {
  if (body.size() > kMaxFrameBody) {
    errno = EMSGSIZE;
    return false;
  }
  uint8_t header[4];
  putFrameLength(header, static_cast<uint32_t>(body.size()));
  iovec parts[2] = {{header, sizeof header}, {const_cast<uint8_t*>(body.data()), body.size()}};
  return writeVectorFully(fd, kind, parts, 2);
}

bool writeFrame(int fd, std::span<const uint8_t> body) {
  // Checked before the fstat as well, so that the lookup cannot replace EMSGSIZE with an errno of
  // its own.
  if (body.size() > kMaxFrameBody) {
    errno = EMSGSIZE;
    return false;
  }
  return writeFrame(fd, wireKindOf(fd), body);
}
