// The device's sync service as the soak plays it: tqh-devsim hands every
// sync connection to this service's socket, so each connection is one
// device link of tqh, seen whole. It records what tqh sends, answers
// "Ping" with "Pong" and some messages with replies, and on the schedule's
// word sends messages, undecodable bodies, "IdleExit", lying lengths, half
// frames and closes.
// Owned by the run. An accept thread and one reader thread per connection
// of its own; every public operation may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tools/tqh-soak/SoakLedger.h"
#include "tools/tqh-soak/SoakRandom.h"

class SoakDevsim;

class SoakDevice {
 public:
  struct Settings {
    uint64_t runSeed = 0;
    std::optional<std::string> libraryIdentifier;
    std::string targetIdentifier;
    uint32_t replyPerMille = 250;  // how often a parent message gets a reply
    // The identifier of an attachment, from the schedule's table.
    std::function<std::string(uint64_t deviceID)> identifierOf;
  };

  SoakDevice(SoakLedger& ledger, SoakDevsim& devsim, Settings settings);
  ~SoakDevice();  // stop()
  SoakDevice(const SoakDevice&) = delete;
  SoakDevice& operator=(const SoakDevice&) = delete;

  // Listens on the Unix socket `path` and starts accepting.
  bool listen(const std::string& path, std::string& error);
  // Ends accepting and every connection, and waits for the threads.
  void stop();

  // The newest connection that is open and has no cause to end; 0 if none.
  uint32_t liveConnection();
  // The attachment a connection belongs to (0 when unknown).
  uint64_t deviceOf(uint32_t connection);
  // Connections so far.
  uint32_t connectionCount();

  // What the schedule makes the device do on `connection`. Each answers
  // false when the connection no longer takes writes. A cause is recorded
  // before the bytes that set it in motion go out, and after it nothing
  // more is written on that connection.
  // The number of the last message sent, 0 when none went out.
  uint32_t sendMessages(uint32_t connection, int count);
  bool sendPongs(uint32_t connection, int count);
  bool sendUndecodable(uint32_t connection, SoakRandom& random);
  bool sendIdleExit(uint32_t connection);
  // Stops reading `connection` (true) or reads on (false), so that tqh's
  // link holds frames it cannot write. False when there is no such
  // connection. The device reads every connection to its end whatever
  // was held: a stop stops the reading only until it is lifted.
  bool holdReading(uint32_t connection, bool hold);
  bool sendOversize(uint32_t connection, SoakRandom& random);
  bool closeMidFrame(uint32_t connection, SoakRandom& random);
  bool closeCleanly(uint32_t connection);

  // The attachment `deviceID` is about to be detached: its connections, and
  // any that are still being handed over, end by a detachment.
  void deviceGoing(uint64_t deviceID);
  // The broker is about to restart: every connection ends by it, also those
  // handed over meanwhile. `brokerBack` with the simulator's count of sync
  // connections started so far ends that span: connections up to that
  // number still to be accepted ended by the restart too.
  void brokerGoing();
  void brokerBack(uint64_t syncConnectionsStarted);
  // True while a connection of `deviceID` has a cause to end but has not
  // ended yet (detaching it then would blur which cause ended it).
  bool endingOn(uint64_t deviceID);
  // Connections with a cause to end that have not ended yet.
  size_t ending();
  // Connections whose cause was set more than `limitMs` ago without their
  // end; each is answered once.
  std::vector<std::pair<uint32_t, SoakEnd>> overdue(int limitMs);

  // Waits at most `timeoutMs`: until a connection with an index above
  // `after` is live; until `connection` has ended; until the device has
  // received parent message `seq` or a later one.
  bool waitForLiveAfter(uint32_t after, int timeoutMs);
  bool waitForEnd(uint32_t connection, int timeoutMs);
  bool waitForParentMessage(uint32_t seq, int timeoutMs);
  // The highest parent message number received so far.
  uint32_t highestParentMessage();

  // From here on tqh may end at any moment: ends without a cause are expected.
  void closingBegins() { _closing.store(true); }

 private:
  struct Connection {
    uint32_t index = 0;
    uint64_t deviceID = 0;
    int fd = -1;
    std::mutex writeMutex;
    bool writable = true;           // guarded by writeMutex
    SoakEnd cause = SoakEnd::None;  // guarded by writeMutex
    int64_t causeNs = 0;            // guarded by writeMutex
    bool overdueTold = false;       // guarded by writeMutex
    std::atomic<bool> ended{false};
    bool readingHeld = false;  // guarded by the device's _mutex; _changed tells a change
    std::thread reader;
  };

  std::shared_ptr<Connection> _find(uint32_t index);
  // REQUIRES: _mutex held.
  uint32_t _liveLocked();
  void _accept();
  void _read(const std::shared_ptr<Connection>& connection);
  void _received(Connection& connection, const std::vector<uint8_t>& body);
  // Writes under the connection's write lock if it still takes writes. A
  // `cause` is recorded first; `last` closes it for writes afterwards, and
  // `shutWrite` also ends the device's writing side.
  bool _write(Connection& connection, std::span<const uint8_t> bytes, SoakEnd cause = SoakEnd::None,
              bool last = false, bool shutWrite = false);
  // Writes all of `bytes`. REQUIRES: writeMutex held, writable.
  bool _writeLocked(Connection& connection, std::span<const uint8_t> bytes);
  // The number of the message sent, 0 when it could not go out.
  uint32_t _sendDevice(Connection& connection, SoakLedger::DeviceKind kind);
  void _reapEnded();
  // Gives `connection` its cause to end, unless it has one, and closes it
  // for writes. REQUIRES: its writeMutex held, or the connection not yet
  // shared with another thread.
  void _setEnding(Connection& connection, SoakEnd cause);

  SoakLedger& _ledger;
  SoakDevsim& _devsim;
  const Settings _settings;
  int _listenFd = -1;
  std::thread _acceptor;
  std::atomic<bool> _stopping{false};
  std::atomic<bool> _closing{false};

  std::mutex _mutex;
  std::condition_variable _changed;
  std::map<uint32_t, std::shared_ptr<Connection>> _connections;  // guarded by _mutex
  std::set<uint64_t> _goneDevices;                               // guarded by _mutex
  bool _brokerRestarting = false;                                // guarded by _mutex
  uint64_t _restartedUpTo = 0;  // connections up to this one ended by a restart; guarded by _mutex
  uint32_t _highestParent = 0;  // guarded by _mutex
  std::vector<std::thread> _finishedReaders;  // guarded by _mutex
};
