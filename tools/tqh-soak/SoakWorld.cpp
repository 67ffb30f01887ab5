/*
 * Turns the schedule's actions into text commands for tqh-devsim and keeps the soak's own picture
 * of the attachments, the injected failures and the last disturbance in step with them. An action
 * that may upset tqh's notifier notes that first, warns the device side where a link may end,
 * sends its command and changes the table only when the reply is good. That picture then decides
 * whether a posted wake had to be heard. A lost reply stops the run, and the wait for the notifier
 * gives up on it.
 */
#include "tools/tqh-soak/SoakWorld.h"

#include <thread>

#include "platform/kestrane/Kestrane.h"
#include "tools/tqh-soak/SoakDevice.h"
#include "tools/tqh-soak/SoakLedger.h"
#include "tools/tqh-soak/SoakParent.h"

void SoakAttachments::set(uint64_t id, SoakAttachment attachment) {
  std::lock_guard<std::mutex> hold(_mutex);
  _table[id] = std::move(attachment);
}

// Hands out a copy, so a change to it reaches the table only through set().
std::optional<SoakAttachment> SoakAttachments::get(uint64_t id) {
  std::lock_guard<std::mutex> hold(_mutex);
  auto found = _table.find(id);
  if (found == _table.end()) return std::nullopt;
  return found->second;
}

std::string SoakAttachments::identifierOf(uint64_t id) {
  std::lock_guard<std::mutex> hold(_mutex);
  auto found = _table.find(id);
  return found == _table.end() ? std::string() : found->second.identifier;
}

// An empty `identifier` selects every device. Detached entries stay in the table and are filtered
// out here; the ids come in ascending order, as the map keeps them.
std::vector<uint64_t> SoakAttachments::attached(const std::string& identifier) {
  std::lock_guard<std::mutex> hold(_mutex);
  std::vector<uint64_t> ids;
  for (const auto& [id, a] : _table)
    if (a.attached && (identifier.empty() || a.identifier == identifier)) ids.push_back(id);
  return ids;
}

// Only the first lost reply becomes a finding, since the run counts as stopped from then on. A
// whole reply that says no is left to the caller to judge.
SoakControl::Reply SoakWorld::ctl(const std::string& line) {
  SoakControl::Reply reply = _control.command(line);
  if (reply.lost && !_stopped) {
    _ledger.finding("soak: tqh-devsim gave no whole reply to \"" + line + "\"");
    _stopped = true;
  }
  return reply;
}

std::optional<uint64_t> SoakWorld::attach(const std::string& identifier, bool cable, bool paired) {
  if (identifier == kSoakTarget) notifierDisturbed();
  // The table learns the attachment under its lock, so that the device side
  // (which looks it up when tqh connects) never misses it for long.
  return _attachments.withLock(
      [&](std::map<uint64_t, SoakAttachment>& table) -> std::optional<uint64_t> {
        // The table is locked while the command runs, so nothing in here may call the table's own
        // methods: they take the same lock, and a std::mutex cannot be taken twice by one thread.
        const auto reply = ctl("attach " + identifier + (cable ? " cable" : " wifi") +
                               (paired ? "" : " unpaired"));
        if (!reply.ok) return std::nullopt;
        const uint64_t id = std::stoull(reply.text);
        table[id] = SoakAttachment{identifier, cable, paired, true};
        return id;
      });
}

void SoakWorld::detach(uint64_t id) {
  if (_attachments.identifierOf(id) == kSoakTarget) notifierDisturbed();
  // Told before the command goes out, because the link may end before the reply is back.
  _device.deviceGoing(id);
  // A refused command leaves the entry marked as attached.
  if (!ctl("detach #" + std::to_string(id)).ok) return;
  if (auto a = _attachments.get(id)) {
    // The entry is kept, not erased, so get() and identifierOf() still answer for a device that
    // has left.
    a->attached = false;
    _attachments.set(id, *a);
  }
}

bool SoakWorld::setPaired(uint64_t id, bool paired) {
  if (_attachments.identifierOf(id) == kSoakTarget) notifierDisturbed();
  if (!ctl((paired ? "pair #" : "unpair #") + std::to_string(id)).ok) return false;
  if (auto a = _attachments.get(id)) {
    a->paired = paired;
    _attachments.set(id, *a);
  }
  return true;
}

// Posts the wake on every attachment of the target; one that hears it is enough. Whether silence
// would be a fault is settled before posting, from the state at that moment, and the ledger gets
// both answers.
bool SoakWorld::wake(bool mustBeHeard) {
  _lastWake = Clock::now();
  const std::vector<uint64_t> targets = _attachments.attached(kSoakTarget);
  // Due: the device is there and paired, nothing injected is left for the
  // notifier to meet, and the pauses after the last disturbance are over.
  notePendingFaults();
  // The first excuse found stands, and a single unpaired attachment is enough even if another one
  // is paired.
  std::string excuse;
  for (const uint64_t id : targets)
    if (const auto a = _attachments.get(id); a && !a->paired) excuse = "an attachment not paired";
  if (excuse.empty() && _faultsPending) excuse = "injected failures pending";
  if (excuse.empty() && _lastWake - _notifierDisturbed < _notifierGrace)
    excuse = "within the retry pauses after a disturbance";
  // For a caller that has just seen the notifier listening: no excuse counts then, and silence is
  // held against tqh.
  if (mustBeHeard) excuse.clear();
  const bool due = excuse.empty();
  bool heard = false;
  for (const uint64_t id : targets) {
    const auto reply =
        ctl("notify-heard #" + std::to_string(id) + " " + kKNIdleWakeNotificationName);
    // A reply beginning "0 " means no listener; the space keeps the test to the number 0 itself.
    heard |= reply.ok && reply.text.rfind("0 ", 0) != 0;
  }
  // With no target attached nothing was posted, so the ledger hears nothing, though the wake is
  // still counted in the totals below.
  if (!targets.empty()) {
    const auto since =
        std::chrono::duration_cast<std::chrono::milliseconds>(_lastWake - _notifierDisturbed);
    _ledger.wakePosted(heard, due,
                       "(" + std::to_string(since.count()) + " ms after the last disturbance)",
                       excuse);
  }
  count(heard ? "idle-wake notification" : "idle-wake notification (nobody listening)");
  return heard;
}

void SoakWorld::notePendingFaults() {
  const auto reply = ctl("pending-faults");
  // A failed query counts as pending, which excuses a silent wake rather than blaming tqh for it.
  // Looks that read "1", "0", "0" note a disturbance on the first two: the second still follows a
  // pending failure.
  const bool pending = !reply.ok || reply.text != "0";
  // The last injected failure was met (or cleared) since the last look: the
  // notifier may have met it just now.
  if (pending || _faultsPending) notifierDisturbed();
  _faultsPending = pending;
}

// The disturbance is noted before and after, so that the time the broker was down does not use up
// the notifier's grace.
bool SoakWorld::restartBroker(uint32_t downMs) {
  notifierDisturbed();
  _device.brokerGoing();
  const auto reply = ctl("restart-broker " + std::to_string(downMs));
  uint64_t started = 0;
  if (reply.ok) started = std::stoull(reply.text);
  // Called after a failed restart too, then with 0, so that each brokerGoing() has its
  // counterpart.
  _device.brokerBack(started);
  notifierDisturbed();
  _faultsPending = false;  // a restart forgets them
  // A lost reply was already reported by ctl(), which also stopped the run; only a whole refusal
  // is new here.
  if (!reply.ok && !reply.lost) {
    _ledger.finding("soak: the broker did not come back after a restart: " + reply.text);
    stop();
  }
  return reply.ok;
}

// False also when the command worked but closed nothing, which the reply "0" says.
bool SoakWorld::closeNotifications() {
  notifierDisturbed();
  const auto reply = ctl(std::string("close-notifications ") + kSoakTarget);
  notifierDisturbed();
  return reply.ok && reply.text != "0";
}

// For `id` 0 the target's attachments are read anew each round, so one that attaches during the
// wait counts. At least one round runs even with a timeout of 0, and the deadline is checked only
// between rounds.
bool SoakWorld::waitForNotifier(uint64_t id, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    const std::vector<uint64_t> ids =
        id ? std::vector<uint64_t>{id} : _attachments.attached(kSoakTarget);
    for (const uint64_t each : ids)
      if (ctl("wait-observed #" + std::to_string(each) + " " + kKNIdleWakeNotificationName + " 0.2")
              .ok)
        return true;
    // The commands above do their own short waiting; without any attachment the loop would spin.
    if (ids.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (Clock::now() < deadline && !_stopped);
  return false;
}

// A count of 0 takes an injection back, where the schedule sends 1 or more. The target is then
// paired, or attached by cable if absent; both disturb the notifier, so callers wait for it before
// they expect a wake to be heard.
void SoakWorld::clearFaults() {
  for (const char* request : kSoakRequests) {
    ctl(std::string("fail ") + request + " 0 1");
    ctl(std::string("break ") + request + " 0 close");
  }
  const std::vector<uint64_t> ids = _attachments.attached(kSoakTarget);
  for (const uint64_t id : ids)
    if (const auto a = _attachments.get(id); a && !a->paired) setPaired(id, true);
  if (ids.empty()) attach(kSoakTarget, true, true);
}

// Each number is noted as soon as its message is sent. Sending can block while tqh takes nothing
// more, which is why soakStalledIdleExit() runs this on another thread, with a random source that
// the schedule does not share.
void SoakWorld::parentBurst(int count, SoakRandom& random) {
  for (int i = 0; i < count; ++i) {
    noteParentSeq(_parent.sendMessage());
    if (random.chance(50))
      std::this_thread::sleep_for(std::chrono::microseconds(random.below(2000)));
  }
}
