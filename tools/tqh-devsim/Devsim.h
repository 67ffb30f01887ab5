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

#include "platform/broker/Broker.h"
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
  Broker& broker() { return *_broker; }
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

 private:
  // Takes a freshly started sync-service connection (broker's client thread).
  bool _takeService(const std::shared_ptr<BrokerAttachment>& attachment, const std::string& service, int fd);

  const DevsimOptions _options;
  std::shared_ptr<Broker> _broker;
  std::unique_ptr<ControlServer> _control;
  std::atomic<bool> _stopped{false};
  std::mutex _mutex;
  std::map<uint64_t, std::shared_ptr<AttachmentState>> _states;  // guarded by _mutex
  bool _waitsStopped = false;                                    // guarded by _mutex
};

// One line of the interface's name for logs and listings: "cable", "wifi",
// or the number for any other value.
std::string interfaceName(uint32_t interface);
