/*
 * Plays simulated devices to clients that connect over a Unix socket. Each client thread runs
 * _serve(), which reads frames and passes them to _handle(); that decodes the request, lets a
 * pending injection answer it first, and otherwise carries it out according to the socket's role.
 * A script drives the other side through attach(), detach(), failNext() and breakNext(), and
 * device changes reach listening clients through _broadcast(). Both sides meet in maps and
 * counters guarded by _mutex, which is not recursive, so helpers that lock it themselves, such as
 * _record() and attachment(), must be called without it.
 */
#include "sim/broker/Broker.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>

#include "platform/kestrane/Kestrane.h"
#include "platform/kestrane/KestraneProtocol.h"
#include "platform/wire/FrameIO.h"
#include "sim/broker/AcceptLoop.h"
#include "sim/broker/BrokerDeadline.h"
#include "sim/broker/BrokerWire.h"
#include "sim/broker/ListeningSocket.h"

namespace {

// A listener that does not read the events sent right after its "Listen"
// for this long is dropped.
constexpr int kListenerSendTimeoutSeconds = 5;

// Writes a whole frame only if the socket takes it at once. A listener
// whose socket buffer is full has stopped reading: it is dropped rather
// than let one stuck client stall attach() and detach() for everyone.
bool sendWithoutWaiting(int fd, const std::vector<uint8_t>& frame) {
  // Counts the bytes already taken. A false return may leave part of the frame sent, so the caller
  // must give up the socket: whatever came next would be read as the rest of this frame.
  size_t done = 0;
  while (done < frame.size()) {
    const ssize_t n =
        send(fd, frame.data() + done, frame.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A missing key and a value that is not a string both give nullopt, so callers refuse them alike.
std::optional<std::string> stringAt(const Plist& dict, std::string_view key) {
  const PlistValue* value = dict->find(key);
  const std::string_view* text = value ? value->stringValue() : nullptr;
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

std::optional<uint64_t> deviceIDAt(const Plist& dict) {
  const Plist value = dict->get(KNWire::kKeyDeviceID);
  return value ? value->uint64Value() : std::nullopt;
}

std::optional<Broker::Request> requestKind(const std::string& name) {
  static const std::pair<std::string_view, Broker::Request> kKinds[] = {
      {KNWire::kListen, Broker::Request::Listen},
      {KNWire::kConnect, Broker::Request::Connect},
      {KNWire::kValidatePairing, Broker::Request::ValidatePairing},
      {KNWire::kStartSession, Broker::Request::StartSession},
      {KNWire::kStopSession, Broker::Request::StopSession},
      {KNWire::kDisconnect, Broker::Request::Disconnect},
      {KNWire::kStartService, Broker::Request::StartService},
  };
  for (const auto& [text, kind] : kKinds)
    if (name == text) return kind;
  return std::nullopt;
}

}  // namespace

// One client socket, on the thread that serves it. The accept loop owns the
// descriptor until a service start hands it on (release()).
struct Broker::Client {
  explicit Client(AcceptLoop::Connection& accepted) : connection(accepted), fd(accepted.fd()) {}
  AcceptLoop::Connection& connection;
  const int fd;
  // The role is set once, by Listen or Connect, and does not go back to None. A socket that has a
  // role can't take the other or start a service.
  enum class Role { None, Listener, Device } role = Role::None;
  // Stays 0 until Connect succeeds, so earlier records carry 0 or the request's own DeviceID.
  uint64_t deviceID = 0;
  // Set exactly while this client is counted in _sessions; _endSession() undoes both.
  std::optional<std::string> session;
};

const char* Broker::requestName(Request kind) {
  switch (kind) {
    case Request::Listen: return "Listen";
    case Request::Connect: return "Connect";
    case Request::ValidatePairing: return "ValidatePairing";
    case Request::StartSession: return "StartSession";
    case Request::StopSession: return "StopSession";
    case Request::Disconnect: return "Disconnect";
    case Request::StartService: return "StartService";
  }
  // Reached only by a value outside the enum, since every enumerator returns above.
  return "?";
}

std::shared_ptr<Broker> Broker::start(const std::string& socketPath, std::string* error) {
  auto fail = [&](const std::string& why) -> std::shared_ptr<Broker> {
    if (error) *error = why;
    return nullptr;
  };
  // sun_path must also hold the terminating zero, hence >=. With a 108-byte sun_path, as on Linux,
  // 107 characters is the longest path accepted.
  if (socketPath.empty() || socketPath.size() >= sizeof(sockaddr_un::sun_path))
    return fail("socket path is empty or too long: " + socketPath);

  struct stat st {};
  // lstat() looks at the path itself, so a symbolic link is refused rather than followed. A
  // leftover socket has to go first because bind() fails on a path that exists.
  if (lstat(socketPath.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(socketPath + " exists and is not a socket");
    unlink(socketPath.c_str());
  }
  std::string listenError;
  const int fd = listenPrivately(socketPath, 64, listenError);
  if (fd < 0) return fail(listenError);
  auto broker = std::make_shared<Broker>(socketPath);
  // The callback holds a plain pointer because the broker owns the loop; a shared_ptr here would
  // keep the broker alive through its own member. The pointer stays good because stop() joins the
  // client threads before the broker is destroyed.
  broker->_accept = AcceptLoop::start(
      fd, [raw = broker.get()](AcceptLoop::Connection& connection) { raw->_serve(connection); },
      listenError);
  if (!broker->_accept) {
    unlink(socketPath.c_str());
    return fail(listenError);
  }
  return broker;
}

Broker::Broker(std::string socketPath)
    : _socketPath(std::move(socketPath)),
      _services{kKNSyncServiceName, kKNNotificationServiceName} {}

Broker::~Broker() { stop(); }

void Broker::stop() {
  std::lock_guard<std::mutex> stopLock(_stopMutex);
  // The exchange lets one call do the work, and _stopMutex makes a concurrent second caller wait
  // until that work is done. _accept is null when start() failed and the half-made broker is
  // destroyed.
  if (!_running.exchange(false) || !_accept) return;
  _accept->stopAccepting();
  unlink(_socketPath.c_str());
  // Every client socket is shut down and its thread joined (and so every
  // service handler still running).
  _accept->stop();

  // Collected only after the client threads are joined, so no _startService() can add another end
  // behind this pass. The pointers are copied so that closeEnds() runs without _mutex.
  std::vector<std::shared_ptr<BrokerAttachment>> attachments;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    for (const auto& [id, attachment] : _attachments) attachments.push_back(attachment);
  }
  for (const auto& attachment : attachments) attachment->closeEnds();
  _changed.notify_all();
}

void Broker::_serve(AcceptLoop::Connection& connection) {
  Client client(connection);
  std::vector<uint8_t> body;
  for (;;) {
    // Blocks until a frame, the end of the stream or an error. Shutting the socket down from
    // another thread is what wakes it.
    const FrameRead got = readFrame(client.fd, body, kMaxRequestBody);
    if (got == FrameRead::Frame) {
      // Reading goes on for a listener although its frames are dropped, because this is how the
      // thread notices that the socket has ended.
      if (client.role == Client::Role::Listener) continue;  // listeners only hear
      if (!_handle(client, body)) break;
      continue;
    }
    if (got == FrameRead::Oversize && client.role != Client::Role::Listener) {
      _record("", client.deviceID, KNWire::kProtocolError);
      _reply(client, KNWire::kProtocolError, "frame too large");
    }
    break;
  }
  {
    std::lock_guard<std::mutex> lock(_mutex);
    // _listeners holds a plain pointer to the Client on this stack, so it must be gone before the
    // function returns. _broadcast() may have erased it already; then nothing changed and no one
    // is woken.
    if (_listeners.erase(&client) > 0) _changed.notify_all();
  }
  // Called after the lock above is released, because it takes _mutex itself.
  _endSession(client);
  // The accept loop closes the socket now, unless a service start took it.
}

void Broker::_endSession(Client& client) {
  // Makes a repeated call harmless: after StopSession or Disconnect, _serve() still calls this
  // when the socket ends, and _sessions drops only once.
  if (!client.session) return;
  if (auto found = attachment(client.deviceID)) found->removeSession(*client.session);
  client.session.reset();
  std::lock_guard<std::mutex> lock(_mutex);
  --_sessions;
}

void Broker::_record(std::string request, uint64_t deviceID, int32_t result) {
  RequestRecord record{std::move(request), deviceID, result};
  RequestObserver observer;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _requests.push_back(record);
    // Copied under the lock and called outside it, so the observer can call the broker and
    // setRequestObserver() can replace it during a call.
    observer = _observer;
  }
  if (observer) observer(record);
}

bool Broker::_reply(Client& client, int32_t result, const std::string& errorText,
                    const std::string& sessionID) {
  // A text from the caller wins; without one, a non-zero result gets the fixed text for its code,
  // if there is one. A zero result without text carries none.
  std::optional<std::string> text;
  if (!errorText.empty()) {
    text = errorText;
  } else if (result != 0) {
    if (const char* fixed = brokerCodeText(result)) text = fixed;
  }
  std::optional<std::string> session;
  if (!sessionID.empty()) session = sessionID;
  return writeFrame(client.fd, encodeBrokerReply(result, text, session));
}

// Answers true when an injection took the request; `*keepOpen` then tells
// whether the socket stays.
bool Broker::_applyInjection(Client& client, Request kind, uint64_t deviceID) {
  // Copied and counted down under one lock, so two clients can't use up the same injection. With a
  // count of 2, the first request leaves 1 and the second removes the entry.
  Injection injection;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _injections.find(kind);
    if (it == _injections.end() || it->second.count <= 0) return false;
    injection = it->second;
    if (--it->second.count == 0) _injections.erase(it);
  }
  const std::string name = requestName(kind);
  // The request is answered but not carried out, even when the injected code is 0: a Connect
  // answered that way leaves the socket without a role.
  if (!injection.isFault) {
    _record(name, deviceID, injection.code);
    _reply(client, injection.code, injection.errorText);
    return true;
  }
  _record(name, deviceID, -1);
  switch (injection.fault) {
    case Fault::CloseWithoutReply:
      // Shut down rather than closed: the accept loop still owns the descriptor, and closing it
      // here would free its number for reuse while the loop holds it.
      shutdown(client.fd, SHUT_RDWR);  // the serving loop then ends
      break;
    case Fault::UnreadableReply: {
      static const uint8_t kGarbage[] = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'l', 'i', 's', 't'};
      writeFrame(client.fd, kGarbage);
      break;
    }
    case Fault::NoReply: {
      // Silent until the client gives up and closes (or stop() ends it).
      uint8_t ignored[256];
      // n starts at 1 only to enter the loop. Whatever the client sends is thrown away; end of
      // stream or an error other than EINTR ends the wait.
      for (ssize_t n = 1; n > 0 || (n < 0 && errno == EINTR);)
        n = read(client.fd, ignored, sizeof ignored);
      break;
    }
    case Fault::ReplyWithoutResult:
      writeFrame(client.fd, encodeWireDictionary(PlistValue::dictionary(
                                {{"Answer", PlistValue::string("no result here")}})));
      break;
  }
  return true;
}

// Malformed and unknown requests are refused with a reply, and the returned value is then whether
// that reply could be written, so the client may go on with a correct request.
bool Broker::_handle(Client& client, const std::vector<uint8_t>& body) {
  const Plist dict = decodeWireDictionary(body);
  if (!dict) {
    _record("", client.deviceID, KNWire::kProtocolError);
    return _reply(client, KNWire::kProtocolError, "request is not a property-list dictionary");
  }
  const std::optional<std::string> name = stringAt(dict, KNWire::kKeyRequest);
  if (!name) {
    _record("", client.deviceID, KNWire::kProtocolError);
    return _reply(client, KNWire::kProtocolError, "request has no \"Request\" string");
  }
  const auto kind = requestKind(*name);
  if (!kind) {
    _record(*name, client.deviceID, KNWire::kProtocolError);
    return _reply(client, KNWire::kProtocolError, "unknown request \"" + *name + "\"");
  }
  const auto requestedID = deviceIDAt(dict);
  // On a device connection the ID from Connect counts, whatever the request says: connected to 3
  // and sending DeviceID 7, the request is recorded under 3.
  const uint64_t concerned =
      client.role == Client::Role::Device ? client.deviceID : requestedID.value_or(0);
  auto answer = [&](int32_t result, const std::string& text = {}, const std::string& session = {}) {
    // Recorded before the reply is sent, so a client that has its answer finds the request in
    // requests().
    _record(*name, concerned, result);
    return _reply(client, result, text, session);
  };

  // Runs before the role and argument checks, so an injection also takes requests that would have
  // been refused.
  if (_applyInjection(client, *kind, concerned)) {
    // Disconnect ends the session and the socket even when its answer was injected.
    if (*kind == Request::Disconnect) {
      _endSession(client);
      return false;
    }
    return true;
  }

  switch (*kind) {
    case Request::Listen: {
      if (client.role != Client::Role::None)
        return answer(KNWire::kInvalidArgument, "socket already has a role");
      // Must come before the lock below, since _record() takes _mutex.
      _record(*name, 0, 0);
      const timeval timeout{kListenerSendTimeoutSeconds, 0};
      // Limits how long the blocking writes below can hold _mutex, and with it the other clients
      // and the script.
      setsockopt(client.fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
      std::lock_guard<std::mutex> lock(_mutex);
      // The lock is kept from the reply until the client is in _listeners. A concurrent attach()
      // therefore falls either before, and is replayed here, or after, and is broadcast: no device
      // is missed or announced twice. With 1 and 3 attached and 2 detached, the client gets the
      // reply, then 1, then 3.
      bool ok = writeFrame(client.fd, encodeBrokerReply(0));
      for (const auto& [id, attachment] : _attachments) {
        if (!ok) break;
        if (attachment->attached())
          ok = writeFrame(client.fd, encodeAttachedEvent(id, attachment->identifier(),
                                                         attachment->interface()));
      }
      if (!ok) return false;
      client.role = Client::Role::Listener;
      _listeners.insert(&client);
      _changed.notify_all();
      return true;
    }
    case Request::Connect: {
      if (client.role != Client::Role::None)
        return answer(KNWire::kInvalidArgument, "socket already has a role");
      if (!requestedID)
        return answer(KNWire::kInvalidArgument, "Connect needs an integer \"DeviceID\"");
      auto found = attachment(*requestedID);
      // attachment() also finds detached devices, so attached() has to be asked as well.
      if (!found || !found->attached()) return answer(KNWire::kNoSuchDevice);
      client.role = Client::Role::Device;
      client.deviceID = *requestedID;
      return answer(KNWire::kSuccess);
    }
    // These four share the device-connection check after this switch and are handled in the second
    // one.
    case Request::ValidatePairing:
    case Request::StartSession:
    case Request::StopSession:
    case Request::Disconnect: break;
    case Request::StartService: {
      // The socket itself becomes the service stream, so it can't also be a listener or a device
      // connection. The session named in the request was opened on another socket.
      if (client.role != Client::Role::None)
        return answer(KNWire::kInvalidArgument, "StartService needs a new socket");
      const std::optional<std::string> session = stringAt(dict, KNWire::kKeySessionID);
      const std::optional<std::string> service = stringAt(dict, KNWire::kKeyService);
      if (!requestedID || !session || !service)
        return answer(KNWire::kInvalidArgument,
                      "StartService needs \"DeviceID\", \"SessionID\" and \"Service\"");
      return _startService(client, *requestedID, *session, *service);
    }
  }

  // Requests on a device connection.
  if (client.role != Client::Role::Device) return answer(KNWire::kDeviceNotConnected);
  auto device = attachment(client.deviceID);
  const bool attached = device && device->attached();
  switch (*kind) {
    case Request::ValidatePairing:
      if (!attached) return answer(KNWire::kNoSuchDevice);
      return answer(device->paired() ? KNWire::kSuccess : KNWire::kDeviceNotPaired);
    case Request::StartSession: {
      if (!attached) return answer(KNWire::kNoSuchDevice);
      if (client.session) return answer(KNWire::kInvalidArgument, "a session is open already");
      std::string sessionID;
      {
        std::lock_guard<std::mutex> lock(_mutex);
        // One counter serves all devices, so session IDs ("session-1", "session-2" and so on)
        // don't repeat within this broker.
        sessionID = "session-" + std::to_string(_nextSession++);
        ++_sessions;
      }
      // Registered before the reply, so a StartService sent on another socket as soon as the
      // client knows the ID passes hasSession().
      device->addSession(sessionID);
      client.session = sessionID;
      return answer(KNWire::kSuccess, {}, sessionID);
    }
    case Request::StopSession:
      if (!attached) return answer(KNWire::kNoSuchDevice);
      if (!client.session) return answer(KNWire::kSessionNotActive);
      _endSession(client);
      return answer(KNWire::kSuccess);
    case Request::Disconnect:
      _endSession(client);
      // The outcome of the write doesn't matter, because the socket is closed either way. A
      // detached device changes only the result code.
      answer(attached ? KNWire::kSuccess : KNWire::kNoSuchDevice);
      return false;
    default: return answer(KNWire::kUnknownError);
  }
}

bool Broker::_startService(Client& client, uint64_t deviceID, const std::string& sessionID,
                           const std::string& service) {
  auto answer = [&](int32_t result) {
    _record(std::string(KNWire::kStartService), deviceID, result);
    return _reply(client, result);
  };
  auto device = attachment(deviceID);
  // The checks run in a fixed order, device, session, service, so a request wrong in several ways
  // gets the code of the first.
  if (!device || !device->attached()) return answer(KNWire::kNoSuchDevice);
  if (!device->hasSession(sessionID)) return answer(KNWire::kSessionNotActive);
  ServiceHandler handler;
  bool offered;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    offered = std::find(_services.begin(), _services.end(), service) != _services.end();
    // Copied so that the handler runs without _mutex, and replacing it doesn't disturb a call in
    // progress.
    handler = _handler;
  }
  if (!offered) return answer(KNWire::kServiceNotFound);
  // Counted before the reply, so that a client that has its answer finds
  // its start counted.
  device->noteServiceStarted();
  // A failed write returns before release(), so the accept loop still closes the socket.
  if (!answer(KNWire::kSuccess)) return false;

  // From here on the socket is the raw service connection: hand it off.
  client.connection.release();  // the socket is no longer a broker client's
  // From here false means only that _serve() must stop reading, because further bytes belong to
  // the service. If the handler declines, the descriptor goes to one of the ends below.
  if (handler && handler(device, service, client.fd)) return false;
  if (service == kKNNotificationServiceName) {
    device->addNotificationEnd(std::make_shared<BrokerNotificationEnd>(client.fd, deviceID));
  } else {
    device->addServiceEnd(std::make_shared<BrokerServiceEnd>(client.fd, service, deviceID));
  }
  return false;
}

uint64_t Broker::attach(const std::string& identifier, uint32_t interface, bool paired) {
  // Held over both the map entry and the broadcast, so that listeners get events in the order in
  // which devices change.
  std::lock_guard<std::mutex> lock(_mutex);
  const uint64_t id = _nextDeviceID++;
  _attachments[id] = std::make_shared<BrokerAttachment>(id, identifier, interface, paired);
  _broadcast(encodeAttachedEvent(id, identifier, interface));
  return id;
}

bool Broker::attachWithID(uint64_t deviceID, const std::string& identifier, uint32_t interface,
                          bool paired) {
  std::lock_guard<std::mutex> lock(_mutex);
  // 0 stands for "no device" in the request records. Detached devices stay in the map, so their
  // IDs are refused too.
  if (deviceID == 0 || _attachments.count(deviceID) != 0) return false;
  // Keeps the counter above every ID in the map. If the next ID is 4, attaching 9 moves it to 10,
  // while attaching an unused 2 leaves it at 4.
  if (deviceID >= _nextDeviceID) _nextDeviceID = deviceID + 1;
  _attachments[deviceID] =
      std::make_shared<BrokerAttachment>(deviceID, identifier, interface, paired);
  _broadcast(encodeAttachedEvent(deviceID, identifier, interface));
  return true;
}

uint64_t Broker::nextDeviceID() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _nextDeviceID;
}

void Broker::raiseNextDeviceID(uint64_t next) {
  std::lock_guard<std::mutex> lock(_mutex);
  // Only ever raises the counter; lowering it could hand out an ID that is already in the map.
  if (next > _nextDeviceID) _nextDeviceID = next;
}

bool Broker::detach(uint64_t deviceID) {
  std::shared_ptr<BrokerAttachment> device;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _attachments.find(deviceID);
    if (it == _attachments.end() || !it->second->attached()) return false;
    device = it->second;
    // The attachment's lock is taken here while _mutex is held, so code that holds the
    // attachment's lock must not call into the broker. The entry stays in the map, which is why a
    // second detach() has to test attached().
    device->detach();
    _broadcast(encodeDetachedEvent(deviceID));
  }
  return true;
}

void Broker::_broadcast(const std::vector<uint8_t>& body) {
  // The frame is built once for all listeners, a 4-byte length and then the body: a 200-byte body
  // makes 204 bytes.
  std::vector<uint8_t> frame(4 + body.size());
  putFrameLength(frame.data(), static_cast<uint32_t>(body.size()));
  std::copy(body.begin(), body.end(), frame.begin() + 4);
  for (auto it = _listeners.begin(); it != _listeners.end();) {
    Client* listener = *it;
    if (sendWithoutWaiting(listener->fd, frame)) {
      ++it;
      continue;
    }
    shutdown(listener->fd, SHUT_RDWR);  // its thread sees the end and retires it
    // Erased at once rather than left to the client's thread, so the next broadcast skips it and
    // listenerCount() is right immediately.
    it = _listeners.erase(it);
    _changed.notify_all();
  }
}

std::shared_ptr<BrokerAttachment> Broker::attachment(uint64_t deviceID) const {
  std::lock_guard<std::mutex> lock(_mutex);
  auto it = _attachments.find(deviceID);
  return it == _attachments.end() ? nullptr : it->second;
}

std::vector<uint64_t> Broker::attachedDevices() const {
  std::lock_guard<std::mutex> lock(_mutex);
  std::vector<uint64_t> ids;
  for (const auto& [id, device] : _attachments)
    if (device->attached()) ids.push_back(id);
  return ids;
}

void Broker::failNext(Request kind, int count, int32_t code, std::string errorText) {
  std::lock_guard<std::mutex> lock(_mutex);
  // A count of zero or less cancels what is pending for this kind, whether failNext() or
  // breakNext() set it.
  if (count <= 0) {
    _injections.erase(kind);
    return;
  }
  Injection& injection = _injections[kind];
  // Replaces a pending injection instead of adding to it: failNext() with 2 and then breakNext()
  // with 1 for the same kind leaves one fault. The last field is not read while isFault is false.
  injection = Injection{count, false, code, std::move(errorText), Fault::CloseWithoutReply};
}

void Broker::breakNext(Request kind, int count, Fault fault) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (count <= 0) {
    _injections.erase(kind);
    return;
  }
  _injections[kind] = Injection{count, true, 0, {}, fault};
}

int Broker::pendingInjections() const {
  std::lock_guard<std::mutex> lock(_mutex);
  int pending = 0;
  for (const auto& [kind, injection] : _injections) pending += injection.count;
  return pending;
}

void Broker::setServices(std::vector<std::string> services) {
  std::lock_guard<std::mutex> lock(_mutex);
  // Read only when a service is started, so connections already running go on after their service
  // is removed from the list.
  _services = std::move(services);
}

void Broker::setServiceHandler(ServiceHandler handler) {
  std::lock_guard<std::mutex> lock(_mutex);
  _handler = std::move(handler);
}

void Broker::setRequestObserver(RequestObserver observer) {
  std::lock_guard<std::mutex> lock(_mutex);
  _observer = std::move(observer);
}

std::vector<Broker::RequestRecord> Broker::requests() const {
  std::lock_guard<std::mutex> lock(_mutex);
  // A copy of every record since the broker was made; the list is not trimmed.
  return _requests;
}

size_t Broker::listenerCount() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _listeners.size();
}

bool Broker::waitForListeners(size_t count, double timeoutSeconds) const {
  std::unique_lock<std::mutex> lock(_mutex);
  // The condition is tested before waiting, so a count already reached returns at once. It has to
  // be equal when the thread wakes: a count that was reached and passed in between goes unnoticed.
  // False means the time ran out.
  return _changed.wait_until(lock, brokerDeadlineAfter(timeoutSeconds),
                             [&] { return _listeners.size() == count; });
}

size_t Broker::sessionCount() const {
  std::lock_guard<std::mutex> lock(_mutex);
  // Detaching a device doesn't lower this; its session counts until the client ends it or its
  // connection closes.
  return _sessions;
}
