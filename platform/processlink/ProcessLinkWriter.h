// The child side's write channel to the parent: a queue of whole frames and
// the thread that writes them, as many in one writev as are ready. Made
// when the link's write pipe is open; owned through shared_ptr by the link
// (while it is open) and by its own thread, which closes the descriptor
// once the link has ended and what was taken is written or lost. Senders
// call take from any thread; the link's thread calls end; flush from any
// thread but the writer's own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/processlink/TQProcessLink.h"

class ProcessLinkWriter : public std::enable_shared_from_this<ProcessLinkWriter> {
 public:
  // Most iovecs and bytes that one writev is given (at least one frame).
  static constexpr size_t kMaxWriteBytes = 1u << 20;

  // Starts the writer thread on `fd` (a FIFO opened for writing; the writer
  // closes it). Null with a diagnostic, and `fd` closed, when no thread can
  // be started.
  static std::shared_ptr<ProcessLinkWriter> start(int fd, size_t bound, TQProcessLinkRoomCallback room,
                                                  void* context);
  ~ProcessLinkWriter();
  ProcessLinkWriter(const ProcessLinkWriter&) = delete;
  ProcessLinkWriter& operator=(const ProcessLinkWriter&) = delete;

  // Queues `frame` (a length field and the body behind it) and answers
  // kTQProcessLinkSent, kTQProcessLinkSentAboveBound when the bytes waiting
  // have reached the bound, or, dropping the frame without a diagnostic,
  // kTQProcessLinkWriteFailed once a write of this link has failed and
  // kTQProcessLinkNotConnected after end.
  int take(std::vector<uint8_t> frame);

  // No more frames will come: the thread writes what is queued, then closes
  // the descriptor and ends. The room callback is not called after end has
  // returned (end waits for a call that is under way).
  void end();

  // Waits until nothing waits to be written; the answer as
  // TQProcessLinkFlushToParent's.
  int flush();

  struct Private {};
  ProcessLinkWriter(Private, int fd, size_t bound, TQProcessLinkRoomCallback room, void* context);

 private:
  void _run();
  // Writes the frames [first, first + count) of `frames` with one writev and
  // its continuations; false with errno on failure.
  bool _write(std::vector<std::vector<uint8_t>>& frames, size_t first, size_t count);

  const int _fd;
  const size_t _bound;
  std::mutex _mutex;
  std::condition_variable _work;     // the writer waits here for frames or the end
  std::condition_variable _drained;  // flush and end wait here
  std::vector<std::vector<uint8_t>> _queue;  // guarded by _mutex
  size_t _waiting = 0;      // bytes taken and not yet written or lost; guarded by _mutex
  bool _idle = false;       // the writer waits on _work; guarded by _mutex
  bool _ended = false;      // guarded by _mutex
  bool _failed = false;     // a write failed: later frames are dropped; guarded by _mutex
  bool _above = false;      // a take answered above the bound, no room call since; guarded by _mutex
  bool _inRoomCall = false;  // guarded by _mutex
  TQProcessLinkRoomCallback _room;  // guarded by _mutex; null after end
  void* const _context;
};
