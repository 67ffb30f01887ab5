// The chaos of a soak run: one step at a time, drawn from the seed with
// fixed weights, each a burst of traffic, a fault of the device, the
// attachments or the broker, an idle exit or a wake, or a pause.
// Used on the run's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "tools/tqh-soak/SoakRandom.h"

class SoakDevice;
class SoakLedger;
class SoakParent;
class SoakWorld;

// The idle exit of a device that has stopped reading, while the parent
// sends a burst: `burst` runs on a thread of its own; once it has returned,
// or after `patience`, the calling thread waits `pause`, then runs
// `idleExit` and `resume` (the device reads again), and waits for the
// burst. A burst that tqh cannot take before the device reads again thus
// holds nothing. Answers what `idleExit` answered.
bool soakStalledIdleExit(const std::function<void()>& burst, const std::function<bool()>& idleExit,
                         const std::function<void()>& resume, std::chrono::milliseconds patience,
                         std::chrono::milliseconds pause);

class SoakSchedule {
 public:
  // `patienceMs`: how long tqh may take to bring a link back once nothing
  // stands in its way; `endPatienceMs`: how long a link may stay open after
  // the device gave it a cause to end.
  SoakSchedule(SoakWorld& world, SoakLedger& ledger, SoakDevice& device, SoakParent& parent,
               SoakRandom& random, int patienceMs, int endPatienceMs);

  // One step.
  void step();

 private:
  enum class Action {
    ParentBurst,
    DeviceBurst,
    DevicePong,
    ParentJunk,
    DeviceUndecodable,
    DeviceClose,
    MidFrame,
    Oversize,
    IdleExit,
    Wake,
    QuietIdle,
    Detach,
    Attach,
    Pairing,
    Fail,
    Break,
    Pause,
    Settle,
    BrokerRestart,
    WifiThenCable,
    NotificationClose,
  };
  struct Weighted {
    Action action;
    uint64_t weight;
  };
  static const Weighted kWeights[];

  void _do(Action action);
  void _detach();
  void _attach();
  void _pairing();
  void _quietIdle();
  void _brokerRestart();
  void _wifiThenCable();
  void _notificationClose();
  // After a fault with nothing else in the way: tqh's notifier listens
  // again (on `id`, or any target attachment for 0) within the patience,
  // and hears a wake at once.
  void _notifierMustHear(uint64_t id, const std::string& after);

  SoakWorld& _world;
  SoakLedger& _ledger;
  SoakDevice& _device;
  SoakParent& _parent;
  SoakRandom& _random;
  const int _patienceMs;
  const int _endPatienceMs;
};
