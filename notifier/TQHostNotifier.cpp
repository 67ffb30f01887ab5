#include "notifier/TQHostNotifier.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "device/TQDeviceSearch.h"
#include "device/TQDeviceServiceStart.h"
#include "logging/TQLogging.h"
#include "platform/runtime/RunLoop.h"

namespace {

// The notifiers that may be listening, by token, each with the run loop of
// its thread. A library reader outlives the connection it reads for a
// moment and may call back after its notifier is gone; it then finds
// nothing here. Never destroyed, so that a reader still running while the
// process exits finds the table intact.
struct ListenerEntry {
  std::weak_ptr<TQHostNotifier> notifier;
  std::shared_ptr<RunLoop> loop;
};
struct ListenerTable {
  Mutex mutex;
  std::unordered_map<uint64_t, ListenerEntry> notifiers TQ_GUARDED_BY(mutex);
};
ListenerTable& listeners() {
  static ListenerTable* const table = new ListenerTable;
  return *table;
}
std::atomic<uint64_t> gNextListenToken{1};

void* contextForToken(uint64_t token) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(token));
}

}  // namespace

// ---- Life ----

TQHostNotifier::TQHostNotifier(Passkey)
    : _listenToken(gNextListenToken.fetch_add(1, std::memory_order_relaxed)),
      _loop(RunLoop::current()),
      _io{&KNDSecureListenForNotificationsWithEnd, &KNDSecureObserveNotification} {}

std::shared_ptr<TQHostNotifier> TQHostNotifier::init() {
  auto notifier = std::make_shared<TQHostNotifier>(Passkey());
  ListenerTable& table = listeners();
  MutexLock lock(table.mutex);
  table.notifiers.emplace(notifier->_listenToken, ListenerEntry{notifier, notifier->_loop});
  return notifier;
}

TQHostNotifier::~TQHostNotifier() {
  TQLog(__FILE__, "dealloc", __LINE__, kTQLogCategoryHost, 7, "TQHostNotifier dealloc");
  {
    ListenerTable& table = listeners();
    MutexLock lock(table.mutex);
    table.notifiers.erase(_listenToken);
  }
  // The members release the device handles and the connection (released,
  // not invalidated: dropping the last reference ends its reader). The
  // subscription is not touched: a live one holds the notifier, so none is
  // live here.
}

void TQHostNotifier::setDelegate(std::weak_ptr<TQHostNotifierDelegate> delegate) {
  _assertOnItsThread("TQHostNotifier::setDelegate");
  TQHostNotifierDelegateFlags flags;
  if (auto held = delegate.lock()) flags = held->notifierRespondsTo();
  MutexLock lock(_delegateMutex);
  _delegate = std::move(delegate);
  _delegateFlags = flags;
}

std::pair<std::shared_ptr<TQHostNotifierDelegate>, TQHostNotifierDelegateFlags>
TQHostNotifier::delegateAndFlags() const {
  MutexLock lock(_delegateMutex);
  auto held = _delegate.lock();
  return {held, held ? _delegateFlags : TQHostNotifierDelegateFlags{}};
}

void TQHostNotifier::_tellState(bool listening, int32_t error) {
  const auto [delegate, flags] = delegateAndFlags();
  if (delegate && flags.respondsToStateChange)
    delegate->notifierDidChangeState(weak_from_this().lock(), listening, error);
}

void TQHostNotifier::setNotificationIOForTesting(NotificationIO io) {
  if (io.listen) _io.listen = std::move(io.listen);
  if (io.observe) _io.observe = std::move(io.observe);
}

// ---- Connecting ----

bool TQHostNotifier::connectToDevice(const std::string& deviceIdentifier) {
  _assertOnItsThread("TQHostNotifier::connectToDevice");
  // The wait runs other tasks of this thread, and the stopped notice may
  // give up the subscription's hold inside it: whatever they release, the
  // notifier outlives its own operation.
  const std::shared_ptr<TQHostNotifier> self = shared_from_this();
  // A detach notice or a retry run inside this notifier's own wait: the
  // attempt under way serves it (it finds the device the notice left it,
  // or fails and tries again).
  if (_connecting) return false;
  _connecting = true;
  // Asked once to follow this device, the notifier follows it for as long
  // as it lives: also when this first attempt cannot even subscribe (no
  // broker yet), its retries subscribe once the broker answers.
  _following = true;
  _search.setIdentifier(deviceIdentifier);
  const bool listening = _connect(deviceIdentifier);
  _connecting = false;
  if (listening) TQLOG(kTQLogCategoryHost, 7, "Service started");
  _tellState(listening, kKNSuccess);
  // Not deaf for good: the notifier tries again, while the device may be
  // attached and the broker may answer.
  if (!listening) _scheduleRetry(static_cast<double>(_retryPauseMilliseconds) / 1000.0);
  return listening;
}

bool TQHostNotifier::_connect(const std::string& deviceIdentifier) {
  if (!_subscribeForNotifications()) return false;
  _loadDeviceForIdentifier(deviceIdentifier);
  if (!_search.device()) return false;
  return _launchAndConnectToService();
}

void TQHostNotifier::_scheduleRetry(double seconds) {
  const auto due = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(seconds));
  // One attempt is due at a time: the one due first stands. One asked for
  // sooner replaces it (the broker went away while a start's pause ran),
  // and the replaced post finds its generation stale and does nothing.
  if (_retryDue && *_retryDue <= due) return;
  _retryDue = due;
  const uint64_t generation = ++_retryGeneration;
  RunLoop::current()->postAfter(seconds, [weak = weak_from_this(), generation] {
    if (const std::shared_ptr<TQHostNotifier> self = weak.lock()) self->_retry(generation);
  });
}

void TQHostNotifier::_retry(uint64_t generation) {
  if (generation != _retryGeneration) return;  // replaced by one due sooner
  _retryDue.reset();
  if (isListening()) return;              // back by another road meanwhile
  connectToDevice(_search.identifier());  // tries again after the pause on failure
}

bool TQHostNotifier::_subscribeForNotifications() {
  if (_notifier) return true;
  _subscriptionHold = shared_from_this();
  ++_pendingStops;
  std::shared_ptr<_KNDeviceNotificationContext> subscription;
  if (!TQSubscribeForDeviceNotifications(&TQHostNotifier::_KNDeviceNotification, this,
                                         &subscription, __func__)) {
    // No stopped notice will come for it. The caller still holds the notifier.
    if (--_pendingStops == 0) _subscriptionHold.reset();
    return false;
  }
  _notifier = std::move(subscription);
  return true;
}

void TQHostNotifier::unsubscribeForNotifications() {
  _assertOnItsThread("TQHostNotifier::unsubscribeForNotifications");
  if (!_notifier) return;
  TQLOG(kTQLogCategoryHost, 7, "unsubscribing for KNDeviceNotifications");
  // Cleared before the call, so that the subscription is ended once.
  const std::shared_ptr<_KNDeviceNotificationContext> subscription = std::move(_notifier);
  KNDeviceNotificationUnsubscribe(subscription);
}

void TQHostNotifier::_loadDeviceForIdentifier(const std::string& deviceIdentifier) {
  _search.setIdentifier(deviceIdentifier);
  // The wait also ends when the subscription has stopped (the broker went
  // away); the notifier then subscribes again by itself.
  _search.wait([this] { return _notifier != nullptr; }, __func__);
}

bool TQHostNotifier::_launchAndConnectToService() {
  // Not listening until this start has observed; a new connection releases
  // the one of an earlier start.
  _listeningDevice.reset();
  if (!TQStartDeviceService(_search.device(), kKNNotificationServiceName, &_service, __func__,
                            _observer))
    return false;

  TQLOG(kTQLogCategoryHost, 6, "Receiving notifications...");
  KNError error = _io.listen(_service, &TQHostNotifierNotificationCallback,
                             &TQHostNotifierNotificationEndCallback, contextForToken(_listenToken));
  if (error != kKNSuccess) {
    TQLogDeviceError(__FILE__, __func__, __LINE__, "Could not listen for notifications: %@", error);
    _tellState(false, error);
    return false;
  }
  error = _io.observe(_service, kKNIdleWakeNotificationName);
  if (error != kKNSuccess) {
    TQLogDeviceError(__FILE__, __func__, __LINE__, "Could not observe notifications: %@", error);
    _tellState(false, error);
    return false;
  }
  _listeningDevice = _search.device();
  return true;
}

void TQHostNotifier::shutdown() {
  _assertOnItsThread("TQHostNotifier::shutdown");
  if (!_service) return;
  // Ended by the notifier itself: a close of the device that the reader met
  // a moment before must not start the service again.
  _invalidatedService = _service;
  KNDServiceConnectionInvalidate(_service);
}

// ---- Attach and detach notices ----

void TQHostNotifier::_KNDeviceNotification(KNDeviceNotificationRecord* record, void* context) {
  auto* notifier = static_cast<TQHostNotifier*>(context);
  // The subscription's hold keeps the notifier alive up to here; this keeps
  // it for the whole notice, also when the stopped notice inside a wait of
  // this notice gives that hold up.
  const std::shared_ptr<TQHostNotifier> self = notifier->weak_from_this().lock();
  if (!self) return;
  notifier->_assertOnItsThread("TQHostNotifier attach/detach notice");
  TQLOG(kTQLogCategoryHost, 6, "Device notification received");
  switch (record->message) {
    case kKNDeviceAttached:
      notifier->_handleAttachedDevice(record->device);
      record->device.reset();  // the record's reference was the callback's
      break;
    case kKNDeviceDetached: notifier->_handleDetachedDevice(record->device); break;
    case kKNDeviceNotificationsStopped: {
      // Stopped notices come in the order of their subscriptions. One that
      // is not the last due belongs to a subscription ended before the
      // current one was made, and must not end the current one. The
      // current one still set here was ended by the library, not by the
      // notifier: the broker went away, or its stream broke.
      const bool lost = notifier->_pendingStops == 1 && notifier->_notifier != nullptr;
      if (notifier->_pendingStops == 1) notifier->unsubscribeForNotifications();
      if (lost) notifier->_subscriptionLost();
      if (notifier->_pendingStops > 0 && --notifier->_pendingStops == 0) {
        // Deferred: an operation of the notifier may be running on this
        // thread right now (a wait inside a detach notice).
        RunLoop::deferRelease(std::move(notifier->_subscriptionHold));
      }
      break;
    }
    default: break;
  }
}

void TQHostNotifier::_handleAttachedDevice(const std::shared_ptr<_KNDevice>& device) {
  // Attachments of the device that are not kept are remembered: when the
  // kept one goes, the notifier moves to one of them. That includes the
  // Wi-Fi handle that cable replaces, on which the service connection stays.
  const std::shared_ptr<_KNDevice> before = _search.device();
  switch (_search.attached(device, __func__)) {
    case TQDeviceSearch::Attached::Upgraded: _rememberAttachment(before); break;
    case TQDeviceSearch::Attached::NotKept: _rememberAttachment(device); break;
    case TQDeviceSearch::Attached::Ignored:  // another device, or neither cable nor Wi-Fi
    case TQDeviceSearch::Attached::Kept: break;
  }
}

void TQHostNotifier::_rememberAttachment(std::shared_ptr<_KNDevice> device) {
  if (device && !_search.keeps(device) &&
      std::find(_otherAttachments.begin(), _otherAttachments.end(), device) ==
          _otherAttachments.end())
    _otherAttachments.push_back(std::move(device));
}

void TQHostNotifier::_handleDetachedDevice(const std::shared_ptr<_KNDevice>& device) {
  const std::string identifier = KNDeviceCopyDeviceIdentifier(device);
  _otherAttachments.erase(std::remove(_otherAttachments.begin(), _otherAttachments.end(), device),
                          _otherAttachments.end());
  // The very handle kept, not merely the same identifier; or the one the
  // notification connection runs on, which ends with it even when a cable
  // handle has replaced it as the kept one.
  const bool kept = _search.keeps(device);
  const bool listenedOn = _listeningDevice && device.get() == _listeningDevice.get();
  if (!kept && !listenedOn) return;
  TQLOG(kTQLogCategoryHost, 7, "Handling detach for device %@", identifier);
  if (listenedOn) _listeningDevice.reset();
  if (listenedOn) _tellState(false, kKNSuccess);
  if (kept) {
    _search.detached(device);
    // Still attached another way: that attachment was announced already
    // and no attach notice will come for it, so it is taken at once (cable
    // first).
    if (!_otherAttachments.empty()) {
      auto next = std::find_if(
          _otherAttachments.begin(), _otherAttachments.end(),
          [](const auto& d) { return KNDeviceGetInterfaceType(d) == kKNInterfaceCable; });
      if (next == _otherAttachments.end()) next = _otherAttachments.begin();
      _search.keep(std::move(*next));
      _otherAttachments.erase(next);
    }
  }
  // Searches (running this thread's loop, inside this notice) when no
  // attachment is left, and starts a new notification service; on failure
  // the notifier tries again after the retry pause.
  const std::string wanted = _search.identifier();
  connectToDevice(wanted);
}

void TQHostNotifier::_subscriptionLost() {
  // The attachments that subscription told of belong to a broker that is
  // gone, and so does the notification connection; a new subscription
  // announces what is attached then.
  _search.keep(nullptr);
  _otherAttachments.clear();
  _listeningDevice.reset();
  _tellState(false, kKNSuccess);
  // At once, as the host connects again at once when its link breaks; the
  // pause comes between failed attempts. Not from inside this notice: it
  // may run inside a wait of the notifier's own, which ends with it.
  if (_following) _scheduleRetry(0);
}

void TQHostNotifier::_notificationConnectionEnded(
    const std::shared_ptr<_KNDServiceConnection>& connection) {
  // Only the connection it listens on now: one that a later start replaced,
  // or that the notifier ended itself, changes nothing; one whose start
  // failed already has its retry due.
  if (!connection || connection != _service || !_listeningDevice) return;
  if (_invalidatedService.lock() == connection) return;
  const std::string identifier = _search.identifier();
  TQLOG(kTQLogCategoryHost, 5,
        "Device %@ closed its notification connection; starting the notification service again",
        identifier);
  _listeningDevice.reset();
  _tellState(false, kKNSuccess);
  // The attachment stays: a new notification service on the kept one, at
  // once; on failure the retry pause follows.
  connectToDevice(identifier);
}

// ---- Notifications ----

namespace {

std::optional<ListenerEntry> listenerForContext(void* context) {
  const auto token = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context));
  ListenerTable& table = listeners();
  MutexLock lock(table.mutex);
  auto it = table.notifiers.find(token);
  if (it == table.notifiers.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<TQHostNotifier> notifierForContext(void* context) {
  const std::optional<ListenerEntry> entry = listenerForContext(context);
  return entry ? entry->notifier.lock() : nullptr;
}

}  // namespace

void TQHostNotifierNotificationCallback(const std::string& name, void* context) {
  if (const auto notifier = notifierForContext(context)) notifier->receivedNotification(name);
}

void TQHostNotifierNotificationEndCallback(const std::shared_ptr<_KNDServiceConnection>& connection,
                                           void* context) {
  // The notifier is not held here, not even for a moment: the end comes as
  // the broker goes, together with the stopped notice that gives up the
  // subscription's hold, and a notifier that its owner released must then
  // go with that notice (on its own thread), not live on through this
  // reader and try again.
  const std::optional<ListenerEntry> entry = listenerForContext(context);
  if (!entry || entry->notifier.expired()) return;
  // The notifier's fields are its thread's: the end is handled there, after
  // the search's settling pause. A detachment ends the attachment's
  // connections before its detach notice reaches the subscription, so the
  // notice that may be on its way is let in first, and the end is then
  // the detachment's (handled by the notice) rather than a close of the
  // device's own. Both are held weakly, so that a queued end keeps neither
  // alive.
  entry->loop->postAfter(
      TQDeviceSearch::kSettlingSeconds,
      [weak = entry->notifier, ended = std::weak_ptr<_KNDServiceConnection>(connection)] {
        const std::shared_ptr<TQHostNotifier> self = weak.lock();
        const std::shared_ptr<_KNDServiceConnection> held = ended.lock();
        if (self && held) self->_notificationConnectionEnded(held);
      });
}

void TQHostNotifier::receivedNotification(const std::string& name) {
  const auto [delegate, flags] = delegateAndFlags();
  if (!delegate || !flags.respondsToReceive) return;
  const std::shared_ptr<TQHostNotifier> self = weak_from_this().lock();
  if (!self) return;
  TQLOG(kTQLogCategoryHost, 6, "Got notification %@", name);
  delegate->notifierDidRecieveNotification(self, name);
}
