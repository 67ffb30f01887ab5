// What the notification listener tells its owner: each notification that the
// device's notification service relays. In this system the delegate is the
// host controller; the notifier never owns it and never includes host/.
// Thread: the notifier calls notifierDidRecieveNotification on the
// device-access library's notification thread, never on the main thread
// (the delegate moves its work to the main thread itself), and
// notifierDidChangeState on the notifier's own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class TQHostNotifier;

// Which of the delegate's operations it implements. The notifier reads these
// once, when the delegate is set, and calls only the operations marked here.
struct TQHostNotifierDelegateFlags {
  bool respondsToReceive = false;      // notifierDidRecieveNotification
  bool respondsToStateChange = false;  // notifierDidChangeState

  bool operator==(const TQHostNotifierDelegateFlags&) const = default;
};

class TQHostNotifierDelegate {
 public:
  virtual ~TQHostNotifierDelegate() = default;

  // The operations below that this delegate implements; the others are never
  // called. Must answer the same every time. (Named apart from the device
  // link's respondsTo, so that one class can be both kinds of delegate.)
  virtual TQHostNotifierDelegateFlags notifierRespondsTo() const = 0;

  // A notification reached the notifier: any name, unfiltered. `notifier` is
  // held for the length of the call. The name, misspelt, is the system's
  // and is kept as it names it.
  virtual void notifierDidRecieveNotification(const std::shared_ptr<TQHostNotifier>& /*notifier*/,
                                              const std::string& /*name*/) {}
  // The notifier listens now (`listening`), or has stopped or failed to:
  // told at each attempt's outcome and each loss, also when the state is
  // the same as before. `error` is the device-access library's error when
  // a start failed to listen or observe, else 0.
  virtual void notifierDidChangeState(const std::shared_ptr<TQHostNotifier>& /*notifier*/,
                                      bool /*listening*/, int32_t /*error*/) {}

 protected:
  TQHostNotifierDelegate() = default;
  TQHostNotifierDelegate(const TQHostNotifierDelegate&) = default;
  TQHostNotifierDelegate& operator=(const TQHostNotifierDelegate&) = default;
};
