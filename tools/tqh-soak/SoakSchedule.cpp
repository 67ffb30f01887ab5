#include "tools/tqh-soak/SoakSchedule.h"

#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/tqh-soak/SoakDevice.h"
#include "tools/tqh-soak/SoakLedger.h"
#include "tools/tqh-soak/SoakParent.h"
#include "tools/tqh-soak/SoakWorld.h"

namespace {

// Codes an injected failure answers with; never 0, which would make a
// failed request look carried out.
constexpr int32_t kCodes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 42, -5};

// How long the idle exit of a device that does not read waits for the
// parent's burst to be taken before it comes anyway (soakStalledIdleExit).
constexpr int kStalledBurstPatienceSeconds = 5;

}  // namespace

bool soakStalledIdleExit(const std::function<void()>& burst, const std::function<bool()>& idleExit,
                         const std::function<void()>& resume, std::chrono::milliseconds patience,
                         std::chrono::milliseconds pause) {
  // The burst may be more than tqh holds for a device that does not read
  // (bodies of up to 1 MiB, and the backlog of a break may have gone to
  // this link just before): tqh then stops taking the parent's messages, as
  // it must, until the device reads again, which it does only after the
  // idle exit. Sent from the calling thread, such a burst would hold the
  // schedule for good. So it goes from a thread of its own (the only one
  // that sends to the parent meanwhile), and the idle exit comes once the
  // burst is done or has waited `patience` for tqh.
  std::mutex mutex;
  std::condition_variable doneChanged;
  bool done = false;
  std::thread sender([&] {
    burst();
    {
      std::lock_guard<std::mutex> hold(mutex);
      done = true;
    }
    doneChanged.notify_all();
  });
  {
    std::unique_lock<std::mutex> hold(mutex);
    doneChanged.wait_for(hold, patience, [&] { return done; });
  }
  std::this_thread::sleep_for(pause);
  const bool exited = idleExit();
  resume();
  sender.join();
  return exited;
}

// Traffic most of the time, so that messages meet every fault.
const SoakSchedule::Weighted SoakSchedule::kWeights[] = {
    {Action::ParentBurst, 250},
    {Action::DeviceBurst, 200},
    {Action::DevicePong, 30},
    {Action::ParentJunk, 15},
    {Action::DeviceUndecodable, 40},
    {Action::DeviceClose, 35},
    {Action::MidFrame, 35},
    {Action::Oversize, 20},
    {Action::IdleExit, 45},
    {Action::Wake, 50},
    {Action::QuietIdle, 5},
    {Action::Detach, 40},
    {Action::Attach, 45},
    {Action::Pairing, 25},
    {Action::Fail, 30},
    {Action::Break, 20},
    {Action::Pause, 25},
    {Action::Settle, 40},
    {Action::BrokerRestart, 3},
    {Action::WifiThenCable, 4},
    {Action::NotificationClose, 4},
};

SoakSchedule::SoakSchedule(SoakWorld& world, SoakLedger& ledger, SoakDevice& device,
                           SoakParent& parent, SoakRandom& random, int patienceMs,
                           int endPatienceMs)
    : _world(world),
      _ledger(ledger),
      _device(device),
      _parent(parent),
      _random(random),
      _patienceMs(patienceMs),
      _endPatienceMs(endPatienceMs) {}

void SoakSchedule::step() {
  // Keep the device around most of the time, or the run is all waiting.
  if (_world.attachments().attached(kSoakTarget).empty() && _random.chance(300)) {
    _do(Action::Attach);
    return;
  }
  uint64_t total = 0;
  for (const Weighted& w : kWeights) total += w.weight;
  uint64_t pick = _random.below(total);
  for (const Weighted& w : kWeights) {
    if (pick < w.weight) {
      _do(w.action);
      break;
    }
    pick -= w.weight;
  }
  // Injected failures that are still due, or were met just now, excuse an
  // unheard wake for a while.
  _world.notePendingFaults();
}

void SoakSchedule::_do(Action action) {
  const uint32_t live = _device.liveConnection();
  switch (action) {
    case Action::ParentBurst:
      _world.parentBurst(static_cast<int>(_random.between(1, 60)), _random);
      break;
    case Action::DeviceBurst:
      if (live) _device.sendMessages(live, static_cast<int>(_random.between(1, 40)));
      break;
    case Action::DevicePong:
      if (live && _device.sendPongs(live, static_cast<int>(_random.between(1, 3))))
        _world.count("device Pong");
      break;
    case Action::ParentJunk: {
      std::vector<uint8_t> frame{0, 0, 0, 0};
      if (_random.chance(500)) {
        frame = {6, 0, 0, 0, 'j', 'u', 'n', 'k', '!', '!'};
        _world.count("parent undecodable frame");
      } else {
        _world.count("parent zero-length frame");
      }
      _parent.sendBytes(frame);
      break;
    }
    case Action::DeviceUndecodable:
      if (!live) break;
      for (uint64_t n = _random.between(1, 3); n > 0; --n)
        if (_device.sendUndecodable(live, _random))
          _world.count("device undecodable or empty body");
      break;
    case Action::DeviceClose:
    case Action::MidFrame:
    case Action::Oversize:
    case Action::IdleExit:
      if (!live) break;
      if (_random.chance(500)) _device.sendMessages(live, static_cast<int>(_random.between(1, 10)));
      if (action == Action::DeviceClose && _device.closeCleanly(live)) _world.count("device close");
      if (action == Action::MidFrame && _device.closeMidFrame(live, _random))
        _world.count("device close mid-frame");
      if (action == Action::Oversize && _device.sendOversize(live, _random))
        _world.count("device oversize length");
      if (action == Action::IdleExit) {
        // Now and then the device has stopped reading, so that tqh's link
        // holds frames it has not written when the idle exit comes: those
        // must come on the next link.
        const bool stalled = _random.chance(330) && _device.holdReading(live, true);
        if (!stalled) {
          if (_device.sendIdleExit(live)) _world.count("idle exit");
          break;
        }
        const int count = static_cast<int>(_random.between(200, 600));
        const auto pause = std::chrono::milliseconds(_random.between(20, 200));
        SoakRandom burstRandom(_random.next());
        const bool exited = soakStalledIdleExit(
            [&] { _world.parentBurst(count, burstRandom); },
            [&] { return _device.sendIdleExit(live); }, [&] { _device.holdReading(live, false); },
            std::chrono::seconds(kStalledBurstPatienceSeconds), pause);
        if (exited) _world.count("idle exit, the device not reading");
      }
      break;
    case Action::Wake: _world.wake(); break;
    case Action::QuietIdle: _quietIdle(); break;
    case Action::Detach: _detach(); break;
    case Action::Attach: _attach(); break;
    case Action::Pairing: _pairing(); break;
    case Action::Fail: {
      const char* request = kSoakRequests[_random.below(std::size(kSoakRequests))];
      const int32_t code = kCodes[_random.below(std::size(kCodes))];
      if (_world
              .ctl(std::string("fail ") + request + " " + std::to_string(_random.between(1, 3)) +
                   " " + std::to_string(code) + " injected by the soak")
              .ok)
        _world.count(std::string("fail ") + request);
      break;
    }
    case Action::Break: {
      const char* request = kSoakRequests[_random.below(std::size(kSoakRequests))];
      const char* kinds[] = {"close", "garbage", "no-result"};
      const char* kind = kinds[_random.below(3)];
      if (_world
              .ctl(std::string("break ") + request + " " + std::to_string(_random.between(1, 2)) +
                   " " + kind)
              .ok)
        _world.count(std::string("break ") + request + " " + kind);
      break;
    }
    case Action::Pause:
      std::this_thread::sleep_for(std::chrono::milliseconds(_random.between(10, 150)));
      break;
    case Action::Settle: _device.waitForLiveAfter(0, 500); break;
    case Action::BrokerRestart: _brokerRestart(); break;
    case Action::WifiThenCable: _wifiThenCable(); break;
    case Action::NotificationClose: _notificationClose(); break;
  }
}

// The broker dies and comes back with the devices attached as before: tqh's
// links end (the parent hears "ConnectionInvalid"), its notifier's
// subscription stops, and both must come back by themselves.
void SoakSchedule::_brokerRestart() {
  // Not while a link is ending for a cause of its own: the restart would
  // blur which cause ended it (an idle exit that tqh had not acted on yet
  // would become a break).
  if (_device.ending() > 0) return;
  const uint32_t downMs = static_cast<uint32_t>(_random.below(400));
  if (!_world.restartBroker(downMs)) return;
  _world.count(downMs < 50 ? "broker restart (back at once)" : "broker restart (down a while)");
  if (_random.chance(500)) {
    _world.clearFaults();
    _notifierMustHear(0, "a broker restart");
  }
}

// The link runs over Wi-Fi, the cable attaches (tqh's notifier upgrades to
// it, its notification connection stays on Wi-Fi), then the Wi-Fi
// attachment leaves: the notifier must be listening on the cable.
void SoakSchedule::_wifiThenCable() {
  SoakAttachments& table = _world.attachments();
  _world.clearFaults();
  for (const uint64_t id : table.attached(kSoakTarget)) {
    if (_device.endingOn(id)) return;  // a cause under way: try another time
    if (const auto a = table.get(id); a && a->cable) _world.detach(id);
  }
  std::vector<uint64_t> wifi = table.attached(kSoakTarget);
  if (wifi.empty()) {
    const auto id = _world.attach(kSoakTarget, false, true);
    if (!id) return;
    wifi = {*id};
  }
  // The link and the notifier on Wi-Fi first; a link in an idle exit is
  // woken by the parent.
  if (!_device.liveConnection()) _world.parentBurst(1, _random);
  const auto deadline = SoakWorld::Clock::now() + std::chrono::milliseconds(_patienceMs);
  while (_device.deviceOf(_device.liveConnection()) != wifi[0] &&
         SoakWorld::Clock::now() < deadline)
    _device.waitForLiveAfter(0, 100);
  if (_device.deviceOf(_device.liveConnection()) != wifi[0]) return;  // the link watch reports it
  if (!_world.waitForNotifier(wifi[0], _patienceMs)) {
    _ledger.finding("notifier: tqh's notifier did not listen on the Wi-Fi attachment #" +
                    std::to_string(wifi[0]));
    return;
  }
  const auto cable = _world.attach(kSoakTarget, true, true);
  if (!cable) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(_random.between(0, 300)));
  _world.detach(wifi[0]);
  _world.count("Wi-Fi link, cable attaches, Wi-Fi leaves");
  _notifierMustHear(*cable, "the Wi-Fi attachment left the cable in its place");
}

// The device's notification service ends while the target stays attached:
// its notification connections close without a detachment, and tqh's
// notifier must start the service again by itself.
void SoakSchedule::_notificationClose() {
  if (_world.attachments().attached(kSoakTarget).empty()) return;
  if (!_world.closeNotifications()) return;  // none was open: the notifier is between two
  _world.count("device closes its notification connection");
  if (_random.chance(500)) {
    _world.clearFaults();
    _notifierMustHear(0, "the device closed its notification connection");
  }
}

void SoakSchedule::_notifierMustHear(uint64_t id, const std::string& after) {
  if (!_world.waitForNotifier(id, _patienceMs)) {
    _ledger.finding("notifier: tqh's notifier did not listen again within " +
                    std::to_string(_patienceMs / 1000) + " s after " + after);
    return;
  }
  if (!_world.wake(true))
    _ledger.finding("notifier: a wake right after the notifier listened again was not heard");
}

// One attachment, or both of the target at once. Never one whose link is
// still ending: the detachment would blur which cause ended it.
void SoakSchedule::_detach() {
  SoakAttachments& table = _world.attachments();
  std::vector<uint64_t> candidates;
  for (const uint64_t id : table.attached(""))
    if (!_device.endingOn(id)) candidates.push_back(id);
  if (candidates.empty()) return;
  const std::vector<uint64_t> targets = table.attached(kSoakTarget);
  if (targets.size() >= 2 && _random.chance(250) && !_device.endingOn(targets[0]) &&
      !_device.endingOn(targets[1])) {
    _world.detach(targets[0]);
    _world.detach(targets[1]);
    _world.count("detach cable and Wi-Fi at once");
    return;
  }
  const uint64_t id = candidates[_random.below(candidates.size())];
  const auto a = table.get(id);
  _world.detach(id);
  if (a)
    _world.count(std::string("detach ") + (a->identifier == kSoakTarget ? "" : "other device ") +
                 (a->cable ? "cable" : "Wi-Fi"));
}

// The target by cable or Wi-Fi (at most one of each), both at once, or the
// other device; now and then unpaired.
void SoakSchedule::_attach() {
  SoakAttachments& table = _world.attachments();
  const uint64_t pick = _random.below(10);
  const bool paired = !_random.chance(50);
  if (pick < 2) {
    if (table.attached(kSoakOther).empty() && _world.attach(kSoakOther, _random.chance(500), true))
      _world.count("attach other device");
    return;
  }
  bool hasCable = false, hasWifi = false;
  for (const uint64_t id : table.attached(kSoakTarget))
    if (const auto a = table.get(id)) (a->cable ? hasCable : hasWifi) = true;
  if (pick < 4 && !hasCable && !hasWifi) {
    if (_world.attach(kSoakTarget, true, paired) && _world.attach(kSoakTarget, false, true))
      _world.count("attach cable and Wi-Fi at once");
    return;
  }
  const bool cable = _random.chance(500);
  if (cable ? hasCable : hasWifi) return;
  if (_world.attach(kSoakTarget, cable, paired))
    _world.count(std::string("attach ") + (cable ? "cable" : "Wi-Fi") +
                 (paired ? "" : " unpaired"));
}

// An unpaired device keeps the link away until a person pairs it again;
// the soak does so at the next turn of this kind.
void SoakSchedule::_pairing() {
  SoakAttachments& table = _world.attachments();
  const std::vector<uint64_t> ids = table.attached(kSoakTarget);
  if (ids.empty()) return;
  uint64_t id = ids[_random.below(ids.size())];
  for (const uint64_t candidate : ids)
    if (const auto a = table.get(candidate); a && !a->paired) id = candidate;
  const auto a = table.get(id);
  if (!a) return;
  if (_world.setPaired(id, !a->paired)) _world.count(a->paired ? "unpair" : "pair again");
}

// An idle exit with nothing to wake tqh: it must stay away from the device
// until the wake, and come back after it.
void SoakSchedule::_quietIdle() {
  _world.clearFaults();
  // Every message the parent sent must be through: one still on its way
  // would find no link and wake tqh by right.
  if (_world.lastParentSeq() && !_device.waitForParentMessage(_world.lastParentSeq(), 3000)) return;
  const auto sinceWake = SoakWorld::Clock::now() - _world.lastWake();
  if (sinceWake < std::chrono::seconds(1))
    std::this_thread::sleep_for(std::chrono::seconds(1) - sinceWake);
  const uint32_t connection = _device.liveConnection();
  if (!connection || !_device.sendIdleExit(connection)) return;
  _world.count("idle exit, then quiet");
  if (!_device.waitForEnd(connection, _endPatienceMs)) return;  // the run's watch reports it
  const uint32_t before = _device.connectionCount();
  const auto quiet = std::chrono::milliseconds(_random.between(300, 1200));
  if (_random.chance(300) && _world.attachments().attached(kSoakOther).empty() &&
      _world.attach(kSoakOther, _random.chance(500), true))
    _world.count("attach other device");
  std::this_thread::sleep_for(quiet);
  if (_device.connectionCount() != before)
    _ledger.finding("link: tqh brought up link " + std::to_string(_device.connectionCount()) +
                    " during an idle exit, with nothing to wake it");
  const bool byNotification = _random.chance(500) && _world.wake();
  if (!byNotification) {
    _world.parentBurst(1, _random);
    _world.count("parent message during an idle exit");
  }
  if (!_device.waitForLiveAfter(before, _patienceMs))
    _ledger.finding(std::string("link: the wake by ") +
                    (byNotification ? "notification" : "parent message") +
                    " did not bring the link back after an idle exit");
}
