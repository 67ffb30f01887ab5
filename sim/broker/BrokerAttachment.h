// One attachment of a simulated device: a DeviceID with the device's
// identifier, interface and pairing, and the device's ends of the services
// started on it. Made by Broker::attach and kept by the broker for its
// whole run (also after the detachment, so a script can still look).
// Thread: every operation from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sim/broker/BrokerNotificationEnd.h"
#include "sim/broker/BrokerServiceEnd.h"

class BrokerAttachment {
 public:
  BrokerAttachment(uint64_t deviceID, std::string identifier, uint32_t interface, bool paired);
  BrokerAttachment(const BrokerAttachment&) = delete;
  BrokerAttachment& operator=(const BrokerAttachment&) = delete;

  uint64_t deviceID() const { return _deviceID; }
  const std::string& identifier() const { return _identifier; }
  uint32_t interface() const { return _interface; }
  bool paired() const;
  void setPaired(bool paired);
  bool attached() const;

  // The next connection of `service` that this call has not handed out
  // before, in the order they were started, waiting at most
  // `timeoutSeconds`; null on timeout. For every service that the broker
  // does not play itself (all but the notification service) and that no
  // handler took.
  std::shared_ptr<BrokerServiceEnd> waitForService(const std::string& service,
                                                   double timeoutSeconds);
  // The most recently started connection of `service`, or null.
  std::shared_ptr<BrokerServiceEnd> latestService(const std::string& service) const;

  // The same for the notification service, which the broker plays.
  std::shared_ptr<BrokerNotificationEnd> waitForNotificationService(double timeoutSeconds);
  std::shared_ptr<BrokerNotificationEnd> latestNotificationService() const;
  // Relays `name` on every open notification connection of this
  // attachment; answers how many it reached, and in `*heard` (when given)
  // how many of those a listener took (BrokerNotificationEnd::relay).
  size_t relay(const std::string& name, size_t* heard = nullptr);

  // Closes every open notification connection of this attachment without
  // detaching it, as when the device's notification service ends or
  // restarts: the host's readers end. Answers how many were open (neither
  // end had closed them).
  size_t closeNotificationEnds();

  // Services started on this attachment so far, any kind, handed off or not.
  size_t servicesStarted() const;

  // --- used by the broker ---
  // Session IDs live on this attachment.
  void addSession(const std::string& sessionID);
  void removeSession(const std::string& sessionID);
  bool hasSession(const std::string& sessionID) const;
  // Records a started service; a connection end added after the detachment
  // is closed at once.
  void noteServiceStarted();
  void addServiceEnd(const std::shared_ptr<BrokerServiceEnd>& end);
  void addNotificationEnd(const std::shared_ptr<BrokerNotificationEnd>& end);
  // Marks the attachment detached and closes every service end: the host's
  // service connections end as a device's do when it goes away.
  void detach();
  // Closes every service end (the broker stops) without marking a detachment.
  void closeEnds();

 private:
  const uint64_t _deviceID;
  const std::string _identifier;
  const uint32_t _interface;
  mutable std::mutex _mutex;
  std::condition_variable _changed;
  bool _paired;                                                           // guarded by _mutex
  bool _attached = true;                                                  // guarded by _mutex
  std::set<std::string> _sessions;                                        // guarded by _mutex
  std::vector<std::shared_ptr<BrokerServiceEnd>> _serviceEnds;            // guarded by _mutex
  std::vector<std::shared_ptr<BrokerNotificationEnd>> _notificationEnds;  // guarded by _mutex
  size_t _notificationHandedOut = 0;                                      // guarded by _mutex
  std::deque<std::shared_ptr<BrokerServiceEnd>> _unclaimed;               // guarded by _mutex
  size_t _servicesStarted = 0;                                            // guarded by _mutex
};
