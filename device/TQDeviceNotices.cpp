#include "device/TQDeviceNotices.h"

#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "logging/TQLogging.h"
#include "platform/kestrane/Kestrane.h"
#include "platform/runtime/Mutex.h"
#include "platform/runtime/PrintableText.h"
#include "platform/runtime/WriteWithoutWaiting.h"

namespace {

// The level of the log lines that these notices stand in for.
constexpr int kHiddenLineLevel = 3;

void writeNotice(const std::string& text) {
  (void)writeWithoutWaiting(STDERR_FILENO, text.data(), text.size());
}

// Whether the parent link is open yet, and the lines kept back until it is.
enum class LinkPhase { Opening, Open, Ended };
struct Notices {
  Mutex mutex;
  LinkPhase phase TQ_GUARDED_BY(mutex) = LinkPhase::Opening;
  std::vector<std::string> kept TQ_GUARDED_BY(mutex);
};

// Never destroyed: a notice may come while the process ends.
Notices& notices() {
  static Notices* const held = new Notices;
  return *held;
}

// Writes `line` once per `told`, when standard output does not already get
// the log line about the same trouble, and the parent link is open.
void noticeOnce(std::atomic<bool>& told, const std::string& line) {
  if (TQLogGetOutputLevel() >= kHiddenLineLevel) return;
  if (told.exchange(true)) return;
  std::string text = line + "\n";
  Notices& all = notices();
  MutexLock lock(all.mutex);
  if (all.phase == LinkPhase::Opening)
    all.kept.push_back(std::move(text));
  else if (all.phase == LinkPhase::Open)
    writeNotice(text);
}

}  // namespace

void TQNoticeBrokerUnreachable(const std::optional<std::string>& why) {
  static std::atomic<bool> told{false};
  noticeOnce(told, "tqh: cannot reach the device broker at " +
                       escapeControlBytes(KNCopyBrokerSocketPath()) + " (" +
                       escapeControlBytes(why.value_or("broker unreachable")) +
                       "); tqh keeps trying (KESTRANE_SOCKET names the broker's socket)");
}

void TQNoticeDeviceNotPaired(const std::string& identifier) {
  static std::atomic<bool> told{false};
  noticeOnce(told, "tqh: device " + escapeControlBytes(identifier) +
                       " is attached but not paired with this host; tqh keeps trying");
}

void TQNoticesParentLinkOpened() {
  Notices& all = notices();
  MutexLock lock(all.mutex);
  if (all.phase != LinkPhase::Opening) return;
  all.phase = LinkPhase::Open;
  for (const std::string& text : all.kept) writeNotice(text);
  all.kept.clear();
}

void TQNoticesParentLinkEnded() {
  Notices& all = notices();
  MutexLock lock(all.mutex);
  all.phase = LinkPhase::Ended;
  all.kept.clear();
}
