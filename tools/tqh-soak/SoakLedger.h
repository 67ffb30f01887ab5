// What a soak run saw, and the checks that judge it. The parent side, the
// device side and the schedule write facts into the ledger as they happen;
// the checks read them once the run is over.
// Thread: the record operations and `findings` may be called from any
// thread (one mutex); `check` and the views below only when no thread
// records any more.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Why a sync connection ended.
enum class SoakEnd : uint8_t {
  None,           // still open, or it ended without a cause from the device
  DeviceClose,    // the device ended its side after whole frames
  MidFrame,       // the device ended its side inside a frame
  Oversize,       // the device announced a frame above the limit; tqh must close
  Detach,         // the attachment went away (bytes in the relay may be lost)
  IdleExit,       // the device said "IdleExit"; tqh must close it and tell the parent nothing
  BrokerRestart,  // the broker restarted: every connection ended (bytes in the relay may be lost)
};

const char* soakEndName(SoakEnd end);
// Ends that tqh learns of as a broken link, and answers with "ConnectionInvalid".
bool soakEndIsBreak(SoakEnd end);
// Ends whose cause can drop bytes that the device had already written: a
// detachment closes the simulator's relay with bytes still in it.
bool soakEndMayLoseDeviceBytes(SoakEnd end);

// One sync connection, which is one device link of tqh.
struct SoakConnection {
  uint64_t deviceID = 0;
  int64_t acceptNs = 0;
  SoakEnd cause = SoakEnd::None;
  int64_t causeNs = 0;  // when the device side set the cause in motion
  bool ended = false;
  int64_t endNs = 0;  // when the device side saw the connection end
  bool sawCapabilities = false;
  // Parent messages that arrived on it, in arrival order, with their times.
  std::vector<uint32_t> parentSeqs;
  std::vector<int64_t> parentNs;
};

class SoakLedger {
 public:
  SoakLedger(bool libraryIdentifierSet) : _library(libraryIdentifierSet) {}

  // ---- the parent's side ----
  // The parent is about to send message `seq`; seqs are handed out 1, 2, ...
  uint32_t parentWillSend(int64_t nowNs);
  // A message from tqh reached the parent: a device message by its number,
  // or tqh's own "ConnectionInvalid".
  void parentGotDeviceMessage(uint32_t deviceSeq);
  void parentGotConnectionInvalid();

  // ---- the device's side ----
  // A new sync connection; answers its index (from 1).
  uint32_t connectionOpened(uint64_t deviceID, int64_t nowNs);
  // Sets the cause of a connection's end once; false when one was set.
  bool setCause(uint32_t connection, SoakEnd cause, int64_t nowNs);
  void connectionEnded(uint32_t connection, int64_t nowNs);
  // "Capabilities" on a connection: it must come first, once, and only
  // when a library identifier is set.
  void deviceGotCapabilities(uint32_t connection, bool carriesLibraryIdentifier);
  void deviceGotParentMessage(uint32_t connection, uint32_t seq, int64_t nowNs);
  // The device is about to send message `seq` of `kind` on `connection`.
  enum class DeviceKind : uint8_t { Relayed, Pong };
  uint32_t deviceWillSend(uint32_t connection, DeviceKind kind, int64_t nowNs);
  // The send of `seq` failed before all of it was written.
  void deviceSendFailed(uint32_t seq);

  // ---- the notifier ----
  // An idle-wake notification was posted while the target was attached.
  // `heard`: a listener of tqh's observed it on an open connection. `due`:
  // it had to be heard (the target paired, no injected failure pending,
  // and the retry pauses after the last fault that could deafen the
  // notifier over). An unheard wake that was due is a finding.
  // `excuse` says why a wake was not due (empty when it was).
  void wakePosted(bool heard, bool due, const std::string& when, const std::string& excuse = {});

  // ---- the run ----
  // From here on, the parent is about to close the link: messages sent
  // after this may be lost with tqh's end.
  void closingBegins();
  // A moment with the link up and nothing under way: the number of
  // "ConnectionInvalid" so far must match the breaks so far.
  void quietMoment();
  // A finding that a side saw as it happened.
  void finding(const std::string& text);

  // ---- the checks, once nothing records any more ----
  struct Totals {
    uint64_t parentSent = 0, parentDelivered = 0, parentLostInBreaks = 0, parentLostAtClose = 0;
    // Lost where the only end between was an idle exit: each one a finding,
    // since tqh hands back what the link had not written and the device
    // reads its link to the end.
    uint64_t parentLostInIdleExits = 0;
    uint64_t idleExits = 0;  // connections that ended by an idle exit
    uint64_t parentLossRuns = 0,
             parentLongestLossRun = 0;  // the losses in breaks, as runs of numbers
    uint64_t deviceSent = 0, deviceDelivered = 0, deviceConsumed = 0, deviceLostInBreaks = 0,
             deviceLostAtClose = 0;
    uint64_t connectionInvalid = 0;
    uint64_t wakes = 0, wakesUnheard = 0, wakesDue = 0,
             wakesDueUnheard = 0;                  // while the target was attached
    std::map<std::string, uint64_t> wakesExcused;  // unheard and not due, by why
    std::map<std::string, uint64_t> ends;          // by cause
  };
  // Every finding: those recorded on the way and those of the checks.
  std::vector<std::string> check(Totals& totals) const;

  std::vector<std::string> findings() const;
  size_t connectionCount() const;
  std::optional<SoakConnection> connection(uint32_t index) const;

 private:
  struct DeviceSent {
    int64_t ns = 0;
    uint32_t connection = 0;
    DeviceKind kind = DeviceKind::Relayed;
    bool failed = false;
  };
  enum class ParentEvent : uint8_t { DeviceMessage, ConnectionInvalid };
  struct ParentRecord {
    ParentEvent event;
    uint32_t deviceSeq;
  };

  void _checkParentToDevice(std::vector<std::string>& out, Totals& totals) const;
  void _checkDeviceToParent(std::vector<std::string>& out, Totals& totals) const;
  void _checkConnectionInvalid(std::vector<std::string>& out, Totals& totals) const;
  // Whether a connection's end falls within [from, to], and whether every
  // such end was an idle exit.
  enum class EndBetween : uint8_t { None, IdleExitsOnly, Break };
  EndBetween _endBetween(int64_t from, int64_t to) const;

  const bool _library;
  mutable std::mutex _mutex;
  std::vector<int64_t> _parentSentNs;        // by seq - 1
  std::vector<DeviceSent> _deviceSent;       // by seq - 1
  std::vector<SoakConnection> _connections;  // by index - 1
  std::vector<ParentRecord> _parentRecords;  // in arrival order
  uint32_t _closingParentSeq = 0;            // first parent seq sent once closing began; 0: not yet
  uint32_t _closingDeviceSeq = 0;
  // At the last quiet moment: the "ConnectionInvalid" count and the connections then.
  std::optional<std::pair<uint64_t, size_t>> _quiet;
  std::vector<std::string> _findings;
  uint64_t _wakes = 0, _wakesUnheard = 0, _wakesDue = 0, _wakesDueUnheard = 0;
  std::map<std::string, uint64_t> _wakesExcused;
};
