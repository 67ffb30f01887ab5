#include "trace/TQTraceRecord.h"

#include <charconv>
#include <cstring>

#include "trace/TQTraceJson.h"

const char* TQTraceEventName(TQTraceEvent event) {
  switch (event) {
    case TQTraceEvent::ParentMessage: return "parent-message";
    case TQTraceEvent::DeviceMessage: return "device-message";
    case TQTraceEvent::DeviceUndecodable: return "device-undecodable";
    case TQTraceEvent::Queued: return "queued";
    case TQTraceEvent::Handed: return "handed";
    case TQTraceEvent::Lost: return "lost";
    case TQTraceEvent::HandedBack: return "handed-back";
    case TQTraceEvent::Relayed: return "relayed";
    case TQTraceEvent::ConsumedParent:
    case TQTraceEvent::ConsumedDevice: return "consumed";
    case TQTraceEvent::IdleExit: return "idle-exit";
    case TQTraceEvent::None: return "";
  }
  return "unknown";
}

namespace {

// The writer's thread formats each line into a buffer on its stack with
// plain copies, then appends it to the batch at once: the lines are many,
// and this is the trace's one cost that grows with them.
class Line {
 public:
  // Room for every line but one with a text that needs escaping or is long.
  static constexpr size_t kRoom = 512;
  static constexpr size_t kPlainText = 256;

  template <size_t N>
  void put(const char (&text)[N]) {
    std::memcpy(_at, text, N - 1);
    _at += N - 1;
  }
  void put(std::string_view text) {
    std::memcpy(_at, text.data(), text.size());
    _at += text.size();
  }
  void number(uint64_t value) { _at = std::to_chars(_at, _at + 20, value).ptr; }
  // A JSON string when it needs no escape and is short (else false, and
  // nothing written): printable ASCII but the quote and the backslash.
  bool plainString(std::string_view text) {
    if (text.size() > kPlainText) return false;
    for (const char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
    }
    *_at++ = '"';
    put(text);
    *_at++ = '"';
    return true;
  }
  void appendTo(std::string& out) {
    out.append(_text, static_cast<size_t>(_at - _text));
    _at = _text;
  }

 private:
  char _text[kRoom];
  char* _at = _text;
};

// A number's decimal digits, made once for both lines of a record.
struct Digits {
  explicit Digits(uint64_t value)
      : size(std::to_chars(text, text + sizeof text, value).ptr - text) {}
  explicit Digits(int64_t value)
      : size(std::to_chars(text, text + sizeof text, value).ptr - text) {}
  std::string_view view() const { return {text, static_cast<size_t>(size)}; }
  char text[24];
  ptrdiff_t size;
};

// `"command":TEXT` for a message's record; the text through the string
// writer of TQTraceJson when it is not plain (flushing what the line holds).
void command(Line& line, std::string& out, const TQTraceRecord& record, std::string_view text) {
  if (!record.flag) {
    line.put(",\"command\":null");
    return;
  }
  line.put(",\"command\":");
  if (line.plainString(text)) return;
  line.appendTo(out);
  TQTraceAppendString(out, text);
}

// The keys of `event` about `record` (its `then` line's when `then`).
void keys(Line& line, std::string& out, TQTraceEvent event, const TQTraceRecord& record,
          std::string_view text, bool then, std::string_view id) {
  switch (event) {
    case TQTraceEvent::ParentMessage:
      line.put(",\"p\":");
      line.put(id);
      command(line, out, record, text);
      line.put(",\"session\":");
      line.number(record.session);
      line.put(",\"size\":");
      line.number(record.size);
      return;
    case TQTraceEvent::DeviceMessage:
      line.put(",\"d\":");
      line.put(id);
      line.put(",\"link\":");
      line.number(record.link);
      command(line, out, record, text);
      line.put(",\"session\":");
      line.number(record.session);
      line.put(",\"size\":");
      line.number(record.size);
      return;
    case TQTraceEvent::DeviceUndecodable:
      line.put(",\"d\":");
      line.put(id);
      line.put(",\"link\":");
      line.number(record.link);
      line.put(",\"size\":");
      line.number(record.size);
      return;
    case TQTraceEvent::Queued:
      line.put(",\"p\":");
      line.put(id);
      line.put(",\"depth\":");
      line.number(then ? record.depth : record.size);
      line.put(",\"bytes\":");
      line.number(record.bytes);
      return;
    case TQTraceEvent::Handed:
      line.put(",\"p\":");
      line.put(id);
      line.put(",\"link\":");
      line.number(record.link);
      if (then ? record.fromQueue : record.flag)
        line.put(",\"from-queue\":true");
      else
        line.put(",\"from-queue\":false");
      return;
    case TQTraceEvent::Lost:
    case TQTraceEvent::HandedBack:
      line.put(",\"p\":");
      line.put(id);
      line.put(",\"link\":");
      line.number(record.link);
      return;
    case TQTraceEvent::Relayed:
      line.put(",\"d\":");
      line.put(id);
      return;
    case TQTraceEvent::ConsumedParent:
    case TQTraceEvent::ConsumedDevice:
      line.put(record.event == TQTraceEvent::ConsumedParent ? std::string_view(",\"p\":")
                                                            : std::string_view(",\"d\":"));
      line.put(id);
      line.put(",\"by\":");
      if (line.plainString(text)) return;
      line.appendTo(out);
      TQTraceAppendString(out, text);
      return;
    case TQTraceEvent::IdleExit:
      line.put(",\"link\":");
      line.number(record.link);
      return;
    case TQTraceEvent::None: return;
  }
}

void oneLine(std::string& out, std::string_view t, TQTraceEvent event, const TQTraceRecord& record,
             std::string_view text, bool then, std::string_view id) {
  Line line;
  line.put("{\"t\":");
  line.put(t);
  line.put(",\"ev\":\"");
  line.put(std::string_view(TQTraceEventName(event)));
  line.put("\"");
  keys(line, out, event, record, text, then, id);
  line.put("}\n");
  line.appendTo(out);
}

}  // namespace

void TQTraceAppendRecordLines(std::string& out, int64_t t, const TQTraceRecord& record,
                              std::string_view text) {
  const Digits time(t);
  const Digits id(record.id);
  oneLine(out, time.view(), record.event, record, text, false, id.view());
  if (record.then != TQTraceEvent::None)
    oneLine(out, time.view(), record.then, record, {}, true, id.view());
}
