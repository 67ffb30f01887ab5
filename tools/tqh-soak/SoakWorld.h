// What a soak run acts on, and the acts that its schedule and its recovery
// share: the simulator's control socket with the table of attachments,
// the device's sync service and the parent.
// Owned by the run and used on the run's thread; the attachment table may
// also be read from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/tqh-soak/SoakDevsim.h"
#include "tools/tqh-soak/SoakRandom.h"

class SoakDevice;
class SoakLedger;
class SoakParent;

// The device that tqh serves, another one that it must leave alone, and
// the library identifier it is given.
inline constexpr const char* kSoakTarget = "soak-dev";
inline constexpr const char* kSoakOther = "other-dev";
inline constexpr const char* kSoakLibrary = "org.tenquil.soak-library";
// The broker's requests, as the control protocol names them.
inline constexpr const char* kSoakRequests[] = {"Listen",       "Connect",     "ValidatePairing",
                                                "StartSession", "StopSession", "Disconnect",
                                                "StartService"};

struct SoakAttachment {
  std::string identifier;
  bool cable = true;
  bool paired = true;
  bool attached = true;
};

// The attachments the simulator has had, by DeviceID. Any thread.
class SoakAttachments {
 public:
  void set(uint64_t id, SoakAttachment attachment);
  std::optional<SoakAttachment> get(uint64_t id);
  // The identifier of an attachment; empty when it is not known (yet).
  std::string identifierOf(uint64_t id);
  // Attached ones of `identifier`, or all attached ones when it is empty.
  std::vector<uint64_t> attached(const std::string& identifier);
  // Runs `change` on the table under its lock: an attach enters its
  // DeviceID before anyone can look for it.
  template <class Change>
  auto withLock(Change change) {
    std::lock_guard<std::mutex> hold(_mutex);
    return change(_table);
  }

 private:
  std::mutex _mutex;
  std::map<uint64_t, SoakAttachment> _table;  // guarded by _mutex
};

class SoakWorld {
 public:
  using Clock = std::chrono::steady_clock;

  // `notifierGraceMs`: how long after a fault that can deafen tqh's
  // notifier an unheard wake is excused (its retry pauses, and the time to
  // search and start the notification service).
  SoakWorld(SoakLedger& ledger, SoakControl& control, SoakAttachments& attachments,
            SoakDevice& device, SoakParent& parent, int notifierGraceMs)
      : _ledger(ledger),
        _control(control),
        _attachments(attachments),
        _device(device),
        _parent(parent),
        _notifierGrace(notifierGraceMs) {}

  // A control command. A lost reply (the simulator is gone or stuck) is a
  // finding and stops the run's schedule.
  SoakControl::Reply ctl(const std::string& line);
  // Attaches `identifier`; its DeviceID, or nullopt.
  std::optional<uint64_t> attach(const std::string& identifier, bool cable, bool paired);
  // Detaches the attachment, telling the device side first.
  void detach(uint64_t id);
  // Pairs or unpairs; true when the simulator took it.
  bool setPaired(uint64_t id, bool paired);
  // The idle-wake notification on each attachment of the target; true when
  // a listener of tqh's heard it. The ledger learns whether it was heard
  // and whether it had to be (see SoakLedger::wakePosted); `mustBeHeard`
  // makes it due whatever came before (the caller has seen the notifier
  // listen again).
  bool wake(bool mustBeHeard = false);
  // Something that can leave tqh's notifier deaf for a retry pause or two
  // happened (a target attachment came or went, its pairing changed, the
  // broker restarted, the device closed its notification connection).
  // Attach, detach, setPaired, restartBroker and closeNotifications call it
  // themselves.
  void notifierDisturbed() { _notifierDisturbed = Clock::now(); }
  // Asks the simulator whether injected failures are still due; while they
  // are, and until the grace has passed after the last was seen, wakes are
  // not due (the notifier may be what meets them).
  void notePendingFaults();
  // Restarts the broker after telling the device side, `downMs` without a
  // broker; true when it came back.
  bool restartBroker(uint32_t downMs);
  // The device closes the notification connections of every target
  // attachment without a detachment (its notification service ended); a
  // disturbance. True when one or more were open.
  bool closeNotifications();
  // Waits at most `timeoutMs` until tqh's notifier observes the idle-wake
  // notification on an open connection of a target attachment (`id`, or
  // any when 0).
  bool waitForNotifier(uint64_t id, int timeoutMs);
  // No injected failure left, the target attached (by cable, when it was
  // not) and paired.
  void clearFaults();
  // `count` numbered messages from the parent, now and then a pause of up
  // to 2 ms between two.
  void parentBurst(int count, SoakRandom& random);

  // A fault of `kind` was injected.
  void count(const std::string& kind) { ++_faults[kind]; }
  const std::map<std::string, uint64_t>& faults() const { return _faults; }
  uint32_t lastParentSeq() const { return _lastParentSeq; }
  void noteParentSeq(uint32_t seq) {
    if (seq) _lastParentSeq = seq;
  }
  Clock::time_point lastWake() const { return _lastWake; }
  // True once something ended the schedule early (the run's own watch, or
  // a lost control reply).
  bool stopped() const { return _stopped; }
  void stop() { _stopped = true; }

  SoakAttachments& attachments() { return _attachments; }

 private:
  SoakLedger& _ledger;
  SoakControl& _control;
  SoakAttachments& _attachments;
  SoakDevice& _device;
  SoakParent& _parent;
  const std::chrono::milliseconds _notifierGrace;
  Clock::time_point _notifierDisturbed{};
  bool _faultsPending = false;  // at the last look
  std::map<std::string, uint64_t> _faults;
  uint32_t _lastParentSeq = 0;
  Clock::time_point _lastWake{};
  bool _stopped = false;
};
