// The device simulator daemon: the broker core on the broker socket, the
// declared devices attached, each sync-service connection played by the
// built-in sync service or handed to the user's service socket, and the
// control socket that scripts drive it through.
// Owned by main(); stop() (or destruction) ends it. Thread: the broker's
// threads, the control server's and the sessions'; every public operation
// from any thread.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sim/broker/Broker.h"
#include "tools/tqh-devsim/AttachmentState.h"
#include "tools/tqh-devsim/ControlServer.h"
#include "tools/tqh-devsim/DevsimOptions.h"

class Devsim {
 public:
  // Starts both sockets and attaches the declared devices; null with one
  // line in `error` when a socket cannot be set up.
  static std::unique_ptr<Devsim> start(const DevsimOptions& options, std::string& error);
  explicit Devsim(DevsimOptions options);  // use start()
  ~Devsim();                               // stop()
  Devsim(const Devsim&) = delete;
  Devsim& operator=(const Devsim&) = delete;

  // Ends waiting commands, closes the control socket, stops the broker and
  // closes every sync-service connection; both socket files are removed.
  // Idempotent. REQUIRES: not called from a thread of the daemon's own.
  void stop();

  const DevsimOptions& options() const { return _options; }
  // The broker that runs now (a restart replaces it); held for the caller.
  std::shared_ptr<Broker> broker() const;
  // True when sync-service connections go to --service-socket.
  bool handsOff() const { return !_options.serviceSocket.empty(); }
  // True once stop() has begun: waiting commands give up.
  bool stopping() const { return _stopped.load(); }

  // The daemon's state of an attachment, made on first use.
  std::shared_ptr<AttachmentState> state(uint64_t deviceID);
  // Attaches and logs; answers the new DeviceID.
  uint64_t attach(const std::string& identifier, uint32_t interface, bool paired);
  // Detaches, ends the attachment's sync sessions, and logs. False for an
  // unknown or detached DeviceID.
  bool detach(uint64_t deviceID);
  // The broker dies and comes back: every client and service connection
  // ends (subscriptions stop, sync sessions close), the socket is gone for
  // `downSeconds`, then a new broker serves the same socket with the
  // devices attached as before, under the same DeviceIDs. Injected
  // failures that were still due are forgotten. False with the reason in
  // `error` when the new broker cannot listen (the daemon then has none).
  bool restartBroker(double downSeconds, std::string& error);
  // Sync-service connections started so far (handed off or not).
  uint64_t syncConnectionsStarted() const { return _syncStarted.load(); }

 private:
  // Takes a freshly started sync-service connection (broker's client thread).
  bool _takeService(const std::shared_ptr<BrokerAttachment>& attachment, const std::string& service,
                    int fd);
  // A broker on the daemon's socket with its request log and service
  // hand-off; null with the reason in `error`.
  std::shared_ptr<Broker> _startBroker(std::string& error);

  const DevsimOptions _options;
  mutable std::mutex _brokerMutex;
  std::shared_ptr<Broker> _broker;  // guarded by _brokerMutex
  // Held by attach, detach and restartBroker, so that no attachment is made
  // on a broker that is being replaced.
  std::mutex _changeMutex;
  std::atomic<uint64_t> _syncStarted{0};
  std::unique_ptr<ControlServer> _control;
  std::atomic<bool> _stopped{false};
  std::mutex _mutex;
  std::map<uint64_t, std::shared_ptr<AttachmentState>> _states;  // guarded by _mutex
  bool _waitsStopped = false;                                    // guarded by _mutex
};

// One line of the interface's name for logs and listings: "cable", "wifi",
// or the number for any other value.
std::string interfaceName(uint32_t interface);
