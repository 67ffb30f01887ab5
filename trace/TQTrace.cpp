#include "trace/TQTrace.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "message/TQMessage.h"
#include "platform/kestrane/Kestrane.h"
#include "platform/prefs/Preferences.h"
#include "platform/runtime/TestSetting.h"
#include "platform/runtime/Version.h"
#include "trace/TQTraceJson.h"

std::atomic<bool> TQTrace::_on{false};

namespace {

int64_t wallMicrosNow() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "2026-12-25T06:00:00.123456Z"
std::string isoTime(int64_t micros) {
  const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(micros % 1'000'000));
  return text;
}

const char* transportName(uint32_t interface) {
  if (interface == kKNInterfaceCable) return "cable";
  if (interface == kKNInterfaceWiFi) return "wifi";
  return "unknown";
}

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

TQTrace& TQTrace::process() {
  static TQTrace* const trace = new TQTrace();  // never destroyed: threads use it to the end
  return *trace;
}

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

void TQTrace::begin(const Settings& settings, const std::optional<std::string>& target,
                    const std::optional<std::string>& library) {
  const int64_t wall = wallMicrosNow();
  _startWallMicros.store(wall);
  _sinceWallMicros.store(wall);
  if (settings.file.empty() || _writer) return;
  _writer = TQTraceWriter::start(settings.file, settings.capacity);
  if (!_writer) return;
  _bodies = settings.bodies;
  std::string keys;
  add(keys, "wall", isoTime(wall));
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
  add(keys, "bodies", _bodies);
  _emit("start", keys);
  _on.store(true);
}

void TQTrace::_emit(const char* event, const std::string& keys) { _writer->push(event, keys); }

void TQTrace::end(const char* reason, std::chrono::milliseconds patience) {
  if (!on()) return;
  std::string keys;
  add(keys, "reason", std::string_view(reason));
  add(keys, "queued", _queueDepth.load());
  _emit("end", keys);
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

void TQTrace::parentMessage(const TQMessage& message) {
  _bump(_fromParent);
  if (!on()) return;
  _parentId = _fromParent.load(std::memory_order_relaxed);
  std::string& keys = _reusedKeys();
  add(keys, "p", _parentId);
  _messageKeys(keys, message, message.weight());
  _emit("parent-message", keys);
}

void TQTrace::_consumed(const char* idKey, uint64_t id, std::string_view by) {
  std::string& keys = _reusedKeys();
  add(keys, idKey, id);
  add(keys, "by", by);
  _emit("consumed", keys);
}

void TQTrace::consumedParent(std::string_view by) {
  if (on()) _consumed("p", _parentId, by);
}

void TQTrace::queued(size_t depth, size_t bytes) {
  _queueDepth.store(depth, std::memory_order_relaxed);
  _queueBytes.store(bytes, std::memory_order_relaxed);
  if (!on()) return;
  _queuedIds.push_back(_parentId);
  std::string& keys = _reusedKeys();
  add(keys, "p", _parentId);
  add(keys, "depth", static_cast<uint64_t>(depth));
  add(keys, "bytes", static_cast<uint64_t>(bytes));
  _emit("queued", keys);
}

void TQTrace::queueDrained(size_t depth, size_t bytes) {
  _queueDepth.store(depth, std::memory_order_relaxed);
  _queueBytes.store(bytes, std::memory_order_relaxed);
}

void TQTrace::_trimWritten(uint64_t written) {
  while (!_sendIds.empty() && _sendBase < written) {
    _sendIds.pop_front();
    ++_sendBase;
  }
}

void TQTrace::_lost(uint64_t parentId) {
  ++_linkLost;
  std::string& keys = _reusedKeys();
  add(keys, "p", parentId);
  add(keys, "link", _linkNumber.load());
  _emit("lost", keys);
}

void TQTrace::_traceHanded(bool fromQueue, uint64_t accepted, uint64_t written) {
  uint64_t parentId = _parentId;
  if (fromQueue && !_queuedIds.empty()) {
    parentId = _queuedIds.front();
    _queuedIds.pop_front();
  }
  std::string& keys = _reusedKeys();
  add(keys, "p", parentId);
  add(keys, "link", _linkNumber.load());
  add(keys, "from-queue", fromQueue);
  _emit("handed", keys);
  _trimWritten(written);
  if (accepted > _accepted) {
    _accepted = accepted;
    _sendIds.push_back(parentId);
  } else {
    _lost(parentId);  // the link did not take it: it has closed, or the frame could not be made
  }
}

void TQTrace::handed(bool fromQueue, uint64_t accepted, uint64_t written) {
  _bump(_toDevice);
  if (on()) _traceHanded(fromQueue, accepted, written);
}

void TQTrace::handedOwn(uint64_t accepted, uint64_t written) {
  if (!on()) return;
  _trimWritten(written);
  if (accepted > _accepted) {
    _accepted = accepted;
    _sendIds.push_back(0);
  }
}

// ---- from the device ----

void TQTrace::deviceMessage(const TQMessage* message, size_t undecodableSize) {
  _bump(_fromDevice);
  if (!on()) return;
  _deviceId = _fromDevice.load(std::memory_order_relaxed);
  std::string& keys = _reusedKeys();
  add(keys, "d", _deviceId);
  add(keys, "link", _linkNumber.load());
  if (!message) {
    add(keys, "size", static_cast<uint64_t>(undecodableSize));
    _emit("device-undecodable", keys);
    return;
  }
  _messageKeys(keys, *message, message->weight());
  _emit("device-message", keys);
}

void TQTrace::consumedDevice(std::string_view by) {
  if (on()) _consumed("d", _deviceId, by);
}

void TQTrace::relayed() {
  _bump(_toParent);
  if (!on()) return;
  std::string& keys = _reusedKeys();
  add(keys, "d", _deviceId);
  _emit("relayed", keys);
}

void TQTrace::idleExit() {
  if (!on()) return;
  std::string& keys = _reusedKeys();
  add(keys, "link", _linkNumber.load());
  _emit("idle-exit", keys);
}

// ---- links and the device ----

void TQTrace::search() {
  if (on()) _emit("search", {});
}

void TQTrace::attempt() { _bump(_attempts); }

void TQTrace::attachment(bool attached, const std::string& device, uint32_t interface,
                         bool target) {
  std::string& keys = _reusedKeys();
  add(keys, "device", device);
  add(keys, "transport", std::string_view(transportName(interface)));
  add(keys, "target", target);
  _emit(attached ? "attached" : "detached", keys);
}

void TQTrace::serviceStep(std::string_view service, const char* step, int32_t error) {
  std::string& keys = _reusedKeys();
  // The sync service's start belongs to the link being made; the
  // notifier's to no link.
  if (service == kKNSyncServiceName)
    add(keys, "link", _attempts.load());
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

void TQTrace::linkUp(uint32_t interface) {
  _linkNumber.store(_attempts.load());
  _interface.store(interface);
  _bump(_links);
  _sinceWallMicros.store(wallMicrosNow());
  _linkUp.store(true);
  if (!on()) return;
  _sendIds.clear();
  _sendBase = 0;
  _accepted = 0;
  _linkLost = 0;
  std::string& keys = _reusedKeys();
  add(keys, "link", _linkNumber.load());
  add(keys, "transport", std::string_view(transportName(interface)));
  _emit("link-up", keys);
}

void TQTrace::_linkEnded(const char* cause, int error, bool isBreak) {
  _linkUp.store(false);
  _sinceWallMicros.store(wallMicrosNow());
  if (isBreak) _bump(_breaks);
  _lastCause.store(cause);
  _lastError.store(error);
  _lastEndLink.store(_linkNumber.load());
}

void TQTrace::linkDown(const char* cause, int error, bool isBreak, uint64_t accepted,
                       uint64_t written) {
  _linkEnded(cause, error, isBreak);
  if (on()) _traceLinkDown(cause, error, accepted, written);
}

void TQTrace::_traceLinkDown(const char* cause, int error, uint64_t accepted, uint64_t written) {
  _trimWritten(written);
  // Frames the link took after the last hand-over seen here cannot be:
  // every hand-over is seen. Those it took and did not write whole are
  // lost, in the order handed.
  (void)accepted;
  std::deque<uint64_t> unsent;
  unsent.swap(_sendIds);
  for (uint64_t id : unsent)
    if (id != 0) _lost(id);
  std::string& keys = _reusedKeys();
  add(keys, "link", _linkNumber.load());
  add(keys, "cause", std::string_view(cause));
  addErrno(keys, error);
  add(keys, "unsent", _linkLost);
  _emit("link-down", keys);
  _sendBase = 0;
  _accepted = 0;
  _linkLost = 0;
}

void TQTrace::refused(const char* side, size_t size) {
  _refused.fetch_add(1, std::memory_order_relaxed);
  if (!on()) return;
  std::string keys;
  add(keys, "from", std::string_view(side));
  add(keys, "size", static_cast<uint64_t>(size));
  _emit("refused", keys);
}

void TQTrace::refusedParent(size_t size) {
  _refused.fetch_add(1, std::memory_order_relaxed);
  if (!on()) return;
  std::string& keys = _reusedKeys();
  add(keys, "p", _parentId);
  add(keys, "from", std::string_view("parent"));
  add(keys, "size", static_cast<uint64_t>(size));
  _emit("refused", keys);
}

void TQTrace::linkDownHandingBack(const char* cause, uint64_t written) {
  _linkEnded(cause, 0, false);
  if (!on()) return;
  _trimWritten(written);
  std::deque<uint64_t> back;
  back.swap(_sendIds);
  for (auto it = back.rbegin(); it != back.rend(); ++it)
    if (*it != 0) _queuedIds.push_front(*it);
  for (const uint64_t id : back) {
    if (id == 0) continue;
    std::string& keys = _reusedKeys();
    add(keys, "p", id);
    add(keys, "link", _linkNumber.load());
    _emit("handed-back", keys);
  }
  std::string& keys = _reusedKeys();
  add(keys, "link", _linkNumber.load());
  add(keys, "cause", std::string_view(cause));
  addErrno(keys, 0);
  add(keys, "unsent", _linkLost);
  _emit("link-down", keys);
  _sendBase = 0;
  _accepted = 0;
  _linkLost = 0;
}

void TQTrace::notifier(bool listening, int32_t error) {
  const int state = listening ? 1 : 2;
  if (_notifier.exchange(state) == state) return;
  if (!on()) return;
  std::string& keys = _reusedKeys();
  add(keys, "state", std::string_view(listening ? "listening" : "deaf"));
  if (!listening && error != kKNSuccess) {
    addSigned(keys, "error", error);
    add(keys, "text", KNDCopyErrorDescription(error).value_or(""));
  }
  _emit("notifier", keys);
}

std::string TQTrace::stateLine() const {
  const bool up = _linkUp.load();
  const char* cause = _lastCause.load();
  const int error = _lastError.load();
  const int notifier = _notifier.load();
  std::string line = "tqh state:";
  line += up ? " link=up" : " link=down";
  line += " transport=";
  line += up ? transportName(_interface.load()) : "none";
  line += " number=" + std::to_string(_linkNumber.load());
  line += " since=" + isoTime(_sinceWallMicros.load());
  line += _idleExited.load() ? " idle-exited=yes" : " idle-exited=no";
  line += " queued=" + std::to_string(_queueDepth.load());
  line += " queued-bytes=" + std::to_string(_queueBytes.load());
  line += " from-parent=" + std::to_string(_fromParent.load());
  line += " to-device=" + std::to_string(_toDevice.load());
  line += " from-device=" + std::to_string(_fromDevice.load());
  line += " to-parent=" + std::to_string(_toParent.load());
  line += " links=" + std::to_string(_links.load());
  line += " breaks=" + std::to_string(_breaks.load());
  line += " last-end=";
  TQTraceAppendString(line, cause ? cause : "none");
  line += " last-end-link=" + std::to_string(_lastEndLink.load());
  line += " last-errno=" + (error ? std::to_string(error) : std::string("none"));
  line += " notifier=";
  line += notifier == 1 ? "listening" : notifier == 2 ? "deaf" : "none";
  line += " refused=" + std::to_string(_refused.load());
  return line;
}
