#include "trace/TQTrace.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "message/TQMessage.h"
#include "platform/kestrane/Kestrane.h"
#include "platform/prefs/Preferences.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/TestSetting.h"
#include "platform/runtime/Version.h"
#include "trace/TQLiveState.h"
#include "trace/TQTraceJson.h"

namespace {

// ,"key":
void key(std::string& out, const char* name) {
  out += ",\"";
  out += name;
  out += "\":";
}
void add(std::string& out, const char* name, uint64_t value) {
  key(out, name);
  TQTraceAppendInteger(out, value);
}
void addSigned(std::string& out, const char* name, int64_t value) {
  key(out, name);
  TQTraceAppendInteger(out, value);
}
void add(std::string& out, const char* name, bool value) {
  key(out, name);
  out += value ? "true" : "false";
}
void add(std::string& out, const char* name, std::string_view value) {
  key(out, name);
  TQTraceAppendString(out, value);
}
void addNull(std::string& out, const char* name) {
  key(out, name);
  out += "null";
}
void addErrno(std::string& out, int error) {
  if (error)
    addSigned(out, "errno", error);
  else
    addNull(out, "errno");
}

// What tests may give the trace's buffer (TQ_TEST_TRACE_BUFFER_BYTES).
constexpr int64_t kLeastTestCapacity = 1;
constexpr int64_t kMostTestCapacity = int64_t{64} << 20;

bool settingIsOne(const char* text) { return text && Preferences::integerValue(text) == 1; }

}  // namespace

std::string TQTrace::expandFileName(std::string_view name, long pid) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%' && i + 1 < name.size() && (name[i + 1] == 'p' || name[i + 1] == '%')) {
      out += name[i + 1] == 'p' ? std::to_string(pid) : std::string("%");
      ++i;
    } else {
      out += name[i];
    }
  }
  return out;
}

TQTrace::Settings TQTrace::configuredSettings() {
  static const Settings settings = [] {
    Settings read;
    const char* file = std::getenv("TQ_TRACE");
    if (file && *file) {
      read.file = expandFileName(file, static_cast<long>(getpid()));
    } else if (std::optional<std::string> pref = Preferences::appValue("TQTraceFile")) {
      read.file = expandFileName(*pref, static_cast<long>(getpid()));
    }
    const char* bodies = std::getenv("TQ_TRACE_BODIES");
    if (bodies && *bodies) {
      read.bodies = settingIsOne(bodies);
    } else if (std::optional<std::string> pref = Preferences::appValue("TQTraceBodies")) {
      read.bodies = settingIsOne(pref->c_str());
    }
    // The buffer is reserved whole at start: a size beyond what the writer
    // ever needs would cost that memory, or end the process.
    if (const std::optional<int64_t> bytes =
            readTestSetting("TQ_TEST_TRACE_BUFFER_BYTES", kLeastTestCapacity, kMostTestCapacity,
                            TQTestSettingOutside::Ignored)) {
      read.capacity = static_cast<size_t>(*bytes);
    }
    return read;
  }();
  return settings;
}

std::unique_ptr<TQTrace> TQTrace::start(const Settings& settings,
                                        const std::optional<std::string>& target,
                                        const std::optional<std::string>& library) {
  if (settings.file.empty()) return nullptr;
  const int64_t wall = TQTraceWallMicrosNow();
  std::unique_ptr<TQTraceWriter> writer = TQTraceWriter::start(settings.file, settings.capacity);
  if (!writer) return nullptr;
  std::unique_ptr<TQTrace> trace(new TQTrace(std::move(writer), settings.bodies));
  std::string keys;
  add(keys, "wall", TQTraceIsoTime(wall));
  add(keys, "pid", static_cast<uint64_t>(getpid()));
  if (target)
    add(keys, "target", *target);
  else
    addNull(keys, "target");
  if (library)
    add(keys, "library", *library);
  else
    addNull(keys, "library");
  add(keys, "version", std::string_view(kTQVersion));
  add(keys, "bodies", settings.bodies);
  trace->_emit("start", keys);
  return trace;
}

TQTrace::TQTrace(std::unique_ptr<TQTraceWriter> writer, bool bodies)
    : _writer(std::move(writer)), _bodies(bodies) {}

TQTrace::~TQTrace() = default;

// Uses _writer unchecked, and it is null until begin has started a trace. Hooks without their own
// on() check must therefore be called through TQTRACE.
void TQTrace::_emit(const char* event, const std::string& keys) { _writer->push(event, keys); }

void TQTrace::end(const char* reason, size_t queued, std::chrono::milliseconds patience) {
  std::string keys;
  add(keys, "reason", std::string_view(reason));
  add(keys, "queued", static_cast<uint64_t>(queued));
  // The last line: lines of other threads that come after it are dropped.
  _writer->pushLast("end", keys);
  _writer->finish(patience);
}

// ---- from the parent ----

void TQTrace::_messageKeys(std::string& keys, const TQMessage& message, size_t size) const {
  if (const std::string_view* name = message.nameString())
    add(keys, "command", *name);
  else
    addNull(keys, "command");
  add(keys, "session", static_cast<uint64_t>(message.sessionNumber()));
  add(keys, "size", static_cast<uint64_t>(size));
  if (_bodies) {
    key(keys, "body");
    if (!TQTraceAppendPlist(keys, message.dictionary())) keys += "null";
  }
}

bool TQTrace::_messageRecord(TQTraceEvent event, uint64_t id, const TQMessage& message) {
  // With bodies, or a name too long to carry, the line is made here.
  if (_bodies) return false;
  const std::string_view* name = message.nameString();
  if (name && name->size() > kTQTraceRecordTextMost) return false;
  _flushHeld();
  TQTraceRecord& record = _held;
  record = {};
  record.event = event;
  record.id = id;
  record.link = _link;
  record.flag = name != nullptr;
  record.session = message.sessionNumber();
  record.size = message.weight();
  if (name)
    _heldText.assign(name->data(), name->size());
  else
    _heldText.clear();
  _holding = true;
  return true;
}

void TQTrace::_flushHeld() {
  if (!_holding) return;
  _holding = false;
  _writer->push(_held, _heldText);
}

bool TQTrace::_pushHeldWith(TQTraceEvent first, TQTraceEvent then, uint64_t id) {
  if (!_holding || _held.event != first || _held.id != id) return false;
  _held.then = then;
  _holding = false;
  _writer->push(_held, _heldText);
  return true;
}

void TQTrace::_record(TQTraceEvent event, uint64_t id, bool flag) {
  _flushHeld();
  TQTraceRecord record;
  record.event = event;
  record.id = id;
  record.link = _link;
  record.flag = flag;
  _writer->push(record, {});
}

void TQTrace::parentMessage(uint64_t id, const TQMessage& message) {
  if (_messageRecord(TQTraceEvent::ParentMessage, id, message)) return;
  _flushHeld();
  std::string& keys = _reusedKeys();
  add(keys, "p", id);
  _messageKeys(keys, message, message.weight());
  _emit("parent-message", keys);
}

void TQTrace::_consumed(const char* idKey, uint64_t id, std::string_view by) {
  _flushHeld();
  if (by.size() <= kTQTraceRecordTextMost) {
    TQTraceRecord record;
    record.event = idKey[0] == 'p' ? TQTraceEvent::ConsumedParent : TQTraceEvent::ConsumedDevice;
    record.id = id;
    _writer->push(record, by);
    return;
  }
  std::string& keys = _reusedKeys();
  add(keys, idKey, id);
  add(keys, "by", by);
  _emit("consumed", keys);
}

void TQTrace::consumedParent(uint64_t id, std::string_view by) { _consumed("p", id, by); }

void TQTrace::queued(uint64_t id, size_t depth, size_t bytes) {
  if (_holding && _held.event == TQTraceEvent::ParentMessage && _held.id == id) {
    _held.depth = depth;
    _held.bytes = bytes;
    _pushHeldWith(TQTraceEvent::ParentMessage, TQTraceEvent::Queued, id);
    return;
  }
  _flushHeld();
  TQTraceRecord record;
  record.event = TQTraceEvent::Queued;
  record.id = id;
  record.size = depth;
  record.bytes = bytes;
  _writer->push(record, {});
}

void TQTrace::_lost(uint64_t id) {
  ++_linkLost;
  _record(TQTraceEvent::Lost, id, false);
}

void TQTrace::handed(uint64_t id, bool fromQueue, bool taken) {
  _held.fromQueue = fromQueue;
  if (!_pushHeldWith(TQTraceEvent::ParentMessage, TQTraceEvent::Handed, id))
    _record(TQTraceEvent::Handed, id, fromQueue);
  if (!taken) _lost(id);  // the link did not take it: it has closed, or the frame could not be made
}

void TQTrace::refusedParent(uint64_t id, size_t size) {
  _flushHeld();
  std::string& keys = _reusedKeys();
  add(keys, "p", id);
  add(keys, "from", std::string_view("parent"));
  add(keys, "size", static_cast<uint64_t>(size));
  _emit("refused", keys);
}

// ---- from the device ----

void TQTrace::deviceMessage(uint64_t id, const TQMessage* message, size_t undecodableSize) {
  if (!message) {
    _flushHeld();
    TQTraceRecord record;
    record.event = TQTraceEvent::DeviceUndecodable;
    record.id = id;
    record.link = _link;
    record.size = undecodableSize;
    _writer->push(record, {});
    return;
  }
  if (_messageRecord(TQTraceEvent::DeviceMessage, id, *message)) return;
  _flushHeld();
  std::string& keys = _reusedKeys();
  add(keys, "d", id);
  add(keys, "link", _link);
  if (!message) {
    add(keys, "size", static_cast<uint64_t>(undecodableSize));
    _emit("device-undecodable", keys);
    return;
  }
  _messageKeys(keys, *message, message->weight());
  _emit("device-message", keys);
}

void TQTrace::consumedDevice(uint64_t id, std::string_view by) { _consumed("d", id, by); }

void TQTrace::relayed(uint64_t id) {
  if (!_pushHeldWith(TQTraceEvent::DeviceMessage, TQTraceEvent::Relayed, id))
    _record(TQTraceEvent::Relayed, id, false);
}

void TQTrace::idleExit() { _record(TQTraceEvent::IdleExit, 0, false); }

void TQTrace::refused(const char* side, size_t size) {
  // The main thread's line held for its fate goes first; another thread
  // leaves it alone (its time is taken as it is pushed, so the times stay
  // in the file's order).
  if (RunLoop::isMainThread()) _flushHeld();
  std::string keys;  // any thread: not the main thread's buffer
  add(keys, "from", std::string_view(side));
  add(keys, "size", static_cast<uint64_t>(size));
  _emit("refused", keys);
}

// ---- links and the device ----

void TQTrace::search() {
  _flushHeld();
  _emit("search", {});
}

void TQTrace::attempt(uint64_t link) { _attempt = link; }

void TQTrace::attachment(bool attached, const std::string& device, uint32_t interface,
                         bool target) {
  _flushHeld();
  std::string& keys = _reusedKeys();
  add(keys, "device", device);
  add(keys, "transport", std::string_view(TQTraceTransportName(interface)));
  add(keys, "target", target);
  _emit(attached ? "attached" : "detached", keys);
}

void TQTrace::serviceStep(std::string_view service, const char* step, int32_t error) {
  _flushHeld();
  std::string& keys = _reusedKeys();
  if (service == kKNSyncServiceName)
    add(keys, "link", _attempt);
  else
    addNull(keys, "link");
  add(keys, "service", service);
  add(keys, "step", std::string_view(step));
  add(keys, "ok", error == kKNSuccess);
  if (error != kKNSuccess) {
    addSigned(keys, "error", error);
    add(keys, "text", KNDCopyErrorDescription(error).value_or(""));
  }
  _emit("service", keys);
}

void TQTrace::linkUp(uint64_t link, uint32_t interface) {
  _flushHeld();
  _link = link;
  _linkLost = 0;
  std::string& keys = _reusedKeys();
  add(keys, "link", _link);
  add(keys, "transport", std::string_view(TQTraceTransportName(interface)));
  _emit("link-up", keys);
}

void TQTrace::_linkDownLine(const char* cause, int error) {
  std::string& keys = _reusedKeys();
  add(keys, "link", _link);
  add(keys, "cause", std::string_view(cause));
  addErrno(keys, error);
  add(keys, "unsent", _linkLost);
  _emit("link-down", keys);
  _linkLost = 0;
}

void TQTrace::linkDown(const char* cause, int error, std::span<const uint64_t> unwritten) {
  _flushHeld();
  // What the link took and did not write whole is lost, in the order
  // handed; the host's own frames (no number) are no parent's message.
  for (const uint64_t id : unwritten)
    if (id != 0) _lost(id);
  _linkDownLine(cause, error);
}

void TQTrace::linkDownHandingBack(const char* cause, std::span<const uint64_t> handedBack) {
  _flushHeld();
  for (const uint64_t id : handedBack)
    if (id != 0) _record(TQTraceEvent::HandedBack, id, false);
  _linkDownLine(cause, 0);
}

void TQTrace::notifier(bool listening, int32_t error) {
  _flushHeld();
  std::string& keys = _reusedKeys();
  add(keys, "state", std::string_view(listening ? "listening" : "deaf"));
  if (!listening && error != kKNSuccess) {
    addSigned(keys, "error", error);
    add(keys, "text", KNDCopyErrorDescription(error).value_or(""));
  }
  _emit("notifier", keys);
}
