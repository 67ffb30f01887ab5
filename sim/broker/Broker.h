// The broker core: plays the devices behind the broker socket that the
// device-access library talks to, inside whatever process runs it (tests,
// and the device simulator daemon). A script attaches and detaches
// devices, injects failures, and plays or watches the device's end of
// every service connection.
//
// Owned by whoever started it; stop() (or destruction) ends it. Thread: an
// accept thread and one thread per client connection of its own (an
// AcceptLoop); every public operation may be called from any thread, also
// while clients are being served. Handlers run on a client thread.
//
// A script in brief:
//   auto broker = Broker::start(path);            // listens on `path`
//   uint64_t id = broker->attach("dev-1", 1, true);  // cable, paired
//   auto device = broker->attachment(id);
//   auto sync = device->waitForService(kKNSyncServiceName, 5.0);
//   sync->sendFrame(dict); sync->receiveDictionary(5.0);
//   device->waitForNotificationService(5.0)->relay("name");
//   broker->failNext(Broker::Request::StartSession, 1, 5);
//   broker->detach(id);
//   broker->stop();
//
// What the broker checks on every client socket (each refusal is a reply
// with a non-zero "Result" and an "ErrorText"; the socket stays usable
// unless said otherwise):
// - a body that is not a bplist dictionary, or has no string "Request": 8;
// - an unknown request: 8;
// - a frame announcing more than kMaxRequestBody bytes: reply 8, then the
//   socket is closed (the stream can no longer be followed); a stream that
//   ends inside a frame is closed;
// - a device-connection request (ValidatePairing, StartSession,
//   StopSession, Disconnect) on a socket that is not a device connection:
//   3; on the device connection of a detached device: 2 (Disconnect still
//   closes the socket);
// - Connect or Listen on a socket that already has a role, StartService on
//   a device connection or a listening socket, StartSession with a session
//   open: 9;
// - Connect without an integer "DeviceID", StartService without "DeviceID",
//   "SessionID" or "Service": 9;
// - a DeviceID that was never attached or is detached: 2;
// - StartService with a session that is not live on that device: 5; a
//   service the device does not offer: 6; StopSession without a session: 5.
// Frames that a client sends on a listening socket are ignored. A listener
// that stops reading until its socket buffer is full is dropped (its socket
// closed) instead of stalling the broker.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sim/broker/AcceptLoop.h"
#include "sim/broker/BrokerAttachment.h"

class Broker {
 public:
  enum class Request {
    Listen,
    Connect,
    ValidatePairing,
    StartSession,
    StopSession,
    Disconnect,
    StartService
  };

  // How an injected fault answers a request.
  enum class Fault {
    CloseWithoutReply,   // the broker closes the socket instead of replying
    UnreadableReply,     // the reply's body is not a property list
    ReplyWithoutResult,  // the reply is a dictionary without "Result"
    NoReply,  // the broker keeps the socket open and never answers (until the client closes it)
  };

  // Takes a freshly started service connection (its descriptor, now raw
  // bytes to and from the host) instead of the broker: answers true when it
  // took the descriptor, which is then its own to close; false leaves the
  // connection to the broker (a notification end, or a scripted service
  // end). Runs on the client thread, after the success reply was written.
  using ServiceHandler = std::function<bool(const std::shared_ptr<BrokerAttachment>& attachment,
                                            const std::string& service, int fd)>;

  // A request as the broker saw it, in arrival order.
  struct RequestRecord {
    std::string request;    // the "Request" text, empty when there was none
    uint64_t deviceID = 0;  // the DeviceID it concerned, 0 when none
    int32_t result = 0;     // the "Result" that was sent (-1: no reply)
  };

  // Request bodies above this size are refused (requests are tiny).
  static constexpr uint32_t kMaxRequestBody = 64 * 1024;

  // Starts listening on the Unix socket `socketPath`, replacing a stale
  // socket file there; the file is the owner's alone (0600, whatever the
  // umask). Null on failure, with the reason in `*error`.
  static std::shared_ptr<Broker> start(const std::string& socketPath, std::string* error = nullptr);
  ~Broker();  // stop()
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Ends the broker as if it died: stops accepting, removes the socket
  // file, closes every client socket and every service connection, and
  // waits for its threads (and so for service handlers still running).
  // Idempotent.
  void stop();
  bool running() const { return _running.load(); }
  const std::string& socketPath() const { return _socketPath; }

  // Attaches a device: a new DeviceID (never reused while the broker runs),
  // announced to every listener. `interface` is sent as given (1 cable,
  // 2 Wi-Fi; other values are allowed for testing).
  uint64_t attach(const std::string& identifier, uint32_t interface, bool paired = true);
  // The same with a DeviceID of the caller's, for a broker started again on
  // the socket of one that stopped, with the devices attached as before.
  // False when this broker has handed out `deviceID` (or 0) already; later
  // attach() calls go on above the highest DeviceID.
  bool attachWithID(uint64_t deviceID, const std::string& identifier, uint32_t interface,
                    bool paired);
  // The DeviceID the next attach() hands out; raising it keeps a broker
  // started again from handing out the DeviceIDs of the one before.
  uint64_t nextDeviceID() const;
  void raiseNextDeviceID(uint64_t next);
  // Detaches: announced to every listener; the attachment's device
  // connections refuse further requests and its service connections end.
  // False for an unknown or already detached DeviceID.
  bool detach(uint64_t deviceID);
  // The attachment, also after its detachment; null for an unknown ID.
  std::shared_ptr<BrokerAttachment> attachment(uint64_t deviceID) const;
  std::vector<uint64_t> attachedDevices() const;

  // The next `count` requests of `kind` are answered with `code` (and
  // `errorText`, when not empty) instead of being carried out.
  void failNext(Request kind, int count, int32_t code, std::string errorText = {});
  // The next `count` requests of `kind` get `fault` instead of a reply.
  void breakNext(Request kind, int count, Fault fault);
  // Requests still to be failed or broken, over all kinds.
  int pendingInjections() const;

  // The services that every device offers (default: the sync service and
  // the notification service). StartService of any other name answers 6.
  void setServices(std::vector<std::string> services);
  void setServiceHandler(ServiceHandler handler);

  std::vector<RequestRecord> requests() const;
  // Called with each request record as it is made, on the client thread
  // that handled the request and outside the broker's lock, so it may call
  // the broker. For a daemon that logs what it serves. Replaces the
  // previous observer; an empty one removes it.
  using RequestObserver = std::function<void(const RequestRecord& record)>;
  void setRequestObserver(RequestObserver observer);
  // Clients in the listening state now.
  size_t listenerCount() const;
  // True once exactly `count` clients listen, waiting at most `timeoutSeconds`.
  bool waitForListeners(size_t count, double timeoutSeconds) const;
  // Open sessions over all device connections.
  size_t sessionCount() const;

  static const char* requestName(Request kind);

  explicit Broker(std::string socketPath);  // use start()

 private:
  struct Client;
  struct Injection {
    int count = 0;
    bool isFault = false;
    int32_t code = 0;
    std::string errorText;
    Fault fault = Fault::CloseWithoutReply;
  };

  // Serves one client socket until it closes, breaks, or is handed off.
  void _serve(AcceptLoop::Connection& connection);
  // Handles one request; false when the socket is to be closed (or was
  // handed off).
  bool _handle(Client& client, const std::vector<uint8_t>& body);
  bool _reply(Client& client, int32_t result, const std::string& errorText = {},
              const std::string& sessionID = {});
  bool _applyInjection(Client& client, Request kind, uint64_t deviceID);
  bool _startService(Client& client, uint64_t deviceID, const std::string& sessionID,
                     const std::string& service);
  void _record(std::string request, uint64_t deviceID, int32_t result);
  void _endSession(Client& client);
  // Writes `body` to every listener without waiting; one whose socket
  // cannot take the whole frame at once is shut down and dropped.
  // REQUIRES: _mutex held.
  void _broadcast(const std::vector<uint8_t>& body);

  const std::string _socketPath;
  std::atomic<bool> _running{true};
  std::mutex _stopMutex;                // serialises stop()
  std::unique_ptr<AcceptLoop> _accept;  // null only while start() runs

  mutable std::mutex _mutex;
  mutable std::condition_variable _changed;
  uint64_t _nextDeviceID = 1;                                          // guarded by _mutex
  uint64_t _nextSession = 1;                                           // guarded by _mutex
  std::map<uint64_t, std::shared_ptr<BrokerAttachment>> _attachments;  // guarded by _mutex
  std::set<Client*> _listeners;                                        // guarded by _mutex
  std::map<Request, Injection> _injections;                            // guarded by _mutex
  std::vector<std::string> _services;                                  // guarded by _mutex
  ServiceHandler _handler;                                             // guarded by _mutex
  std::vector<RequestRecord> _requests;                                // guarded by _mutex
  RequestObserver _observer;                                           // guarded by _mutex
  size_t _sessions = 0;                                                // guarded by _mutex
};
