#include "platform/processlink/ProcessLinkReader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/plist/BinaryPlist.h"
#include "platform/processlink/ParentLifeline.h"
#include "platform/processlink/ProcessLinkDiagnostics.h"
#include "platform/wire/FrameIO.h"

// ---- The hold ----

ProcessLinkReadHold::ProcessLinkReadHold() : _wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (_wake < 0) {
    processLinkDiagnoseWithoutWaiting(
        "cannot make the wake-up descriptor of the reader: %s; reading is never held",
        strerror(errno));
  }
}

void ProcessLinkReadHold::set(bool hold) {
  if (hold) {
    _held.store(true);
    return;
  }
  // Only letting go of a hold wakes the reader.
  if (_held.exchange(false) && _wake >= 0) {
    const uint64_t one = 1;
    while (write(_wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

void ProcessLinkReadHold::endLink() {
  _ended.store(true);
  if (_wake >= 0) {
    const uint64_t one = 1;
    while (write(_wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

ProcessLinkReadHold::Wait ProcessLinkReadHold::waitWhileHeld(int fd, int patienceMs) {
  for (;;) {
    if (_ended.load()) return Wait::Ended;
    const bool held = _wake >= 0 && _held.load();
    const int lifeline = _lifeline.load();
    if (_wake < 0 && lifeline < 0) return Wait::Go;
    // The wake-up descriptor is watched also while not held: the link's
    // end from the write side (endLink) must reach a reader that waits
    // for the parent's next bytes.
    const short readEvents = held ? 0 : POLLIN;
    pollfd watched[3] = {{fd, readEvents, 0}, {_wake, POLLIN, 0}, {lifeline, 0, 0}};
    const int ready = poll(watched, 3, patienceMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Wait::Go;  // the read reports what is wrong
    }
    if (ready == 0) return Wait::TimedOut;
    const short r = watched[0].revents;
    if (held && (r & POLLHUP)) return Wait::HungUp;
    if (r & (POLLERR | POLLNVAL)) return Wait::Go;
    // Not held, a pipe with bytes or at its end is read: the end of the
    // stream, seen by the read, ends the link as it always does.
    const bool readable = !held && (r & (POLLIN | POLLHUP)) != 0;
    if (lifeline >= 0 && lifelineHungUp(watched[2].revents)) {
      // The parent is gone: what the pipe holds now is its last word, read
      // past a hold, as at the end of R itself.
      pollfd now{fd, POLLIN, 0};
      const bool holdsMore =
          readable || (poll(&now, 1, 0) == 1 && (now.revents & (POLLIN | POLLHUP)) != 0);
      return holdsMore ? Wait::Go : Wait::LifelineHungUp;
    }
    if (watched[2].revents & POLLNVAL) _lifeline.store(-1);  // not ours to watch any more
    if (readable) return Wait::Go;
    if (watched[1].revents & POLLIN) {
      uint64_t count;
      while (read(_wake, &count, sizeof count) < 0 && errno == EINTR) {
      }
    }
  }
}

// ---- The reader ----

namespace {

// The bytes read and not yet cut: [_start, _end) of a buffer of _capacity.
//
// Frames cut from the buffer may be kept by whoever shares owner(): once
// owner() has been handed out, the buffer's bytes before _start are never
// written again; a buffer that must move its bytes to make room moves them
// into a new one instead. (Whether the others still hold it is not asked:
// the count of a shared pointer is read without ordering, so an answer of
// "nobody" would not make their last reads happen before our writes.)
class ReadBuffer {
 public:
  explicit ReadBuffer(size_t block) : _block(block) { _allocate(block); }

  const std::shared_ptr<const void>& owner() {
    _handed = true;
    return _owner;
  }
  uint8_t* data() { return _bytes + _start; }
  size_t size() const { return _end - _start; }
  size_t capacity() const { return _capacity; }
  void consume(size_t n) { _start += n; }

  // Makes room for a read that goes on with a frame of which `needed` bytes
  // in all are known to be wanted (4 while its length is unread). A frame
  // larger than a block never comes here (it is read into a buffer of its
  // own), so the buffer grows past one block only for a length field that a
  // block smaller than 4 bytes cannot hold, and shrinks back after it.
  void prepare(size_t needed) {
    if (_start == _end && _start > 0) {
      // Everything was cut: the next read starts at the front, of a new
      // buffer when cut frames may still hold this one.
      if (_handed) _allocate(std::min(_capacity, _block));
      _start = _end = 0;
    }
    if (_capacity > _block && needed <= _block) {
      _reallocate(_block);
    } else if (_start > 0 &&
               (_capacity - _end < needed - size() || _capacity - _end < _block / 4)) {
      if (_handed) {
        _reallocate(_capacity);  // cut frames may still be held: they keep the old buffer
      } else {
        std::memmove(_bytes, data(), size());
        _end -= _start;
        _start = 0;
      }
    }
    if (_end == _capacity) _reallocate(std::min(needed, std::max<size_t>(_capacity * 2, 4)));
  }

  // One read into the free room; what read() answers.
  ssize_t readFrom(int fd) {
    for (;;) {
      const ssize_t n = read(fd, _bytes + _end, _capacity - _end);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) _end += static_cast<size_t>(n);
      return n;
    }
  }

 private:
  void _allocate(size_t capacity) {
    std::shared_ptr<uint8_t[]> bytes = std::make_shared_for_overwrite<uint8_t[]>(capacity);
    _bytes = bytes.get();
    _owner = std::move(bytes);
    _capacity = capacity;
    _handed = false;
  }
  void _reallocate(size_t capacity) {
    const std::shared_ptr<const void> old = std::move(_owner);
    const uint8_t* from = _bytes + _start;
    const size_t kept = size();
    _allocate(capacity);
    std::memcpy(_bytes, from, kept);
    _start = 0;
    _end = kept;
  }

  const size_t _block;
  std::shared_ptr<const void> _owner;  // owns _bytes
  bool _handed = false;                // owner() was handed out since _bytes was made
  uint8_t* _bytes = nullptr;
  size_t _capacity = 0;
  size_t _start = 0;
  size_t _end = 0;
};

// The bytes of the whole frames at the start of `bytes` (none past a length
// above the frame limit).
size_t wholeFrameBytes(const uint8_t* bytes, size_t size) {
  size_t at = 0;
  while (size - at >= 4) {
    const uint32_t length = getFrameLength(bytes + at);
    if (length > kMaxFrameBody || size - at - 4 < length) break;
    at += 4 + size_t{length};
  }
  return at;
}

// A read's whole frames that fill less than this share of the buffer are
// copied into a block of their own size before they are handed on: a frame
// kept by the host keeps its block alive, and one small message per read
// would otherwise hold a whole read buffer each (256 KiB for 100 bytes).
// Above it, the buffer is at most a third larger than what it carries.
constexpr size_t kCompactBelowQuarters = 3;

}  // namespace

int processLinkReadFrames(int fd, TQProcessLinkBatchCallback batch, void* context,
                          ProcessLinkReadHold* hold, size_t block) {
  TQProcessLinkChildOptions options;
  options.batch = batch;
  options.context = context;
  return processLinkReadFrames(fd, options, hold, block);
}

int processLinkReadFrames(int fd, const TQProcessLinkChildOptions& options,
                          ProcessLinkReadHold* hold, size_t block) {
  ReadBuffer buffer(block);
  FrameBodyBuffers bodies;  // the buffers of frames larger than a block
  std::vector<Plist> messages;
  unsigned long long frameNumber = 0;
  bool framesHanded = false;
  bool hungUp = false;  // the writer closed its end while held: read on to the end
  size_t skip = 0;      // bytes still to drop of a frame that could not be held
  // The whole frames of this read, when copied out of the buffer (see
  // kCompactBelowQuarters): their block, and where the cut began.
  std::shared_ptr<const void> compactOwner;
  const uint8_t* compact = nullptr;
  const uint8_t* cutFrom = nullptr;
  // Hands one body on, to the frame callback (which checks it) or into the
  // block's batch decoded; false when it holds no dictionary. `own`, when
  // given, is the buffer of a large body read on its own.
  const auto take = [&](std::span<const uint8_t> body,
                        const std::shared_ptr<const void>* own = nullptr) {
    if (options.frame != nullptr) {
      if (own == nullptr && compact != nullptr)
        body = std::span<const uint8_t>(compact + (body.data() - cutFrom), body.size());
      const std::shared_ptr<const void>& holder = own != nullptr       ? *own
                                                  : compact != nullptr ? compactOwner
                                                                       : buffer.owner();
      if (!options.frame(body, holder, options.context)) return false;
      framesHanded = true;
      return true;
    }
    Plist message = readBinaryPlist(body);
    if (!message || !message->is(PlistType::Dictionary)) return false;
    messages.push_back(std::move(message));
    return true;
  };
  // What the batch or the frame callback has of this read goes on.
  const auto deliver = [&] {
    if (framesHanded) {
      framesHanded = false;
      if (options.endOfFrames != nullptr) options.endOfFrames(options.context);
    }
    if (!messages.empty()) {
      options.batch(messages, options.context);
      messages.clear();
    }
  };
  // The wait before each read: -1 to read on, else the link's result.
  // A parent that has closed its end while the reading was held has
  // written its last frames: the pipe holds them (at most its room), and
  // they are read to the end of the stream, past the hold, rather than
  // lost with the link.
  const auto waitResult = [&](ProcessLinkReadHold::Wait wait) -> int {
    switch (wait) {
      case ProcessLinkReadHold::Wait::Go: break;
      case ProcessLinkReadHold::Wait::HungUp: hungUp = true; break;
      case ProcessLinkReadHold::Wait::LifelineHungUp:
        processLinkDiagnoseWithoutWaiting("the parent's lifeline hung up; the link ends");
        return kTQProcessLinkParentGone;
      case ProcessLinkReadHold::Wait::Ended: return kTQProcessLinkEnded;
      case ProcessLinkReadHold::Wait::TimedOut: break;  // only with a patience
    }
    return -1;
  };
  const auto waitToRead = [&]() -> int {
    if (bodies.keeping()) {
      // A stream of large frames that pauses gives back the buffer kept for
      // the next one: the wait is first given the patience, then the rest.
      const ProcessLinkReadHold::Wait wait =
          hold != nullptr && !hungUp ? hold->waitWhileHeld(fd, kFrameBodyKeepPatienceMs) : [&] {
            pollfd input{fd, POLLIN, 0};
            return poll(&input, 1, kFrameBodyKeepPatienceMs) == 0
                       ? ProcessLinkReadHold::Wait::TimedOut
                       : ProcessLinkReadHold::Wait::Go;
          }();
      if (wait != ProcessLinkReadHold::Wait::TimedOut) return waitResult(wait);
      bodies.release();
    }
    return waitResult(hold != nullptr && !hungUp ? hold->waitWhileHeld(fd)
                                                 : ProcessLinkReadHold::Wait::Go);
  };
  const auto readFailed = [&](ssize_t n) {
    if (n == 0) {
      processLinkDiagnoseWithoutWaiting(
          "the parent's stream ended inside frame %llu; the link ends", frameNumber + 1);
    } else {
      processLinkDiagnoseWithoutWaiting("reading from the parent failed: %s; the link ends",
                                        strerror(errno));
    }
    return kTQProcessLinkBroken;
  };
  // A frame that no block holds: its body is read straight from the pipe
  // into one buffer of its announced length, which the message then keeps
  // (no buffer grown by copying, no copy into a block of its own), in reads
  // as large as the pipe holds. The block's bytes of it go first. Answers
  // -1 to read on, else the link's result.
  const auto readLargeBody = [&](uint32_t length) -> int {
    std::shared_ptr<uint8_t[]> body;
    try {
      body = bodies.make(length);
    } catch (const std::bad_alloc&) {
      // No room for this frame: it is refused, its bytes read and dropped
      // as they come, and the stream goes on behind it.
      processLinkDiagnoseWithoutWaiting(
          "frame %llu from the parent (%u bytes) cannot be held: out of memory; "
          "refused",
          frameNumber + 1, length);
      if (options.refused != nullptr) options.refused(length, options.context);
      ++frameNumber;
      skip = 4 + size_t{length} - buffer.size();
      buffer.consume(buffer.size());
      return -1;
    }
    size_t got = buffer.size() - 4;
    std::memcpy(body.get(), buffer.data() + 4, got);
    buffer.consume(buffer.size());
    while (got < length) {
      if (const int result = waitToRead(); result >= 0) return result;
      ssize_t n;
      do {
        n = read(fd, body.get() + got, length - got);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return readFailed(n);
      got += static_cast<size_t>(n);
    }
    ++frameNumber;
    const std::shared_ptr<const void> owner = std::move(body);
    if (!take(std::span<const uint8_t>(static_cast<const uint8_t*>(owner.get()), length), &owner)) {
      processLinkDiagnoseWithoutWaiting(
          "frame %llu from the parent (%u bytes) is not a property-list "
          "dictionary; skipped",
          frameNumber, length);
    }
    deliver();
    return -1;
  };
  for (;;) {
    compact = nullptr;
    compactOwner.reset();
    cutFrom = buffer.data();
    if (options.frame != nullptr) {
      const size_t whole = wholeFrameBytes(buffer.data(), buffer.size());
      if (whole > 0 && whole < buffer.capacity() / 4 * kCompactBelowQuarters) {
        try {
          std::shared_ptr<uint8_t[]> copy = std::make_shared_for_overwrite<uint8_t[]>(whole);
          std::memcpy(copy.get(), buffer.data(), whole);
          compact = copy.get();
          compactOwner = std::move(copy);
        } catch (const std::bad_alloc&) {
          // Handed on where they lie, as large reads are.
        }
      }
    }
    // Cut every whole frame that the buffer holds.
    size_t needed = 4;
    bool oversize = false;
    while (buffer.size() >= 4) {
      const uint32_t length = getFrameLength(buffer.data());
      if (length > kMaxFrameBody) {
        oversize = true;
        break;
      }
      needed = 4 + size_t{length};
      if (buffer.size() < needed) break;
      ++frameNumber;
      if (length > 0 && !take(std::span<const uint8_t>(buffer.data() + 4, length))) {
        processLinkDiagnoseWithoutWaiting(
            "frame %llu from the parent (%u bytes) is not a property-list "
            "dictionary; skipped",
            frameNumber, length);
      }
      buffer.consume(needed);
      needed = 4;
    }
    deliver();
    if (oversize) {
      processLinkDiagnoseWithoutWaiting(
          "frame %llu from the parent announces more than %u bytes; the "
          "stream cannot be followed, the link ends",
          frameNumber + 1, kMaxFrameBody);
      return kTQProcessLinkBroken;
    }
    if (needed > block && buffer.size() >= 4) {
      // The length of a frame that no block holds is in: the rest of it
      // goes into a buffer of its own (or, refused, is dropped as it comes).
      if (const int result = readLargeBody(getFrameLength(buffer.data())); result >= 0)
        return result;
      continue;
    }
    if (const int result = waitToRead(); result >= 0) return result;
    try {
      buffer.prepare(needed);
    } catch (const std::bad_alloc&) {
      if (needed <= 4) throw;  // no frame to refuse: room for a block is the least the link needs
      // No room for this frame: it is refused, its bytes read and dropped
      // as they come, and the stream goes on behind it. (Room for a
      // frame's length and for one block is the least the link needs: a
      // failure there ends the process as any such failure does.)
      processLinkDiagnoseWithoutWaiting(
          "frame %llu from the parent (%zu bytes) cannot be held: out of memory; "
          "refused",
          frameNumber + 1, needed - 4);
      if (options.refused != nullptr) options.refused(needed - 4, options.context);
      ++frameNumber;
      skip = needed - buffer.size();
      buffer.consume(buffer.size());
      buffer.prepare(4);
    }
    const ssize_t n = buffer.readFrom(fd);
    if (n == 0 && buffer.size() == 0 && skip == 0) return kTQProcessLinkEnded;
    if (n <= 0) return readFailed(n);
    if (skip > 0) {
      const size_t dropped = std::min(skip, buffer.size());
      buffer.consume(dropped);
      skip -= dropped;
    }
  }
}
