// The search for one device among the attach and detach notices of a
// subscription: which attachment of the wanted device is kept, and the wait,
// running the subscribing thread's run loop, until there is one. The device
// link and the notifier each keep one and feed it the notices of their own
// subscription; what they do beyond that (the link's one-shot subscription,
// the notifier's other attachments, retries and resubscription) stays with
// them.
//
// The rules: only attachments of the wanted identifier count; one whose
// interface is neither cable nor Wi-Fi is ignored with a level-4 line; the
// first one is kept; after that only a cable attachment replaces a kept
// Wi-Fi one; a detachment counts only for the very handle kept (compared by
// handle, not by identifier, so the Wi-Fi handle that cable replaced may
// detach without effect).
//
// Owned by its link or notifier, as a member. Every operation runs on the
// subscribing thread (in tqh, the main thread). Log lines go under "TQH"
// and carry `function`, the owner's operation that logs them, so each owner
// keeps its own long prefix.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/kestrane/Kestrane.h"

class TQDeviceSearch {
 public:
  // What an attach notice did.
  enum class Attached {
    Ignored,   // another device, or an interface that is neither cable nor Wi-Fi
    Kept,      // the first attachment of the device: now the kept one
    Upgraded,  // cable replaced the kept Wi-Fi attachment, which is no longer kept
    NotKept,   // another attachment of the device, which the kept one stands before
  };

  // The pass run once the device is there, in which a notice right behind
  // (a cable attachment after a Wi-Fi one, a detachment) still counts.
  static constexpr double kSettlingSeconds = 0.1;

  void setIdentifier(std::string identifier) { _identifier = std::move(identifier); }
  const std::string& identifier() const { return _identifier; }
  // The kept attachment, or null.
  const std::shared_ptr<_KNDevice>& device() const { return _device; }

  // An attach notice. Logs "Handling attached device %@ over %@" (7) for an
  // attachment of the device, "Upgrading link for %@ to cable over wifi" (7)
  // when cable replaces Wi-Fi, and "Ignoring attached device %@ over
  // unknown interface %u" (4) for an interface that is neither.
  Attached attached(const std::shared_ptr<_KNDevice>& device, const char* function);
  // True when `device` is the very handle kept.
  bool keeps(const std::shared_ptr<_KNDevice>& device) const {
    return _device && device.get() == _device.get();
  }
  // A detach notice: forgets the kept handle when it is `device`, and says
  // whether it was.
  bool detached(const std::shared_ptr<_KNDevice>& device);
  // Keeps `device` as it is (an attachment announced before), or forgets
  // the kept one (null).
  void keep(std::shared_ptr<_KNDevice> device) { _device = std::move(device); }

  // Waits until an attachment is kept, running the calling thread's run
  // loop one task at a time, for as long as `subscribed` answers true: once
  // the subscription has stopped no attach notice can come, and the wait
  // ends without a device. With a device it then runs the settling pass.
  // Logs "Starting runloop to search for device %@. Running for a long
  // time" (6) and "Runloop finished. A device was%s found." (6). Returns at
  // once, silently, when an attachment is kept already.
  void wait(const std::function<bool()>& subscribed, const char* function);

 private:
  std::string _identifier;             // the device wanted
  std::shared_ptr<_KNDevice> _device;  // the kept attachment
};

// Subscribes to attach and detach notices with `callback` and `context`,
// logging "Subscribing for KNDeviceNotifications" (7) and, on failure, "Can't
// listen for mobile devices, error %d: %@" (3), under `function`. True with
// `*subscription` set on success.
bool TQSubscribeForDeviceNotifications(KNDeviceNotificationCallback callback, void* context,
                                       std::shared_ptr<_KNDeviceNotificationContext>* subscription,
                                       const char* function);
