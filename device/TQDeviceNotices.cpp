#include "device/TQDeviceNotices.h"

#include <unistd.h>

#include <atomic>

#include "logging/TQLogging.h"
#include "platform/kestrane/Kestrane.h"
#include "platform/runtime/PrintableText.h"
#include "platform/runtime/WriteWithoutWaiting.h"

namespace {

// The level of the log lines that these notices stand in for.
constexpr int kHiddenLineLevel = 3;

// Writes `line` once per `told`, when standard output does not already get
// the log line about the same trouble.
void noticeOnce(std::atomic<bool>& told, const std::string& line) {
  if (TQLogGetOutputLevel() >= kHiddenLineLevel) return;
  if (told.exchange(true)) return;
  const std::string text = line + "\n";
  (void)writeWithoutWaiting(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

void TQNoticeBrokerUnreachable(const std::optional<std::string>& why) {
  static std::atomic<bool> told{false};
  noticeOnce(told, "tqh: cannot reach the device broker at " + escapeControlBytes(KNCopyBrokerSocketPath()) + " (" +
                       escapeControlBytes(why.value_or("broker unreachable")) +
                       "); tqh keeps trying (KESTRANE_SOCKET names the broker's socket)");
}

void TQNoticeDeviceNotPaired(const std::string& identifier) {
  static std::atomic<bool> told{false};
  noticeOnce(told, "tqh: device " + escapeControlBytes(identifier) +
                       " is attached but not paired with this host; tqh keeps trying");
}
