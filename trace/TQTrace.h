// What tqh is doing, for the people who integrate it: the message trace
// (one JSON line per event in a file, when asked; docs/trace.md) and the
// live state that SIGUSR1 prints (TQTraceStateSignal.h).
// One for the process (TQTrace::process()), living until its end. It is
// the host's observer (TQHostObserver.h): the host tells it what happened
// through the observer it is given, and the observer's calls that only
// trace return at once while the trace is off. The link, the notifier and
// the service start call its own hooks where they know an event; each of
// those that only traces is written TQTRACE(hook(...)), which costs one
// predictable branch when the trace is off: no formatting, no allocation,
// no lock, its arguments not even evaluated. The calls that also keep the
// live state (counts, the link's state) store a few plain values whatever
// the trace does.
// Thread: the hooks run on the main thread (the host's decisions, the
// link's discovery and delegate calls, the notifier), except end and
// stateLine (any thread). Lines are written by the trace's own writer
// thread, in the order the main thread made them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "trace/TQHostObserver.h"
#include "trace/TQTraceWriter.h"

class TQMessage;

// A hook that only traces: nothing of it runs while the trace is off.
#define TQTRACE(call)               \
  do {                              \
    if (TQTrace::on()) [[unlikely]] \
      TQTrace::process().call;      \
  } while (0)

class TQTrace final : public TQHostObserver {
 public:
  struct Settings {
    std::string file;     // empty: no trace
    bool bodies = false;  // message events carry the message in the JSON mapping
    // The writer's buffer; tests only may shrink it (TQ_TEST_TRACE_BUFFER_BYTES).
    size_t capacity = TQTraceWriter::kDefaultCapacity;
  };
  // The environment's TQ_TRACE (a file) and TQ_TRACE_BODIES ("1"), else the
  // program's own preferences TQTraceFile and TQTraceBodies (1) in tqh.conf.
  // Read once, on first use.
  static Settings configuredSettings();
  // The trace file's name as set, with each "%p" replaced by `pid` and each
  // "%%" by one "%", so that every run can write a file of its own; a "%"
  // before any other character, or at the end, stays as written.
  static std::string expandFileName(std::string_view name, long pid);

  static TQTrace& process();
  static bool on() { return _on.load(std::memory_order_relaxed); }

  // Starts the trace when `settings` names a file: the writer thread and
  // the "start" line. The live state starts its clock either way. Main
  // thread, once, before the device is searched.
  void begin(const Settings& settings, const std::optional<std::string>& target,
             const std::optional<std::string>& library);
  // The parent link ended: the "end" line, with the messages still queued,
  // then at most `patience` for the writer to write what it holds. Any
  // thread (the parent-link thread, just before the process ends).
  void end(const char* reason, std::chrono::milliseconds patience) override;

  // ---- from the parent (TQHostObserver) ----
  // A message from the parent, taken on the main thread: counts it and
  // gives it the next id; the hooks below until the next one are about it.
  void parentMessage(const TQMessage& message) override;
  void consumedParent(std::string_view by) override;  // trace only
  // It went into the queue, which now holds `depth` messages of `bytes`.
  void queued(size_t depth, size_t bytes) override;
  // The queue after a drain.
  void queueDrained(size_t depth, size_t bytes) override;
  // It went to the current link, whose counts of frames taken and written
  // whole are `accepted` and `written` after the hand-over; `fromQueue`
  // says it is the oldest queued message. A message the link did not take
  // (closed, or too large to frame) is lost at once.
  void handed(bool fromQueue, uint64_t accepted, uint64_t written) override;
  // The host's own message (Capabilities) went to the link: it takes a
  // frame there, and no id. Trace only.
  void handedOwn(uint64_t accepted, uint64_t written) override;

  // ---- from the device (TQHostObserver) ----
  // A message from the current link (null when its frame of `size` bytes
  // was no message): counts it, gives it the next id.
  void deviceMessage(const TQMessage* message, size_t undecodableSize) override;
  void consumedDevice(std::string_view by) override;  // trace only
  void relayed() override;
  void idleExit() override;  // trace only

  // ---- links and the device ----
  void search() override;  // trace only
  // A connection attempt: the link it makes gets the next number.
  void attempt() override;
  void attachment(bool attached, const std::string& device, uint32_t interface, bool target);
  // A step of a service start; `error` 0 when it went well.
  void serviceStep(std::string_view service, const char* step, int32_t error);
  void linkUp(uint32_t interface) override;
  // The current link ended with `cause` (errno `error`, 0 for none); a
  // break is every end but an idle exit. `accepted` and `written` are the
  // link's frame counts, final: the frames it took and did not write whole
  // are lost, named one by one.
  void linkDown(const char* cause, int error, bool isBreak, uint64_t accepted,
                uint64_t written) override;
  // The current link ended for an idle exit (no break) and handed back
  // what it had not written whole: those of its frames from number
  // `written` on. Each parent message among them is "handed-back" and waits
  // in the queue again, ahead of the messages queued meanwhile.
  void linkDownHandingBack(const char* cause, uint64_t written) override;
  // A message that could not be held (its memory could not be had) was
  // refused: `side` "parent" or "device", `size` its body's bytes. Counted
  // in the live state; traced as "refused". Any thread.
  void refused(const char* side, size_t size) override;
  // The same for the parent's message of the hooks (it has its id): its
  // final fate. Main thread.
  void refusedParent(size_t size) override;
  void setIdleExited(bool idleExited) override {
    _idleExited.store(idleExited, std::memory_order_relaxed);
  }
  // Whether the notifier listens; traced when that changes. `error` 0: none known.
  void notifier(bool listening, int32_t error);

  // The live state as one line, without its line end. Any thread.
  std::string stateLine() const;

  // For tests: the writer, while tracing.
  TQTraceWriter* writer() { return _writer.get(); }

 private:
  TQTrace() = default;
  // One line, pushed at once: a line kept back for later could miss the
  // "end" that the parent-link thread writes as the process ends.
  void _emit(const char* event, const std::string& keys);
  // The main thread's buffer for a line's keys, emptied: its room is kept,
  // so a line costs no allocation once the buffer has grown.
  std::string& _reusedKeys() {
    _keys.clear();
    return _keys;
  }
  // The message's common keys (command, session, size, body).
  void _messageKeys(std::string& keys, const TQMessage& message, size_t size) const;
  void _linkEnded(const char* cause, int error, bool isBreak);
  // "consumed" for the message `id` under `idKey` ("p" or "d").
  void _consumed(const char* idKey, uint64_t id, std::string_view by);
  void _traceHanded(bool fromQueue, uint64_t accepted, uint64_t written);
  void _traceLinkDown(const char* cause, int error, uint64_t accepted, uint64_t written);
  void _trimWritten(uint64_t written);
  // One "lost" line for the parent message `parentId` on the current link.
  void _lost(uint64_t parentId);
  static void _bump(std::atomic<uint64_t>& count) {
    count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  static std::atomic<bool> _on;
  std::unique_ptr<TQTraceWriter> _writer;  // set by begin; kept to the end of the process
  bool _bodies = false;
  std::string _keys;  // main thread only: see _reusedKeys

  // Main thread only, while tracing: the ids of the parent's and of the
  // device's message that the hooks are about (the "p" and "d" of the
  // lines), the ids that wait in the queue, and the frames that the current
  // link took and has not yet written whole (0 for the host's own), from
  // the frame numbered _sendBase of that link.
  uint64_t _parentId = 0;
  uint64_t _deviceId = 0;
  std::deque<uint64_t> _queuedIds;
  std::deque<uint64_t> _sendIds;
  uint64_t _sendBase = 0;
  uint64_t _accepted = 0;  // the link's count of frames taken, as last seen
  uint64_t _linkLost = 0;  // parent messages lost on the current link

  // The live state: written on the main thread (end and stateLine read it
  // anywhere), each value on its own.
  std::atomic<int64_t> _startWallMicros{0};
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
