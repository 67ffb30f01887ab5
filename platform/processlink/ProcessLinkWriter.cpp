#include "platform/processlink/ProcessLinkWriter.h"

#include <climits>
#include <csignal>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/processlink/ProcessLinkDiagnostics.h"
#include "platform/wire/FrameIO.h"

namespace {

constexpr size_t kMaxIovecs = IOV_MAX;

}  // namespace

std::shared_ptr<ProcessLinkWriter> ProcessLinkWriter::start(int fd, size_t bound,
                                                            TQProcessLinkRoomCallback room,
                                                            void* context, void (*failed)()) {
  auto writer = std::make_shared<ProcessLinkWriter>(Private{}, fd, bound, room, context, failed);
  try {
    // The thread holds its writer until it has written or lost everything.
    std::thread([writer] { writer->_run(); }).detach();
  } catch (const std::system_error& e) {
    processLinkDiagnose("cannot start the writer thread for the parent: %s; the link ends",
                        e.what());
    close(fd);
    return nullptr;
  }
  return writer;
}

ProcessLinkWriter::ProcessLinkWriter(Private, int fd, size_t bound, TQProcessLinkRoomCallback room,
                                     void* context, void (*failed)())
    : _fd(fd), _bound(bound), _room(room), _context(context), _failedCallback(failed) {
  // Written without waiting from the senders' threads: a pipe refuses a
  // per-call flag for it, so a description of its own that never waits.
  MutexLock hold(_mutex);
  _nowFd = openWithoutWaiting(fd);
}

ProcessLinkWriter::~ProcessLinkWriter() {
  // Open still when the thread never started.
  MutexLock hold(_mutex);
  if (_nowFd >= 0) close(_nowFd);
}

ProcessLinkWriter::Frame ProcessLinkWriter::frameOf(std::shared_ptr<const uint8_t[]> body,
                                                    size_t size) {
  Frame frame;
  putFrameLength(frame.head, static_cast<uint32_t>(size));
  frame.body = std::move(body);
  frame.size = size;
  return frame;
}

int ProcessLinkWriter::take(Frame frame) {
  std::vector<Frame> one;
  one.push_back(std::move(frame));
  return takeAll(one, false);
}

int ProcessLinkWriter::takeAll(std::vector<Frame>& frames, bool answeredAbove) {
  if (frames.empty()) return _refuses.load() ? kTQProcessLinkNotConnected : kTQProcessLinkSent;
  int answer = kTQProcessLinkSent;
  bool wake = false;
  TQProcessLinkRoomCallback room = nullptr;
  {
    MutexLock hold(_mutex);
    if (_ended || _failed) {
      frames.clear();
      return _ended ? kTQProcessLinkNotConnected : kTQProcessLinkWriteFailed;
    }
    size_t first = 0;
    // Under the lock: no other frame can start meanwhile, so the order
    // holds. Another call only while the pipe took all of the last one.
    if (!_writing && _queue.empty()) {
      while (first < frames.size()) {
        const size_t whole = _writeNow(frames, first);
        first += whole;
        if (whole == 0 || (first < frames.size() && frames[first].written > 0)) break;
      }
    }
    for (size_t i = first; i < frames.size(); ++i) {
      _waiting += frames[i].bytes();
      _queue.push_back(std::move(frames[i]));
    }
    if (_waiting >= _bound) {
      _above = true;
    } else if (answeredAbove && !_above) {
      // A sender was told to slow down: it hears of room, now when there is
      // room already, else from the writer once it has made some.
      if (_waiting <= _bound / 2) {
        room = _room;
        _inRoomCall = room != nullptr;
      } else {
        _above = true;
      }
    }
    _waitingHint.store(_waiting, std::memory_order_relaxed);
    answer = _above ? kTQProcessLinkSentAboveBound : kTQProcessLinkSent;
    // A writer at work takes these frames with the next round: no wake-up.
    wake = _idle && !_queue.empty();
  }
  frames.clear();
  if (wake) _work.signal();
  if (room != nullptr) {
    room(_context);
    MutexLock hold(_mutex);
    _inRoomCall = false;
    _drained.signalAll();
  }
  return answer;
}

size_t ProcessLinkWriter::_writeNow(std::vector<Frame>& frames, size_t first) {
  if (_nowFd < 0 || first >= frames.size()) return 0;
  static_assert(2 * kMaxWriteFrames <= kMaxIovecs);
  iovec parts[2 * kMaxWriteFrames];
  size_t used = 0;
  size_t count = 0;
  size_t bytes = 0;
  while (first + count < frames.size() && count < kMaxWriteFrames &&
         (count == 0 || bytes + frames[first + count].bytes() <= kMaxWriteBytes)) {
    Frame& frame = frames[first + count];
    parts[used++] = {frame.head, sizeof frame.head};
    if (frame.size > 0) parts[used++] = {const_cast<uint8_t*>(frame.body.get()), frame.size};
    bytes += frame.bytes();
    ++count;
  }
  size_t left = writeVectorNow(_nowFd, parts, used);
  size_t whole = 0;
  while (whole < count && left >= frames[first + whole].bytes())
    left -= frames[first + whole++].bytes();
  if (whole < count) frames[first + whole].written = left;
  return whole;
}

void ProcessLinkWriter::end() {
  MutexLock hold(_mutex);
  _ended = true;
  _refuses.store(true, std::memory_order_release);
  _room = nullptr;
  while (_inRoomCall) _drained.wait(_mutex);
  const bool wake = _idle;
  hold.unlock();
  if (wake) _work.signal();
}

int ProcessLinkWriter::flush() {
  MutexLock hold(_mutex);
  while (_waiting != 0) _drained.wait(_mutex);
  return _failed ? kTQProcessLinkWriteFailed : kTQProcessLinkSent;
}

void ProcessLinkWriter::_run() {
  // A write to a pipe whose reader is gone raises SIGPIPE on the writing
  // thread. Blocked here, it stays pending on this thread, which the library
  // owns, and the write answers EPIPE: the process lives whatever its
  // signal settings, and no write pays for a mask of its own.
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);

  std::vector<Frame> frames;
  for (;;) {
    {
      MutexLock hold(_mutex);
      _writing = false;
      _idle = true;
      while (_queue.empty() && !_ended) _work.wait(_mutex);
      _idle = false;
      if (_queue.empty()) break;
      frames.swap(_queue);
      _writing = true;
    }
    size_t first = 0;
    while (first < frames.size()) {
      size_t count = 0;
      size_t bytes = 0;
      while (first + count < frames.size() && count < kMaxWriteFrames &&
             (count == 0 || bytes + frames[first + count].bytes() <= kMaxWriteBytes)) {
        bytes += frames[first + count].bytes();
        ++count;
      }
      bool failed;
      {
        MutexLock hold(_mutex);
        failed = _failed;
      }
      if (!failed && !_write(frames, first, count)) {
        const int error = errno;
        bool firstLoss;
        {
          MutexLock hold(_mutex);
          firstLoss = !_failed;
          _failed = true;
          _refuses.store(true, std::memory_order_release);
        }
        if (firstLoss) {
          processLinkDiagnose(
              "a message for the parent was lost: %s; the parent takes no more, the link "
              "ends",
              strerror(error));
          if (_failedCallback != nullptr) _failedCallback();
        }
      }
      // Written or lost, these bytes no longer wait.
      TQProcessLinkRoomCallback room = nullptr;
      {
        MutexLock hold(_mutex);
        _waiting -= bytes;
        _waitingHint.store(_waiting, std::memory_order_relaxed);
        if (_above && _waiting <= _bound / 2) {
          _above = false;
          room = _room;
          _inRoomCall = room != nullptr;
        }
        if (_waiting == 0) _drained.signalAll();
      }
      if (room != nullptr) {
        room(_context);
        MutexLock hold(_mutex);
        _inRoomCall = false;
        _drained.signalAll();
      }
      first += count;
    }
    frames.clear();
  }
  MutexLock hold(_mutex);
  if (_nowFd >= 0) close(_nowFd);
  _nowFd = -1;
  close(_fd);
}

bool ProcessLinkWriter::_write(std::vector<Frame>& frames, size_t first, size_t count) {
  static_assert(2 * kMaxWriteFrames <= kMaxIovecs);
  iovec iov[2 * kMaxWriteFrames];
  size_t parts = 0;
  for (size_t i = 0; i < count; ++i) {
    Frame& frame = frames[first + i];
    // A frame begun from a sender's thread goes on where it stopped.
    const size_t headLeft =
        frame.written < sizeof frame.head ? sizeof frame.head - frame.written : 0;
    const size_t bodyDone =
        frame.written > sizeof frame.head ? frame.written - sizeof frame.head : 0;
    if (headLeft > 0) iov[parts++] = {frame.head + (sizeof frame.head - headLeft), headLeft};
    if (frame.size > bodyDone)
      iov[parts++] = {const_cast<uint8_t*>(frame.body.get()) + bodyDone, frame.size - bodyDone};
  }
  // The pipe was checked to be a FIFO when it opened; this thread blocks
  // SIGPIPE for itself, so a vanished parent costs EPIPE only.
  return writeVectorFully(_fd, WireKind::Stream, iov, parts);
}
