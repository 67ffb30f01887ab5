// The child side's write channel to the parent: a queue of whole frames and
// the thread that writes them, as many in one writev as are ready. Made
// when the link's write pipe is open; owned through shared_ptr by the link
// (while it is open) and by its own thread, which closes the descriptor
// once the link has ended and what was taken is written or lost. Senders
// call take from any thread; the link's thread calls end; flush from any
// thread but the writer's own.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/processlink/TQProcessLink.h"
#include "platform/runtime/Mutex.h"

class ProcessLinkWriter : public std::enable_shared_from_this<ProcessLinkWriter> {
 public:
  // Most bytes that one writev is given (at least one frame), and most
  // frames: two iovecs each, the length field and the body.
  static constexpr size_t kMaxWriteBytes = 1u << 20;
  static constexpr size_t kMaxWriteFrames = 512;

  // Starts the writer thread on `fd` (a FIFO opened for writing; the writer
  // closes it). Null with a diagnostic, and `fd` closed, when no thread can
  // be started. `failed`, when given, is called once on the writer thread
  // when a write first fails: the parent takes no more.
  static std::shared_ptr<ProcessLinkWriter> start(int fd, size_t bound,
                                                  TQProcessLinkRoomCallback room, void* context,
                                                  void (*failed)() = nullptr);
  ~ProcessLinkWriter();
  ProcessLinkWriter(const ProcessLinkWriter&) = delete;
  ProcessLinkWriter& operator=(const ProcessLinkWriter&) = delete;

  // A frame to write: its length field, and its body held until written
  // or lost (shared with whoever gave it; its bytes never change).
  struct Frame {
    uint8_t head[4];
    std::shared_ptr<const uint8_t[]> body;
    size_t size = 0;                                     // of the body
    size_t written = 0;                                  // bytes of head and body already written
    size_t bytes() const { return 4 + size - written; }  // still to write
  };
  // A frame of `size` body bytes at `body`, the length field filled in.
  static Frame frameOf(std::shared_ptr<const uint8_t[]> body, size_t size);

  // Takes `frame` and answers kTQProcessLinkSent,
  // kTQProcessLinkSentAboveBound when the bytes waiting have reached the
  // bound, or, dropping the frame without a diagnostic,
  // kTQProcessLinkWriteFailed once a write of this link has failed and
  // kTQProcessLinkNotConnected after end.
  // While the writer has nothing queued and writes nothing, the frame is
  // written from the calling thread as far as the pipe takes it without
  // waiting, so that a lone message needs no hand-over; what is left is
  // queued.
  int take(Frame frame) TQ_EXCLUDES(_mutex);
  // The same for the frames one task gathered, in order: what the pipe
  // takes at once goes out from here in one write (while the writer has
  // nothing queued and writes nothing), the rest is queued for the writer. `answeredAbove`:
  // a gathered send already answered kTQProcessLinkSentAboveBound, so the
  // room callback is owed once the bytes waiting are down to half the bound
  // (at once, from here, when they already are). The answer as take's for
  // the last frame; `frames` is emptied.
  int takeAll(std::vector<Frame>& frames, bool answeredAbove) TQ_EXCLUDES(_mutex);
  // Bytes taken and not yet written or lost (a hint: read without the
  // lock), and whether the writer takes no more frames (a write failed, or
  // end), for the answers of sends gathered before takeAll. Any thread.
  size_t waitingHint() const { return _waitingHint.load(std::memory_order_relaxed); }
  bool refusesFrames() const { return _refuses.load(std::memory_order_acquire); }
  size_t bound() const { return _bound; }

  // No more frames will come: the thread writes what is queued, then closes
  // the descriptor and ends. The room callback is not called after end has
  // returned (end waits for a call that is under way).
  void end() TQ_EXCLUDES(_mutex);

  // Waits until nothing waits to be written; the answer as
  // TQProcessLinkFlushToParent's.
  int flush() TQ_EXCLUDES(_mutex);

  struct Private {};
  ProcessLinkWriter(Private, int fd, size_t bound, TQProcessLinkRoomCallback room, void* context,
                    void (*failed)());

 private:
  void _run() TQ_EXCLUDES(_mutex);
  // Writes the frames [first, first + count) of `frames` with one writev and
  // its continuations; false with errno on failure.
  bool _write(std::vector<Frame>& frames, size_t first, size_t count);
  // With the writer idle and nothing queued: writes from the calling thread
  // what the pipe takes at once of the frames from `first` (one call, as
  // many frames as a call takes), and answers how many went out whole; the
  // next one may be cut short (its `written` says where).
  size_t _writeNow(std::vector<Frame>& frames, size_t first) TQ_REQUIRES(_mutex);

  const int _fd;
  // A non-blocking description of the same pipe, for the writes made from
  // the senders' threads (-1: none; every frame then goes to the writer).
  // Closed with _fd, under the lock.
  int _nowFd TQ_GUARDED_BY(_mutex) = -1;
  const size_t _bound;
  Mutex _mutex;
  CondVar _work;     // the writer waits here for frames or the end
  CondVar _drained;  // flush and end wait here
  std::vector<Frame> _queue TQ_GUARDED_BY(_mutex);
  size_t _waiting TQ_GUARDED_BY(_mutex) = 0;  // bytes taken and not yet written or lost
  bool _idle TQ_GUARDED_BY(_mutex) = false;   // the writer waits on _work
  // The writer holds frames taken from the queue that it has not finished
  // with: a sender's own write would overtake them.
  bool _writing TQ_GUARDED_BY(_mutex) = false;
  bool _ended TQ_GUARDED_BY(_mutex) = false;
  bool _failed TQ_GUARDED_BY(_mutex) = false;  // a write failed: later frames are dropped
  std::atomic<size_t> _waitingHint{0};         // _waiting, as last set under the lock
  std::atomic<bool> _refuses{false};           // _failed || _ended, as last set under the lock
  bool _above TQ_GUARDED_BY(_mutex) = false;  // a take answered above the bound, no room call since
  bool _inRoomCall TQ_GUARDED_BY(_mutex) = false;
  TQProcessLinkRoomCallback _room TQ_GUARDED_BY(_mutex);  // null after end
  void* const _context;
  void (*const _failedCallback)();  // may be null
};
