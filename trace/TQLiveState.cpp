#include "trace/TQLiveState.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "platform/kestrane/Kestrane.h"
#include "trace/TQTraceJson.h"

int64_t TQTraceWallMicrosNow() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string TQTraceIsoTime(int64_t micros) {
  const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(micros % 1'000'000));
  return text;
}

const char* TQTraceTransportName(uint32_t interface) {
  if (interface == kKNInterfaceCable) return "cable";
  if (interface == kKNInterfaceWiFi) return "wifi";
  return "unknown";
}

TQLiveState::TQLiveState() { _sinceWallMicros.store(TQTraceWallMicrosNow()); }

void TQLiveState::linkUp(uint32_t interface) {
  _linkNumber.store(_attempts.load());
  _interface.store(interface);
  _bump(_links);
  _sinceWallMicros.store(TQTraceWallMicrosNow());
  _linkUp.store(true);
}

void TQLiveState::linkEnded(const char* cause, int error, bool isBreak) {
  _linkUp.store(false);
  _sinceWallMicros.store(TQTraceWallMicrosNow());
  if (isBreak) _bump(_breaks);
  _lastCause.store(cause);
  _lastError.store(error);
  _lastEndLink.store(_linkNumber.load());
}

std::string TQLiveState::line() const {
  const bool up = _linkUp.load();
  const char* cause = _lastCause.load();
  const int error = _lastError.load();
  const int notifier = _notifier.load();
  std::string line = "tqh state:";
  line += up ? " link=up" : " link=down";
  line += " transport=";
  line += up ? TQTraceTransportName(_interface.load()) : "none";
  line += " number=" + std::to_string(_linkNumber.load());
  line += " since=" + TQTraceIsoTime(_sinceWallMicros.load());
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
