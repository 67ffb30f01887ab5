// Kestrane, the device-access library: attach and detach notices, pairing,
// sessions, service connections and the notifications of a device's
// notification service. It reaches the devices through a broker daemon on a
// Unix stream socket, $KESTRANE_SOCKET or /run/kestraned.sock (README.md
// beside this file describes that protocol).
//
// Handles are reference-counted: a std::shared_ptr is one reference; copying
// it retains, dropping it releases. Every operation answers an error code
// (0 is success, KNDCopyErrorText gives the text); none throws, calls exit
// or waits for ever on a broker that has gone away or does not answer:
// every request's reply must come within 10 s of its start, else the
// request fails with 7. (The events of a subscription are not replies, and
// a service connection, once started, has no deadline.)
//
// Threads: every operation may be called from any thread. Attach and detach
// records reach the subscriber through the run loop of the thread that
// subscribed; relayed notifications, and the end of a listening connection
// that the device closed, arrive on a reader thread of the library's own. A
// service connection may be sent on and received from at once, on two
// threads, and invalidated from a third.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/plist/PlistValue.h"

// Opaque handles.
struct _KNDevice;                     // one attachment of a device
struct _KNDServiceConnection;         // a connection to a service on a device
struct _KNDeviceNotificationContext;  // one subscription to attach/detach notices

using KNError = int32_t;

// Error codes and, in KNDCopyErrorText, their texts.
inline constexpr KNError kKNSuccess = 0;                 // "success"
inline constexpr KNError kKNErrorUnknown = 1;            // "unknown error"
inline constexpr KNError kKNErrorNoSuchDevice = 2;       // "no such device"
inline constexpr KNError kKNErrorNotConnected = 3;       // "device not connected"
inline constexpr KNError kKNErrorNotPaired = 4;          // "device not paired"
inline constexpr KNError kKNErrorSessionNotActive = 5;   // "session not active"
inline constexpr KNError kKNErrorServiceNotFound = 6;    // "service not found"
inline constexpr KNError kKNErrorBrokerUnreachable = 7;  // "broker unreachable"
inline constexpr KNError kKNErrorProtocol = 8;           // "protocol error"
inline constexpr KNError kKNErrorInvalidArgument = 9;    // "invalid argument"

// Interface types of an attachment.
inline constexpr uint32_t kKNInterfaceCable = 1;
inline constexpr uint32_t kKNInterfaceWiFi = 2;

// Message types of an attach/detach record.
inline constexpr uint32_t kKNDeviceAttached = 1;
inline constexpr uint32_t kKNDeviceDetached = 2;
inline constexpr uint32_t kKNDeviceNotificationsStopped = 3;

// Names of the device's services and of the idle-wake notification.
inline constexpr const char* kKNSyncServiceName = "org.tenquil.tqc";
inline constexpr const char* kKNNotificationServiceName = "org.tenquil.notifications";
inline constexpr const char* kKNIdleWakeNotificationName = "org.tenquil.tqc.idlewake";

// Where the broker listens when $KESTRANE_SOCKET is unset.
inline constexpr const char* kKNDefaultBrokerSocket = "/run/kestraned.sock";

// The broker socket that the library connects to: $KESTRANE_SOCKET when
// set, else kKNDefaultBrokerSocket. Read at each call; any thread.
std::string KNCopyBrokerSocketPath();

// An attach/detach record: the device handle, then the message type.
// An attached record carries one reference to the device that belongs to
// the callback: it may move `device` out to keep it, or reset it to release
// it; whatever the record still holds when the callback returns is released
// by the library. A detached record carries the very handle that the
// attached record carried. The notifications-stopped record has no device.
struct KNDeviceNotificationRecord {
  std::shared_ptr<_KNDevice> device;
  uint32_t message = 0;
};

// Called with each record, on the subscribing thread, from its run loop.
// `context` is the pointer given to KNDeviceNotificationSubscribe; the
// library does not own it. A subscriber that must stay alive until the
// stopped record keeps a reference to itself for that long (for instance
// in a field it clears, with RunLoop::deferRelease, on the stopped record).
using KNDeviceNotificationCallback = void (*)(KNDeviceNotificationRecord* record, void* context);

// Called with each relayed notification's name, on the connection's reader
// thread. `context` is the pointer given to KNDSecureListenForNotifications.
using KNDNotificationCallback = void (*)(const std::string& name, void* context);

// Called once, on the connection's reader thread, after its last
// notification, when a listening connection ended by itself: the device
// closed it, a read failed, or a frame could not be read (cut off, or
// longer than a frame may be). Not called when the connection's owner
// ended it (KNDServiceConnectionInvalidate, or the last reference
// dropped). `connection` is the one that ended, held for the call; `context`
// is the pointer given to KNDSecureListenForNotificationsWithEnd.
using KNDNotificationEndCallback =
    void (*)(const std::shared_ptr<_KNDServiceConnection>& connection, void* context);

// Subscribes to attach and detach records, delivered through the run loop
// of the calling thread (RunLoop::current()) in the broker's order: first
// one attached record for every device attached now, then each change. The
// two `unused` arguments are reserved and must be 0. On success
// `*subscription` is the subscription's handle.
// Errors: 9 for a null callback or out argument or a non-zero reserved
// argument; 7 when the broker cannot be reached; the broker's code when it
// refuses; 8 for a reply that cannot be read.
KNError KNDeviceNotificationSubscribe(KNDeviceNotificationCallback callback, uint32_t unused0,
                                      uint32_t unused1, void* context,
                                      std::shared_ptr<_KNDeviceNotificationContext>* subscription);

// Ends the subscription: closes its listening socket; records not yet
// delivered are dropped and the notifications-stopped record follows,
// last, through the same run loop (posted, never delivered from inside
// this call, so it may be called from a record's callback). When the broker ends the subscription
// first (it went away, or the stream broke), the library delivers the
// stopped record after the last record it read; unsubscribing after that
// does nothing. Dropping the handle does not end the subscription.
// Answers 0, or 9 for a null handle.
KNError KNDeviceNotificationUnsubscribe(
    const std::shared_ptr<_KNDeviceNotificationContext>& subscription);

// The device's identifier (a new string, the caller's); empty for a null
// handle.
std::string KNDeviceCopyDeviceIdentifier(const std::shared_ptr<_KNDevice>& device);
// 1 cable, 2 Wi-Fi, as the broker reported; 0 for a null handle.
uint32_t KNDeviceGetInterfaceType(const std::shared_ptr<_KNDevice>& device);
// The broker's DeviceID of the attachment; 0 for a null handle.
uint64_t KNDeviceGetDeviceID(const std::shared_ptr<_KNDevice>& device);

// Opens the device connection on which the next four operations run.
// Connecting a device that is connected already answers 0 and keeps the
// connection (the handle's users share it).
// Errors: 9 null handle; 7 broker unreachable; the broker's code (2 for a
// detached device); 8 for an unreadable reply.
KNError KNDeviceConnect(const std::shared_ptr<_KNDevice>& device);
// 0 when the device is paired with this host, 4 when not. 3 without a
// device connection.
KNError KNDeviceValidatePairing(const std::shared_ptr<_KNDevice>& device);
// Opens a session on the device connection (3 without one). 8 when the
// broker's success reply names no session.
KNError KNDeviceStartSession(const std::shared_ptr<_KNDevice>& device);
// Starts `service` within the session (5 without one) on a new socket; on
// 0, `*connection` is a new connection, the caller's, which stays usable
// after KNDeviceStopSession and KNDeviceDisconnect. `options` must be null
// (9 otherwise: the library knows no options). 6 for a service that the
// device does not offer.
KNError KNDeviceSecureStartService(const std::shared_ptr<_KNDevice>& device,
                                   const std::string& service, const Plist& options,
                                   std::shared_ptr<_KNDServiceConnection>* connection);
// Ends the session (5 without one, 3 without a device connection).
KNError KNDeviceStopSession(const std::shared_ptr<_KNDevice>& device);
// Ends the device connection, and its session, whatever the broker answers
// (3 without a connection).
KNError KNDeviceDisconnect(const std::shared_ptr<_KNDevice>& device);

// A request on the device connection that finds the broker gone (the
// socket ended or failed) or silent for 10 s answers 7 and ends the device
// connection.

// Writes all `length` bytes. Answers `length`, or -1 with errno set (EPIPE
// once the peer or an invalidation closed the connection; EINVAL for a null
// handle). Never raises SIGPIPE. Concurrent sends are serialised.
ssize_t KNDServiceConnectionSend(const std::shared_ptr<_KNDServiceConnection>& connection,
                                 const void* bytes, size_t length);
// Writes the `count` parts in order as one stream of bytes, in as few
// system calls as the socket takes, like one KNDServiceConnectionSend of
// their concatenation: answers their total length, or -1 with errno set
// (EINVAL also for a null part with a length, or a total above SSIZE_MAX).
// The parts are used up: their entries are advanced as bytes go out, and
// each part written whole is left empty, also when the send then fails.
ssize_t KNDServiceConnectionSendParts(const std::shared_ptr<_KNDServiceConnection>& connection,
                                      iovec* parts, size_t count);
// Writes from the start of the `count` parts what the socket takes at once,
// without waiting: answers the bytes written, 0 when it takes nothing now
// or another send is under way on the connection, -1 with errno on failure
// (EPIPE once invalidated). The parts are left as they are. Never raises
// SIGPIPE.
ssize_t KNDServiceConnectionSendPartsNow(const std::shared_ptr<_KNDServiceConnection>& connection,
                                         const iovec* parts, size_t count);
// Blocks until data arrive: answers the bytes read (at most `capacity`), 0
// once the connection has ended or was invalidated, -1 with errno on
// failure (EINVAL for a null handle or buffer, or a capacity of 0). Bytes
// that had arrived before an invalidation are still handed out first.
ssize_t KNDServiceConnectionReceive(const std::shared_ptr<_KNDServiceConnection>& connection,
                                    void* buffer, size_t capacity);
// Waits up to `patienceMs` (0: not at all) for something that a receive
// would find at once (bytes, the end of the stream or an error), taking
// nothing: true when it is there, false when the patience ran out; true
// also when that cannot be told (a null handle: the receive reports it).
bool KNDServiceConnectionWaitForInput(const std::shared_ptr<_KNDServiceConnection>& connection,
                                      int patienceMs);
// Shuts the connection down both ways: a blocked receive returns 0, later
// sends fail. The descriptor itself is closed when the last reference goes.
// Answers 0, or 9 for a null handle.
KNError KNDServiceConnectionInvalidate(const std::shared_ptr<_KNDServiceConnection>& connection);

// Starts a reader thread of the library's own on `connection`, which calls
// `callback` with the name of each {"Command": "RelayNotification"} frame
// that the device sends; other frames are skipped. The reader ends when
// the connection ends, is invalidated or its last reference is dropped (so
// that dropping a listening connection still ends its stream at once).
// Errors: 9 for a null handle or callback, or a connection that already has
// a reader; 1 when no thread can be started.
KNError KNDSecureListenForNotifications(const std::shared_ptr<_KNDServiceConnection>& connection,
                                        KNDNotificationCallback callback, void* context);
// The same reader, which also tells when the connection ends by itself:
// `endCallback` (null: never) is called once on the reader's thread, after
// the last `callback`, when the stream ends without its owner (see
// KNDNotificationEndCallback). An invalidation or the drop of the last
// reference seen by the reader first is the owner's end and is not told;
// the device's close that the reader saw first is told even when the owner
// invalidates a moment later, so an owner that ends a connection itself
// ignores a late end of it. Errors as KNDSecureListenForNotifications.
KNError KNDSecureListenForNotificationsWithEnd(
    const std::shared_ptr<_KNDServiceConnection>& connection, KNDNotificationCallback callback,
    KNDNotificationEndCallback endCallback, void* context);
// Registers interest in the notification `name`: sends
// {"Command": "ObserveNotification", "Name": name}. Errors: 9 null handle;
// 3 when the connection can no longer be written.
KNError KNDSecureObserveNotification(const std::shared_ptr<_KNDServiceConnection>& connection,
                                     const std::string& name);

// The text of an error code: the fixed texts of codes 0..9; for any other
// code the "ErrorText" that the broker last sent with it, if any; else
// nullopt. The caller owns the string.
std::optional<std::string> KNDCopyErrorText(KNError code);
// The text for a log line: KNDCopyErrorText's, followed by ": " and the
// reason when the calling thread's last failed operation answered `code`
// for one ("broker unreachable: Too many open files", "broker unreachable:
// no reply within 10 s", "unknown error: Resource temporarily unavailable").
// Read it right after the failed call: the next operation of the thread
// forgets the reason. The caller owns the string.
std::optional<std::string> KNDCopyErrorDescription(KNError code);
