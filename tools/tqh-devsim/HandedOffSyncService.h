// A sync-service connection handed to a service of the user's: for each
// connection the daemon connects to the user's Unix stream socket and
// copies bytes both ways, unchanged, until either side ends; then it shuts
// both down. The user's service sees one connection per sync-service
// connection, carrying the host's frames as they are.
// Owned by the attachment's state; its two copying threads hold it too.
// Thread: two copying threads of its own; the rest from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "tools/tqh-devsim/AttachmentState.h"
#include "tools/tqh-devsim/SyncSession.h"

class HandedOffSyncService : public SyncSession {
 public:
  // Takes the host's connection `hostFd` and connects to `servicePath`.
  // When that fails, the host's connection is shut down at once (the
  // device's service went away) and the session has ended. Either way the
  // session is in `state`'s sessions when this returns, and before any byte
  // is relayed. REQUIRES: not called on a session's own thread.
  static std::shared_ptr<HandedOffSyncService> start(int hostFd, uint64_t deviceID,
                                                     const std::string& servicePath,
                                                     const std::shared_ptr<AttachmentState>& state);
  HandedOffSyncService(int hostFd, int serviceFd, uint64_t deviceID,
                       const std::shared_ptr<AttachmentState>& state);
  ~HandedOffSyncService() override;  // closes both descriptors
  HandedOffSyncService(const HandedOffSyncService&) = delete;
  HandedOffSyncService& operator=(const HandedOffSyncService&) = delete;

  // Also at once after close(), before the threads have seen the end.
  bool ended() const override { return _ended.load() || _closed.load(); }
  // Always false: the user's service owns what the device sends.
  bool sendBytes(std::span<const uint8_t> bytes, std::string& error) override;
  void close() override;
  void join() override;

 private:
  // Copies `from` to `to` until one of them ends, then shuts both down.
  void _copy(int from, int to);

  const int _hostFd;
  const int _serviceFd;  // -1 when the connection to the user's socket failed
  const uint64_t _deviceID;
  const std::weak_ptr<AttachmentState> _state;
  std::atomic<int> _running{0};  // copying threads not yet finished
  std::atomic<bool> _ended{false};
  std::atomic<bool> _closed{false};  // close() ran
  std::thread _toService;
  std::thread _toHost;
};
