// The device notification listener: a second, lighter connection to the
// device, to its notification service, on which it observes the idle-wake
// notification and hands every relayed notification to its delegate. It
// stays subscribed to attach and detach notices for as long as it lives, and
// when the device it keeps detaches it searches for the device again and
// starts a new notification service on the new attachment. Once it has
// subscribed it is never deaf for long: a failed start, the loss of the
// attachment it listens on, the device closing the notification connection
// while the attachment stays, and the loss of the subscription itself (the
// broker went away) are each tried again, at once or after the retry pause,
// until it listens again.
//
// Owned by the host controller, which makes it with init() and keeps it only
// when connectToDevice answers true. connectToDevice, setDelegate, shutdown
// and every attach/detach notice run on the notifier's thread: the thread
// that made it with init() and calls connectToDevice (in tqh, the main
// thread), whose run loop delivers the notices whenever it runs. Each of
// them aborts with one line naming it when called on another thread. Relayed notifications, and so
// the delegate calls, arrive on the device-access library's reader thread; the end of a
// notification connection arrives there too and is posted to the notifier's thread.
//
// Holds: the owner, and the attach/detach subscription from the moment it is
// made until its notifications-stopped notice. A subscribed notifier that
// its owner released therefore lives on, following its device, until the
// subscription stops (in this system: the broker went away).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device/TQDeviceSearch.h"
#include "notifier/TQHostNotifierDelegate.h"
#include "platform/kestrane/Kestrane.h"
#include "platform/runtime/Mutex.h"
#include "platform/runtime/RunLoop.h"
#include "trace/TQHostObserver.h"

// The device-access library's notification callback of a notifier's service
// connection: hands `name` to the notifier's receivedNotification. `context`
// is the notifier's listening token, not a pointer: the library's reader may
// still deliver a notification after the notifier is gone, and then finds no
// notifier under the token and drops it. Runs on the library's reader thread.
void TQHostNotifierNotificationCallback(const std::string& name, void* context);
// The library's end callback of the same connection: the device closed it
// by itself (its notification service ended or restarted; the attachment
// stays). `context` is the listening token, as above. Runs on the library's
// reader thread and only posts the end to the notifier's run loop, after the
// search's settling pause (0.1 s: a detachment closes the connection just
// before its detach notice comes, and that notice is let in first), holding
// the notifier and the connection weakly; there the notifier starts the
// notification service again when `connection` is still the one it listens
// on.
void TQHostNotifierNotificationEndCallback(const std::shared_ptr<_KNDServiceConnection>& connection,
                                           void* context);

class TQHostNotifier : public std::enable_shared_from_this<TQHostNotifier> {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  // How the notifier starts listening (with the end of the connection
  // told) and registers its interest: the library's
  // KNDSecureListenForNotificationsWithEnd and KNDSecureObserveNotification
  // unless a test puts others in.
  struct NotificationIO {
    std::function<KNError(const std::shared_ptr<_KNDServiceConnection>&, KNDNotificationCallback,
                          KNDNotificationEndCallback, void*)>
        listen;
    std::function<KNError(const std::shared_ptr<_KNDServiceConnection>&, const std::string&)>
        observe;
  };

  // A new notifier with every field empty. The caller owns the one reference.
  static std::shared_ptr<TQHostNotifier> init();
  explicit TQHostNotifier(Passkey);  // use init()
  ~TQHostNotifier();                 // "TQHostNotifier dealloc"; releases what is set
  TQHostNotifier(const TQHostNotifier&) = delete;
  TQHostNotifier& operator=(const TQHostNotifier&) = delete;

  // The pause between two failed attempts of the notifier's own, by default
  // the host's 5000 ms. REQUIRES: the notifier's thread.
  static constexpr long kDefaultRetryPauseMilliseconds = 5000;
  void setRetryPauseMilliseconds(long milliseconds) {
    _assertOnItsThread("TQHostNotifier::setRetryPauseMilliseconds");
    _retryPauseMilliseconds = milliseconds;
  }

  // Subscribes to attach and detach notices (once: a live subscription is
  // kept), waits, running the calling thread's run loop, until the device
  // named `deviceIdentifier` is attached, starts the notification service on
  // it, listens and observes the idle-wake notification. Answers true once
  // listening. No time limit: it returns without a device only when
  // subscribing fails or the subscription stops during the wait. On false
  // the notifier tries again by itself after the retry pause (see
  // isFollowing); a subscription it made stays and holds the notifier.
  // Called while an attempt of its own is under way on this thread (from a
  // task run inside its wait), it answers false at once and leaves the work
  // to that attempt.
  // REQUIRES: the notifier's thread.
  bool connectToDevice(const std::string& deviceIdentifier);

  // Whom the notifier's service starts tell their steps (borrowed: it must
  // outlive the notifier). None by default. REQUIRES: the notifier's thread.
  void setDeviceObserver(TQDeviceObserver* observer) {
    _assertOnItsThread("TQHostNotifier::setDeviceObserver");
    _observer = observer;
  }

  // Stores the delegate without owning it, together with the operations it
  // implements; an empty pointer clears both. The delegate and its flags
  // change together, so a reader on any thread sees a matching pair.
  // REQUIRES: the notifier's thread.
  void setDelegate(std::weak_ptr<TQHostNotifierDelegate> delegate) TQ_EXCLUDES(_delegateMutex);
  // The delegate (held for the caller, null when unset or gone) and its
  // flags, read as one pair. Any thread.
  std::pair<std::shared_ptr<TQHostNotifierDelegate>, TQHostNotifierDelegateFlags> delegateAndFlags()
      const TQ_EXCLUDES(_delegateMutex);

  // Ends the subscription, when there is one: its stopped notice follows
  // through the run loop. Called on the stopped notice. REQUIRES: the
  // notifier's thread.
  void unsubscribeForNotifications();

  // Kept for the interface; nothing in the system calls these.
  // Invalidates the notification service connection and remembers it as
  // ended by the notifier, so that its end starts nothing; changes no other
  // field. REQUIRES: the notifier's thread.
  void shutdown();

  // A relayed notification: logged and handed to the delegate, when there
  // is one that implements notifierDidRecieveNotification; else dropped
  // without a word. Any thread (the library's reader, in this system).
  void receivedNotification(const std::string& name);

  // Read-only views, for tests. The notifier's thread.
  const std::shared_ptr<_KNDevice>& device() const { return _search.device(); }
  const std::shared_ptr<_KNDServiceConnection>& serviceConnection() const { return _service; }
  const std::string& deviceIdentifier() const { return _search.identifier(); }
  bool isSubscribed() const { return _notifier != nullptr; }
  // True while a notification connection listens and observes the
  // idle-wake notification on an attachment that has not detached, under a
  // live subscription, and the device has not closed that connection (as
  // far as the notifier's thread has heard).
  bool isListening() const { return _notifier && _listeningDevice; }
  // The attachment the notification connection runs on; null while the
  // notifier does not listen.
  const std::shared_ptr<_KNDevice>& listeningDevice() const { return _listeningDevice; }
  // True once connectToDevice has run: from then on the notifier tries
  // again by itself, for as long as it lives, whenever it is not listening
  // (also when it has not been able to subscribe yet).
  bool isFollowing() const { return _following; }
  // True while an attempt of its own waits for its retry pause.
  bool retryScheduled() const { return _retryDue.has_value(); }

  // Replaces listening and observing (empty members keep the library's).
  // REQUIRES: before connectToDevice.
  void setNotificationIOForTesting(NotificationIO io);

 private:
  friend void TQHostNotifierNotificationCallback(const std::string& name, void* context);
  friend void TQHostNotifierNotificationEndCallback(
      const std::shared_ptr<_KNDServiceConnection>& connection, void* context);

  // The attach/detach callback of the subscription; `context` is the
  // notifier, kept alive by the subscription's hold. The notifier's thread.
  static void _KNDeviceNotification(KNDeviceNotificationRecord* record, void* context);

  // connectToDevice's steps, without the guard and the retry;
  // _subscribeForNotifications to _handleDetachedDevice keep the system's
  // names, as does _KNDeviceNotification above.
  bool _connect(const std::string& deviceIdentifier);
  bool _subscribeForNotifications();
  void _loadDeviceForIdentifier(const std::string& deviceIdentifier);
  bool _launchAndConnectToService();
  void _handleAttachedDevice(const std::shared_ptr<_KNDevice>& device);
  void _handleDetachedDevice(const std::shared_ptr<_KNDevice>& device);
  // Adds an attachment of the device that is not kept to _otherAttachments,
  // once.
  void _rememberAttachment(std::shared_ptr<_KNDevice> device);
  // The subscription ended without an unsubscribe of the notifier's own:
  // forgets the attachments it told of and tries to subscribe again.
  void _subscriptionLost();
  // The device closed `connection` by itself: when it is the one listened
  // on now, stops counting as listening and starts the notification service
  // again on the kept attachment (on failure the retry pause follows). The
  // notifier's thread, posted there by the end callback.
  void _notificationConnectionEnded(const std::shared_ptr<_KNDServiceConnection>& connection);
  // Runs connectToDevice again after `seconds` on this thread's run loop,
  // unless an attempt is already due by then; one due later is replaced.
  // The task holds the notifier weakly.
  void _scheduleRetry(double seconds);
  void _retry(uint64_t generation);
  // Tells the delegate whether the notifier listens (notifierDidChangeState).
  void _tellState(bool listening, int32_t error);
  // Aborts with one line naming `operation` unless on the notifier's thread.
  void _assertOnItsThread(const char* operation) const { _loop->assertInLoopThread(operation); }

  // Every field but the delegate's is used on the notifier's thread alone.
  // _service, _notifier, _delegate and _delegateFlags keep the system's names.
  std::shared_ptr<_KNDServiceConnection> _service;           // the listening connection; owned
  std::weak_ptr<_KNDServiceConnection> _invalidatedService;  // the one shutdown() ended
  TQDeviceSearch _search;  // the device to follow and its kept attachment
  std::shared_ptr<_KNDeviceNotificationContext> _notifier;  // the live subscription, or null
  // The attachment on which the notification connection listens and
  // observes; null before the first success, after a failed start and once
  // that attachment or the subscription has gone. It may differ from
  // the kept one: cable replaces a kept Wi-Fi handle without a restart.
  std::shared_ptr<_KNDevice> _listeningDevice;
  bool _following = false;   // connectToDevice has run once
  bool _connecting = false;  // an attempt of connectToDevice is under way
  // When the posted retry runs; empty while none is posted or once it ran.
  std::optional<std::chrono::steady_clock::time_point> _retryDue;
  uint64_t _retryGeneration = 0;  // the posted retry that stands; older ones do nothing
  long _retryPauseMilliseconds = kDefaultRetryPauseMilliseconds;
  TQDeviceObserver* _observer = nullptr;  // borrowed; see setDeviceObserver

  mutable Mutex _delegateMutex;
  std::weak_ptr<TQHostNotifierDelegate> _delegate TQ_GUARDED_BY(_delegateMutex);  // not owned
  TQHostNotifierDelegateFlags _delegateFlags TQ_GUARDED_BY(_delegateMutex);

  // Attachments of the device that were announced and not (or no longer)
  // kept, still attached: when the kept one detaches while the device is
  // still attached another way, the notifier moves to one of these at once
  // instead of waiting for an attach notice that will not come.
  std::vector<std::shared_ptr<_KNDevice>> _otherAttachments;
  // The subscriptions' hold on the notifier, and how many stopped notices
  // are still due: the hold goes with the last of them.
  std::shared_ptr<TQHostNotifier> _subscriptionHold;
  int _pendingStops = 0;
  // The context under which the library's reader finds the notifier.
  const uint64_t _listenToken;
  // The notifier's thread's loop: the thread that made it.
  const std::shared_ptr<RunLoop> _loop;
  NotificationIO _io;
};
