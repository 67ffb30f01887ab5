// The device-access library over the broker protocol. Every broker request
// is one frame out and one frame back on a Unix socket, within the reply
// deadline (KestraneRequest.cpp); the
// listening socket and each notification connection have a reader thread
// of the library's own. Service connections are plain sockets handed to the
// caller: the library stays off their data path.
#include "platform/kestrane/Kestrane.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "platform/kestrane/KestraneProtocol.h"
#include "platform/kestrane/KestraneRequest.h"
#include "platform/runtime/Mutex.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Thread.h"
#include "platform/wire/FrameIO.h"

namespace {

// A socket shared by a connection handle and a reader thread: closed when
// the last of them lets go, shut down (never closed) while others may use it.
struct KNSocket {
  explicit KNSocket(int descriptor) : fd(descriptor) {}
  ~KNSocket() { close(fd); }
  KNSocket(const KNSocket&) = delete;
  KNSocket& operator=(const KNSocket&) = delete;

  void shutdownBoth() {
    invalidated.store(true, std::memory_order_release);
    shutdown(fd, SHUT_RDWR);
  }

  const int fd;
  std::atomic<bool> invalidated{false};
  Mutex sendMutex;  // keeps concurrent frames and sends whole
};

}  // namespace

std::string KNCopyBrokerSocketPath() {
  const char* path = std::getenv("KESTRANE_SOCKET");
  return path ? std::string(path) : std::string(kKNDefaultBrokerSocket);
}

// One attachment: a DeviceID of one broker. The device connection and its
// session are shared by every user of the handle.
struct _KNDevice {
  _KNDevice(uint64_t id, std::string ident, uint32_t iface, std::string path)
      : deviceID(id), identifier(std::move(ident)), interface(iface), brokerPath(std::move(path)) {}
  ~_KNDevice() {
    if (connectionFd >= 0) close(connectionFd);
  }
  _KNDevice(const _KNDevice&) = delete;
  _KNDevice& operator=(const _KNDevice&) = delete;

  // Ends the device connection and forgets its session.
  void dropConnection() TQ_REQUIRES(mutex) {
    if (connectionFd >= 0) close(connectionFd);
    connectionFd = -1;
    sessionID.reset();
  }

  const uint64_t deviceID;
  const std::string identifier;
  const uint32_t interface;
  const std::string brokerPath;
  Mutex mutex;  // held for a whole request and its reply
  int connectionFd TQ_GUARDED_BY(mutex) = -1;
  std::optional<std::string> sessionID TQ_GUARDED_BY(mutex);
};

struct _KNDServiceConnection {
  explicit _KNDServiceConnection(int fd) : socket(std::make_shared<KNSocket>(fd)) {}
  // A reader may still hold the socket: shut it down so that the stream
  // ends now; the descriptor closes when the reader lets go.
  ~_KNDServiceConnection() {
    if (listening.load()) socket->shutdownBoth();
  }
  _KNDServiceConnection(const _KNDServiceConnection&) = delete;
  _KNDServiceConnection& operator=(const _KNDServiceConnection&) = delete;

  const std::shared_ptr<KNSocket> socket;
  std::atomic<bool> listening{false};
};

namespace {

// Within the process one DeviceID of one broker is one handle. The entry is
// weak: a handle lives while a subscription sees the device attached or a
// caller keeps it. A live entry whose identifier or interface differ comes
// from an earlier broker on the same path and is replaced.
Mutex gDevicesMutex;
std::map<std::pair<std::string, uint64_t>, std::weak_ptr<_KNDevice>> gDevices
    TQ_GUARDED_BY(gDevicesMutex);

std::shared_ptr<_KNDevice> deviceFor(const std::string& path, const KNWireEvent& event) {
  MutexLock lock(gDevicesMutex);
  auto& slot = gDevices[{path, event.deviceID}];
  auto device = slot.lock();
  if (device && device->identifier == event.identifier && device->interface == event.interface)
    return device;
  for (auto it = gDevices.begin(); it != gDevices.end();) {
    it = it->second.expired() && &it->second != &slot ? gDevices.erase(it) : std::next(it);
  }
  device = std::make_shared<_KNDevice>(event.deviceID, event.identifier, event.interface, path);
  slot = device;
  return device;
}

std::shared_ptr<_KNDevice> knownDevice(const std::string& path, uint64_t deviceID) {
  MutexLock lock(gDevicesMutex);
  auto it = gDevices.find({path, deviceID});
  return it == gDevices.end() ? nullptr : it->second.lock();
}

}  // namespace

// A subscription: the listening socket, its reader thread and the run loop
// that the records go to.
struct KNSubscription : std::enable_shared_from_this<KNSubscription> {
  KNSubscription(KNDeviceNotificationCallback cb, void* ctx, std::weak_ptr<RunLoop> runLoop,
                 std::string path, int fd)
      : callback(cb),
        context(ctx),
        loop(std::move(runLoop)),
        brokerPath(std::move(path)),
        socket(std::make_shared<KNSocket>(fd)) {}

  // Posts a record; it is dropped at delivery if the subscriber has
  // unsubscribed by then.
  void post(std::shared_ptr<_KNDevice> device, uint32_t message) {
    auto target = loop.lock();
    if (!target) return;
    target->post([self = shared_from_this(), device = std::move(device), message]() mutable {
      if (self->unsubscribed.load(std::memory_order_acquire)) return;
      KNDeviceNotificationRecord record{std::move(device), message};
      self->callback(&record, self->context);
    });
  }

  // Ends the subscription once, whoever comes first: the subscriber or the
  // reader at the end of the stream. The stopped record is posted behind
  // every record posted before.
  void end() {
    if (ended.exchange(true)) return;
    socket->shutdownBoth();
    auto target = loop.lock();
    if (!target) return;
    target->post([self = shared_from_this()] {
      KNDeviceNotificationRecord record{nullptr, kKNDeviceNotificationsStopped};
      self->callback(&record, self->context);
    });
  }

  // The reader thread's body.
  void read() {
    std::map<uint64_t, std::shared_ptr<_KNDevice>> attached;  // as this stream reported
    std::vector<uint8_t> body;
    while (!ended.load(std::memory_order_acquire) &&
           readFrame(socket->fd, body) == FrameRead::Frame) {
      auto event = decodeBrokerEvent(body);
      if (!event) continue;  // not an event this library knows: skipped
      if (event->kind == KNWireEvent::Kind::Attached) {
        auto device = deviceFor(brokerPath, *event);
        attached[event->deviceID] = device;
        post(std::move(device), kKNDeviceAttached);
        continue;
      }
      std::shared_ptr<_KNDevice> device;
      if (auto it = attached.find(event->deviceID); it != attached.end()) {
        device = std::move(it->second);
        attached.erase(it);
      } else {
        device = knownDevice(brokerPath, event->deviceID);
      }
      if (device) post(std::move(device), kKNDeviceDetached);
    }
    end();
  }

  const KNDeviceNotificationCallback callback;
  void* const context;
  const std::weak_ptr<RunLoop> loop;  // weak: queued records must not keep a dead loop alive
  const std::string brokerPath;
  const std::shared_ptr<KNSocket> socket;
  std::atomic<bool> unsubscribed{false};
  std::atomic<bool> ended{false};
};

struct _KNDeviceNotificationContext {
  std::shared_ptr<KNSubscription> subscription;
};

KNError KNDeviceNotificationSubscribe(KNDeviceNotificationCallback callback, uint32_t unused0,
                                      uint32_t unused1, void* context,
                                      std::shared_ptr<_KNDeviceNotificationContext>* subscription) {
  forgetFailureReason();
  if (!callback || !subscription || unused0 != 0 || unused1 != 0) return kKNErrorInvalidArgument;
  const std::string path = KNCopyBrokerSocketPath();
  const KNDeadline deadline = replyDeadlineFromNow();
  const int fd = connectToBroker(path, deadline);
  if (fd < 0) return kKNErrorBrokerUnreachable;
  KNWireReply reply;
  const KNError result = roundTrip(fd, encodeBrokerRequest(KNWire::kListen), &reply, deadline);
  if (result != kKNSuccess) {
    close(fd);
    return result;
  }
  auto state = std::make_shared<KNSubscription>(callback, context, RunLoop::current(), path, fd);
  auto reader = Thread::make([state] { state->read(); }, "kestrane-listen");
  if (!reader->start())
    return failWithSystemError(kKNErrorUnknown, errno);  // `state` closes the socket
  *subscription =
      std::make_shared<_KNDeviceNotificationContext>(_KNDeviceNotificationContext{state});
  return kKNSuccess;
}

KNError KNDeviceNotificationUnsubscribe(
    const std::shared_ptr<_KNDeviceNotificationContext>& subscription) {
  if (!subscription || !subscription->subscription) return kKNErrorInvalidArgument;
  const auto& state = subscription->subscription;
  if (!state->ended.load(std::memory_order_acquire))
    state->unsubscribed.store(true, std::memory_order_release);
  state->end();
  return kKNSuccess;
}

std::string KNDeviceCopyDeviceIdentifier(const std::shared_ptr<_KNDevice>& device) {
  return device ? device->identifier : std::string();
}

uint32_t KNDeviceGetInterfaceType(const std::shared_ptr<_KNDevice>& device) {
  return device ? device->interface : 0;
}

uint64_t KNDeviceGetDeviceID(const std::shared_ptr<_KNDevice>& device) {
  return device ? device->deviceID : 0;
}

namespace {

// One request on the device connection. REQUIRES: a device connection open.
// A broker gone ends the device connection.
KNError deviceRequest(_KNDevice& device, std::string_view request, KNWireReply* reply)
    TQ_REQUIRES(device.mutex) {
  bool transportFailed = false;
  const KNError result = roundTrip(device.connectionFd, encodeBrokerRequest(request), reply,
                                   replyDeadlineFromNow(), &transportFailed);
  if (transportFailed) device.dropConnection();
  return result;
}

}  // namespace

KNError KNDeviceConnect(const std::shared_ptr<_KNDevice>& device) {
  forgetFailureReason();
  if (!device) return kKNErrorInvalidArgument;
  MutexLock lock(device->mutex);
  if (device->connectionFd >= 0) return kKNSuccess;
  const KNDeadline deadline = replyDeadlineFromNow();
  const int fd = connectToBroker(device->brokerPath, deadline);
  if (fd < 0) return kKNErrorBrokerUnreachable;
  KNWireReply reply;
  const KNError result =
      roundTrip(fd, encodeBrokerRequest(KNWire::kConnect, device->deviceID), &reply, deadline);
  if (result != kKNSuccess) {
    close(fd);
    return result;
  }
  device->connectionFd = fd;
  return kKNSuccess;
}

KNError KNDeviceValidatePairing(const std::shared_ptr<_KNDevice>& device) {
  forgetFailureReason();
  if (!device) return kKNErrorInvalidArgument;
  MutexLock lock(device->mutex);
  if (device->connectionFd < 0) return kKNErrorNotConnected;
  KNWireReply reply;
  return deviceRequest(*device, KNWire::kValidatePairing, &reply);
}

KNError KNDeviceStartSession(const std::shared_ptr<_KNDevice>& device) {
  forgetFailureReason();
  if (!device) return kKNErrorInvalidArgument;
  MutexLock lock(device->mutex);
  if (device->connectionFd < 0) return kKNErrorNotConnected;
  KNWireReply reply;
  const KNError result = deviceRequest(*device, KNWire::kStartSession, &reply);
  if (result != kKNSuccess) return result;
  if (!reply.sessionID) return kKNErrorProtocol;
  device->sessionID = std::move(reply.sessionID);
  return kKNSuccess;
}

KNError KNDeviceSecureStartService(const std::shared_ptr<_KNDevice>& device,
                                   const std::string& service, const Plist& options,
                                   std::shared_ptr<_KNDServiceConnection>* connection) {
  forgetFailureReason();
  if (!device || !connection || options) return kKNErrorInvalidArgument;
  MutexLock lock(device->mutex);
  if (device->connectionFd < 0) return kKNErrorNotConnected;
  if (!device->sessionID) return kKNErrorSessionNotActive;
  const KNDeadline deadline = replyDeadlineFromNow();
  const int fd = connectToBroker(device->brokerPath, deadline);
  if (fd < 0) return kKNErrorBrokerUnreachable;
  KNWireReply reply;
  const KNError result = roundTrip(
      fd, encodeBrokerRequest(KNWire::kStartService, device->deviceID, *device->sessionID, service),
      &reply, deadline);
  if (result != kKNSuccess) {
    close(fd);
    return result;
  }
  *connection = std::make_shared<_KNDServiceConnection>(fd);
  return kKNSuccess;
}

KNError KNDeviceStopSession(const std::shared_ptr<_KNDevice>& device) {
  forgetFailureReason();
  if (!device) return kKNErrorInvalidArgument;
  MutexLock lock(device->mutex);
  if (device->connectionFd < 0) return kKNErrorNotConnected;
  if (!device->sessionID) return kKNErrorSessionNotActive;
  KNWireReply reply;
  const KNError result = deviceRequest(*device, KNWire::kStopSession, &reply);
  if (result == kKNSuccess) device->sessionID.reset();
  return result;
}

KNError KNDeviceDisconnect(const std::shared_ptr<_KNDevice>& device) {
  forgetFailureReason();
  if (!device) return kKNErrorInvalidArgument;
  MutexLock lock(device->mutex);
  if (device->connectionFd < 0) return kKNErrorNotConnected;
  KNWireReply reply;
  const KNError result = deviceRequest(*device, KNWire::kDisconnect, &reply);
  device->dropConnection();
  return result;
}

ssize_t KNDServiceConnectionSend(const std::shared_ptr<_KNDServiceConnection>& connection,
                                 const void* bytes, size_t length) {
  if (!bytes && length > 0) {
    errno = EINVAL;
    return -1;
  }
  iovec part{const_cast<void*>(bytes), length};
  return KNDServiceConnectionSendParts(connection, &part, 1);
}

ssize_t KNDServiceConnectionSendParts(const std::shared_ptr<_KNDServiceConnection>& connection,
                                      iovec* parts, size_t count) {
  size_t length = 0;
  bool valid = connection && (parts || count == 0);
  for (size_t i = 0; valid && i < count; ++i) {
    valid = (parts[i].iov_base || parts[i].iov_len == 0) &&
            parts[i].iov_len <= static_cast<size_t>(std::numeric_limits<ssize_t>::max()) - length;
    if (valid) length += parts[i].iov_len;
  }
  if (!valid) {
    errno = EINVAL;
    return -1;
  }
  KNSocket& socket = *connection->socket;
  MutexLock lock(socket.sendMutex);
  if (socket.invalidated.load(std::memory_order_acquire)) {
    errno = EPIPE;
    return -1;
  }
  if (!writeVectorFully(socket.fd, WireKind::Socket, parts, count)) return -1;
  return static_cast<ssize_t>(length);
}

ssize_t KNDServiceConnectionSendPartsNow(const std::shared_ptr<_KNDServiceConnection>& connection,
                                         const iovec* parts, size_t count) {
  if (!connection || (!parts && count > 0)) {
    errno = EINVAL;
    return -1;
  }
  if (count == 0) return 0;
  KNSocket& socket = *connection->socket;
  if (!socket.sendMutex.tryLock()) return 0;  // a send under way: nothing may go between its parts
  ssize_t n = -1;
  if (socket.invalidated.load(std::memory_order_acquire)) {
    errno = EPIPE;
  } else {
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(parts);
    msg.msg_iovlen = std::min<size_t>(count, IOV_MAX);
    do {
      n = sendmsg(socket.fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) n = 0;
  }
  const int error = errno;
  socket.sendMutex.unlock();
  errno = error;
  return n;
}

ssize_t KNDServiceConnectionReceive(const std::shared_ptr<_KNDServiceConnection>& connection,
                                    void* buffer, size_t capacity) {
  if (!connection || !buffer || capacity == 0) {
    errno = EINVAL;
    return -1;
  }
  // No test of the invalidation flag here: a socket that was shut down
  // still hands out what had arrived before, then reads 0, so a reader
  // loses nothing the device sent before the connection was ended.
  //
  // With nothing to read, the wait is in poll for input, not in the read:
  // a thread blocked in read() on a Unix stream socket sleeps on the
  // socket's one wait queue, which the kernel also wakes each time the peer
  // takes bytes that this end wrote. A connection busy sending would wake
  // its idle reader tens of thousands of times a second for nothing; poll
  // wakes only for input, the end of the stream or an error.
  KNSocket& socket = *connection->socket;
  for (;;) {
    const ssize_t n = recv(socket.fd, buffer, capacity, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    pollfd input{socket.fd, POLLIN, 0};
    while (poll(&input, 1, -1) < 0) {
      if (errno != EINTR) return -1;
    }
  }
}

bool KNDServiceConnectionWaitForInput(const std::shared_ptr<_KNDServiceConnection>& connection,
                                      int patienceMs) {
  if (!connection) return true;
  pollfd input{connection->socket->fd, POLLIN, 0};
  int n;
  while ((n = poll(&input, 1, std::max(patienceMs, 0))) < 0 && errno == EINTR) {
  }
  return n != 0;
}

KNError KNDServiceConnectionInvalidate(const std::shared_ptr<_KNDServiceConnection>& connection) {
  if (!connection) return kKNErrorInvalidArgument;
  connection->socket->shutdownBoth();
  return kKNSuccess;
}

KNError KNDSecureListenForNotifications(const std::shared_ptr<_KNDServiceConnection>& connection,
                                        KNDNotificationCallback callback, void* context) {
  return KNDSecureListenForNotificationsWithEnd(connection, callback, nullptr, context);
}

KNError KNDSecureListenForNotificationsWithEnd(
    const std::shared_ptr<_KNDServiceConnection>& connection, KNDNotificationCallback callback,
    KNDNotificationEndCallback endCallback, void* context) {
  forgetFailureReason();
  if (!connection || !callback) return kKNErrorInvalidArgument;
  if (connection->listening.exchange(true)) return kKNErrorInvalidArgument;
  // The reader holds the socket and only a weak reference to the handle: the
  // handle's last drop must still end the stream (its destructor shuts the
  // socket down), and a dropped handle is its owner's end, not told.
  auto reader = Thread::make(
      [socket = connection->socket,
       weakConnection = std::weak_ptr<_KNDServiceConnection>(connection), callback, endCallback,
       context] {
        std::vector<uint8_t> body;
        while (readFrame(socket->fd, body) == FrameRead::Frame) {
          if (socket->invalidated.load(std::memory_order_acquire)) return;
          if (auto name = decodeRelayedName(body)) callback(*name, context);
        }
        // The end of the stream, a failed read or a frame that cannot be
        // read. An invalidation (also the one of the handle's destructor)
        // shuts the socket down before the reader sees the end: that end
        // is the owner's.
        if (!endCallback || socket->invalidated.load(std::memory_order_acquire)) return;
        if (const std::shared_ptr<_KNDServiceConnection> ended = weakConnection.lock())
          endCallback(ended, context);
      },
      "kestrane-notify");
  if (!reader->start()) {
    const int error = errno;
    connection->listening.store(false);
    return failWithSystemError(kKNErrorUnknown, error);
  }
  return kKNSuccess;
}

KNError KNDSecureObserveNotification(const std::shared_ptr<_KNDServiceConnection>& connection,
                                     const std::string& name) {
  forgetFailureReason();
  if (!connection) return kKNErrorInvalidArgument;
  const auto frame = encodeNotificationCommand(KNWire::kObserveNotification, name);
  if (frame.empty()) return kKNErrorInvalidArgument;
  KNSocket& socket = *connection->socket;
  MutexLock lock(socket.sendMutex);
  if (socket.invalidated.load(std::memory_order_acquire)) return kKNErrorNotConnected;
  if (!writeFrame(socket.fd, frame)) return failWithSystemError(kKNErrorNotConnected, errno);
  return kKNSuccess;
}

std::optional<std::string> KNDCopyErrorText(KNError code) {
  if (const char* text = brokerCodeText(code)) return std::string(text);
  return rememberedErrorText(code);
}

std::optional<std::string> KNDCopyErrorDescription(KNError code) {
  std::optional<std::string> text = KNDCopyErrorText(code);
  const std::optional<std::string> reason = failureReason(code);
  if (!reason) return text;
  return text ? *text + ": " + *reason : *reason;
}
