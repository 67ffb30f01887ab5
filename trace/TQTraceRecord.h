// The trace's compact form of its most frequent lines: a fixed-size record
// that the thread that traces copies into the writer's buffer as it is
// (with at most one short text behind it), and that the writer's thread
// turns into the JSON line; or into two, when the message's first fate
// came with it (a message and its "handed", "queued" or "relayed"). So a message's lines cost its
// thread a copy of a few words, not the formatting; the line comes out byte for byte as it would
// have been formatted at once. Free functions without state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

enum class TQTraceEvent : uint8_t {
  ParentMessage,      // "p", "command", "session", "size"
  DeviceMessage,      // "d", "link", "command", "session", "size"
  DeviceUndecodable,  // "d", "link", "size"
  Queued,             // "p", "depth", "bytes"
  Handed,             // "p", "link", "from-queue"
  Lost,               // "p", "link"
  HandedBack,         // "p", "link"
  Relayed,            // "d"
  ConsumedParent,     // "p", "by"
  ConsumedDevice,     // "d", "by"
  IdleExit,           // "link"
  None,               // no line (a record's `then` when no second line follows)
};

struct TQTraceRecord {
  TQTraceEvent event = TQTraceEvent::ParentMessage;
  // The line that follows at once, about the same message and at the same
  // time: Handed, Queued or Relayed after a message's line; None for none.
  TQTraceEvent then = TQTraceEvent::None;
  // Handed (first or then): from the queue. Messages: the text is their
  // command (else "command" is null).
  bool flag = false;
  bool fromQueue = false;  // a Handed that follows a message's line
  uint16_t textSize = 0;   // the bytes of text that follow the record
  uint32_t session = 0;
  uint64_t id = 0;     // the message's number ("p" or "d")
  uint64_t link = 0;   // the link number
  uint64_t size = 0;   // messages: "size"; queued (first): "depth"
  uint64_t depth = 0;  // a Queued that follows a message's line: "depth"
  uint64_t bytes = 0;  // queued: "bytes"
};

// The longest text a record carries; a line with a longer one is
// formatted at once instead.
inline constexpr size_t kTQTraceRecordTextMost = 1024;

// The event's name, as the line's "ev" gives it.
const char* TQTraceEventName(TQTraceEvent event);
// Appends the JSON lines of `record` and its `text`, at `t` microseconds:
// its line, and its `then` line when it has one, each with its line end.
void TQTraceAppendRecordLines(std::string& out, int64_t t, const TQTraceRecord& record,
                              std::string_view text);
