// The live state: what tqh is doing right now, as the one line that SIGUSR1
// prints (docs/trace.md, TQTraceStateSignal.h). The host keeps it, with or
// without a trace: it is the host's own account of its messages and its
// links, told as the host decides, and read by the signal thread.
// Thread: written on the host's main thread or the thread standing in for
// it, one at a time (refusedOne on any thread),
// each value on its own; line() reads it on any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// "2026-12-25T06:00:00.123456Z" for microseconds since the epoch.
std::string TQTraceIsoTime(int64_t wallMicros);
// "cable", "wifi" or "unknown" for the device-access library's interface type.
const char* TQTraceTransportName(uint32_t interface);
// Microseconds since the epoch, now.
int64_t TQTraceWallMicrosNow();

class TQLiveState {
 public:
  // Its clock starts now: the "since" of the line before the first link.
  TQLiveState();
  TQLiveState(const TQLiveState&) = delete;
  TQLiveState& operator=(const TQLiveState&) = delete;

  // A message taken from the parent; answers its number (1, 2, ...).
  uint64_t tookFromParent() { return _bump(_fromParent); }
  void handedToDevice() { _bump(_toDevice); }
  // A message taken from the device; answers its number (1, 2, ...).
  uint64_t tookFromDevice() { return _bump(_fromDevice); }
  void relayedToParent() { _bump(_toParent); }
  void setQueue(size_t depth, size_t bytes) {
    _queueDepth.store(depth, std::memory_order_relaxed);
    _queueBytes.store(bytes, std::memory_order_relaxed);
  }
  // A connection attempt; answers the number of the link it makes.
  uint64_t attempt() { return _bump(_attempts); }
  // The link of the last attempt came up.
  void linkUp(uint32_t interface);
  // The link up ended with `cause` (errno `error`); a break is every end
  // but an idle exit. `cause` must live for the process (a literal).
  void linkEnded(const char* cause, int error, bool isBreak);
  void setIdleExited(bool idleExited) { _idleExited.store(idleExited, std::memory_order_relaxed); }
  // Whether the notifier listens; answers whether that changed.
  bool setNotifier(bool listening) {
    const int state = listening ? 1 : 2;
    return _notifier.exchange(state) != state;
  }
  // A message refused for want of memory. Any thread.
  void refusedOne() { _refused.fetch_add(1, std::memory_order_relaxed); }

  // The number of the link up, or of the last one (0 before the first).
  uint64_t linkNumber() const { return _linkNumber.load(std::memory_order_relaxed); }
  uint64_t queueDepth() const { return _queueDepth.load(std::memory_order_relaxed); }

  // The state as one line, without its line end. Any thread.
  std::string line() const;

 private:
  // Written on one thread only: a plain load and store, no locked add.
  static uint64_t _bump(std::atomic<uint64_t>& count) {
    const uint64_t next = count.load(std::memory_order_relaxed) + 1;
    count.store(next, std::memory_order_relaxed);
    return next;
  }

  std::atomic<uint64_t> _fromParent{0}, _toDevice{0}, _fromDevice{0}, _toParent{0};
  std::atomic<uint64_t> _queueDepth{0}, _queueBytes{0};
  std::atomic<uint64_t> _attempts{0}, _links{0}, _breaks{0};
  std::atomic<uint64_t> _linkNumber{0};  // of the link up, or of the last one
  std::atomic<bool> _linkUp{false};
  std::atomic<uint32_t> _interface{0};
  std::atomic<int64_t> _sinceWallMicros{0};  // when the link last came up or went down
  std::atomic<bool> _idleExited{false};
  std::atomic<const char*> _lastCause{nullptr};
  std::atomic<int> _lastError{0};
  std::atomic<uint64_t> _lastEndLink{0};
  std::atomic<int> _notifier{0};      // 0 not set up, 1 listening, 2 deaf
  std::atomic<uint64_t> _refused{0};  // messages refused for want of memory
};
