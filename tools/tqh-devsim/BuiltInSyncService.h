// The daemon's own sync service on one connection: answers each "Ping"
// with a "Pong" of the same session number, records every other frame as
// one JSON line in the attachment's state (a dictionary in the mapping of
// tools/common/PlistJson.h, anything else as {"$undecodable": "<base64>"}),
// and writes whatever the control socket asks to send.
// Owned by the attachment's state; its reader thread holds it too.
// Thread: a reader thread of its own; the rest from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "sim/broker/BrokerServiceEnd.h"
#include "tools/tqh-devsim/AttachmentState.h"
#include "tools/tqh-devsim/SyncSession.h"

class BuiltInSyncService : public SyncSession {
 public:
  // Adds the service to `state`'s sessions, then starts reading `end`, so
  // that nothing is recorded for a session the state does not know yet.
  // `state` must outlive the reader only as a weak reference: the service
  // records into it while it exists. REQUIRES: not called on a session's
  // own thread (AttachmentState::addSession).
  static std::shared_ptr<BuiltInSyncService> start(std::shared_ptr<BrokerServiceEnd> end,
                                                   const std::shared_ptr<AttachmentState>& state);
  BuiltInSyncService(std::shared_ptr<BrokerServiceEnd> end,
                     const std::shared_ptr<AttachmentState>& state);
  ~BuiltInSyncService() override;
  BuiltInSyncService(const BuiltInSyncService&) = delete;
  BuiltInSyncService& operator=(const BuiltInSyncService&) = delete;

  // Also at once after close(), before the threads have seen the end.
  bool ended() const override { return _ended.load() || _closed.load(); }
  bool sendBytes(std::span<const uint8_t> bytes, std::string& error) override;
  void close() override;
  void join() override;

 private:
  void _read(const std::shared_ptr<BrokerServiceEnd>& end);
  void _handleFrame(BrokerServiceEnd& end, const std::vector<uint8_t>& body);
  std::shared_ptr<BrokerServiceEnd> _currentEnd() const;

  const uint64_t _deviceID;
  const std::weak_ptr<AttachmentState> _state;
  mutable std::mutex _mutex;
  std::shared_ptr<BrokerServiceEnd> _end;  // guarded by _mutex; null once ended
  std::atomic<bool> _ended{false};
  std::atomic<bool> _closed{false};  // close() ran
  std::thread _reader;
};
