// The message trace: one JSON line per event in a file, when asked
// (docs/trace.md). It is the host's observer (TQHostObserver.h): the host
// tells it what happened, with its number for each message, and the trace
// writes the lines; it keeps no copy of what the host holds. Made only when
// a trace file is asked for and its writer starts: without a trace the host
// has no observer at all, and each place that could trace costs one branch
// on a null pointer.
// Thread: the calls come on the main thread (the host's decisions, the
// link's discovery, the notifier), or on a thread standing in for it
// (RunLoop::isMainThread answers true there: one at a time), except end and
// refused (any thread).
// Lines are written by the trace's own writer thread, in the order made;
// the frequent ones (each message's) go to it as compact records, which it
// formats, so that a message costs the main thread a copy of a few words.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "trace/TQHostObserver.h"
#include "trace/TQTraceRecord.h"
#include "trace/TQTraceWriter.h"

class TQMessage;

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

  // The trace that `settings` ask for, begun: its writer thread and the
  // "start" line. Null when they name no file or the writer cannot start
  // (which the writer says). Main thread, before the device is searched.
  static std::unique_ptr<TQTrace> start(const Settings& settings,
                                        const std::optional<std::string>& target,
                                        const std::optional<std::string>& library);
  ~TQTrace() override;
  TQTrace(const TQTrace&) = delete;
  TQTrace& operator=(const TQTrace&) = delete;

  // The "end" line, then at most `patience` for the writer to write what
  // it holds. Any thread (the thread that ends the process).
  void end(const char* reason, size_t queued, std::chrono::milliseconds patience) override;

  // ---- TQHostObserver ----
  void parentMessage(uint64_t id, const TQMessage& message) override;
  void consumedParent(uint64_t id, std::string_view by) override;
  void queued(uint64_t id, size_t depth, size_t bytes) override;
  // A message the link did not take is "lost" at once.
  void handed(uint64_t id, bool fromQueue, bool taken) override;
  void refusedParent(uint64_t id, size_t size) override;
  void deviceMessage(uint64_t id, const TQMessage* message, size_t undecodableSize) override;
  void consumedDevice(uint64_t id, std::string_view by) override;
  void relayed(uint64_t id) override;
  void idleExit() override;
  void refused(const char* side, size_t size) override;  // any thread
  void search() override;
  void attempt(uint64_t link) override;
  void linkUp(uint64_t link, uint32_t interface) override;
  // Each parent message among `unwritten` is "lost", then "link-down"
  // with every loss of that link counted as "unsent".
  void linkDown(const char* cause, int error, std::span<const uint64_t> unwritten) override;
  // Each parent message among `handedBack` is "handed-back", then "link-down".
  void linkDownHandingBack(const char* cause, std::span<const uint64_t> handedBack) override;
  void notifier(bool listening, int32_t error) override;
  void attachment(bool attached, const std::string& device, uint32_t interface,
                  bool target) override;
  // The sync service's steps belong to the link being made; the
  // notifier's to no link.
  void serviceStep(std::string_view service, const char* step, int32_t error) override;

  // For tests: the writer.
  TQTraceWriter* writer() { return _writer.get(); }

 private:
  TQTrace(std::unique_ptr<TQTraceWriter> writer, bool bodies);
  // One line, pushed at once: a line kept back for later could miss the
  // "end" that another thread writes as the process ends.
  void _emit(const char* event, const std::string& keys);
  // The main thread's buffer for a line's keys, emptied: its room is kept,
  // so a line costs no allocation once the buffer has grown.
  std::string& _reusedKeys() {
    _keys.clear();
    return _keys;
  }
  // The line of a message as a record, for the writer's thread to format;
  // false (nothing pushed) when it must be made here: with bodies, or a
  // name longer than a record carries.
  bool _messageRecord(TQTraceEvent event, uint64_t id, const TQMessage& message);
  // A record of `event` about message `id` on the current link.
  void _record(TQTraceEvent event, uint64_t id, bool flag);
  // Pushes the held message's line, if any.
  void _flushHeld();
  // Pushes the held line (a message's, `first`) with `then` behind it when
  // it is message `id`'s; false (nothing pushed) when it is not.
  bool _pushHeldWith(TQTraceEvent first, TQTraceEvent then, uint64_t id);
  // The message's common keys (command, session, size, body).
  void _messageKeys(std::string& keys, const TQMessage& message, size_t size) const;
  // "consumed" for the message `id` under `idKey` ("p" or "d").
  void _consumed(const char* idKey, uint64_t id, std::string_view by);
  // One "lost" line for the parent message `id` on the current link.
  void _lost(uint64_t id);
  void _linkDownLine(const char* cause, int error);

  const std::unique_ptr<TQTraceWriter> _writer;
  const bool _bodies;
  std::string _keys;  // main thread only: see _reusedKeys

  // Main thread only: the link the lines are about (the one up, or the
  // last), the number of the attempt under way, and the parent messages
  // lost on the current link so far (its "unsent").
  uint64_t _link = 0;
  uint64_t _attempt = 0;
  uint64_t _linkLost = 0;
  // A message's line, held (main thread only) until its first fate comes,
  // in the same call of the host, so that both go to the writer as one
  // record: the message's and its "handed", "queued" or "relayed". Any
  // other line pushes it first, so the lines keep their order.
  TQTraceRecord _held;
  std::string _heldText;  // its command
  bool _holding = false;
};
