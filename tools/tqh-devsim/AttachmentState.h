// What the daemon keeps for one attachment beside the broker's own record:
// its sync-service sessions and what the device received on them. Made on
// first use by the daemon and kept for its whole run.
// Thread: every operation from any thread; the waits block the caller.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/tqh-devsim/SyncSession.h"

class AttachmentState {
 public:
  explicit AttachmentState(uint64_t deviceID) : _deviceID(deviceID) {}
  AttachmentState(const AttachmentState&) = delete;
  AttachmentState& operator=(const AttachmentState&) = delete;

  uint64_t deviceID() const { return _deviceID; }

  // Keeps a session that has just started, and lets go of sessions that
  // have ended (after waiting for their threads). REQUIRES: not called on
  // a session's own thread.
  void addSession(std::shared_ptr<SyncSession> session);
  // The most recently started session that has not ended, or null.
  std::shared_ptr<SyncSession> liveSession() const;
  // Closes every session that has not ended; answers how many.
  size_t closeSessions();
  // A session calls this when its connection ended: wakes the waiters.
  void sessionChanged();

  // Appends one JSON line of what the device received.
  void record(std::string jsonLine);
  std::vector<std::string> received() const;
  size_t receivedCount() const;

  // True once a session is live, waiting at most `seconds`; false on
  // timeout or once the waits are stopped.
  bool waitForLiveSession(double seconds);
  // True once at least `count` lines are recorded, as above.
  bool waitForReceived(size_t count, double seconds);
  // Ends every wait, now and later: the daemon is stopping.
  void stopWaits();
  // Closes every session and waits for their threads. REQUIRES: not
  // called on a session's own thread.
  void closeAndJoin();

 private:
  // Waits until `done()` holds, the time is up or the waits are stopped.
  template <typename Done>
  bool _waitFor(double seconds, Done done);

  const uint64_t _deviceID;
  mutable std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<std::shared_ptr<SyncSession>> _sessions;  // guarded by _mutex
  std::vector<std::string> _received;                   // guarded by _mutex
  bool _stopped = false;                                // guarded by _mutex
};
