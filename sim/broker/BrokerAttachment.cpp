/*
 * Keeps the state of one attached device behind a single mutex: its pairing flag, live session IDs
 * and the service and notification ends opened on it. Ends are added as connections start, and a
 * condition variable wakes callers waiting to claim them. Claiming removes a service end from a
 * queue or advances an index for notification ends, while the full lists keep every end for later
 * lookup, relaying and closing. Detaching is one-way here: nothing sets the attached flag again.
 */
#include "sim/broker/BrokerAttachment.h"

#include <chrono>

#include "sim/broker/BrokerDeadline.h"

BrokerAttachment::BrokerAttachment(uint64_t deviceID, std::string identifier, uint32_t interface,
                                   bool paired)
    : _deviceID(deviceID),
      _identifier(std::move(identifier)),
      _interface(interface),
      _paired(paired) {}

bool BrokerAttachment::paired() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _paired;
}

void BrokerAttachment::setPaired(bool paired) {
  std::lock_guard<std::mutex> lock(_mutex);
  _paired = paired;
}

bool BrokerAttachment::attached() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _attached;
}

std::shared_ptr<BrokerServiceEnd> BrokerAttachment::waitForService(const std::string& service,
                                                                   double timeoutSeconds) {
  std::unique_lock<std::mutex> lock(_mutex);
  std::shared_ptr<BrokerServiceEnd> found;
  // The predicate itself claims the end, under the lock, so two waiters never get the same one. It
  // scans from the front: with two ends of the same service queued, the first call takes the
  // older. On timeout `found` stays null.
  _changed.wait_until(lock, brokerDeadlineAfter(timeoutSeconds), [&] {
    for (auto it = _unclaimed.begin(); it != _unclaimed.end(); ++it) {
      if ((*it)->service() == service) {
        found = *it;
        _unclaimed.erase(it);
        return true;
      }
    }
    return false;
  });
  return found;
}

std::shared_ptr<BrokerServiceEnd> BrokerAttachment::latestService(
    const std::string& service) const {
  std::lock_guard<std::mutex> lock(_mutex);
  // Searches newest first and leaves the claim queue alone, so the result may also be handed out
  // by waitForService().
  for (auto it = _serviceEnds.rbegin(); it != _serviceEnds.rend(); ++it)
    if ((*it)->service() == service) return *it;
  return nullptr;
}

std::shared_ptr<BrokerNotificationEnd> BrokerAttachment::waitForNotificationService(
    double timeoutSeconds) {
  std::unique_lock<std::mutex> lock(_mutex);
  if (!_changed.wait_until(lock, brokerDeadlineAfter(timeoutSeconds),
                           [&] { return _notificationHandedOut < _notificationEnds.size(); }))
    return nullptr;
  // The index counts the ends already handed out: with three ends and two claimed, this returns
  // element 2 and the index becomes 3.
  return _notificationEnds[_notificationHandedOut++];
}

std::shared_ptr<BrokerNotificationEnd> BrokerAttachment::latestNotificationService() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _notificationEnds.empty() ? nullptr : _notificationEnds.back();
}

size_t BrokerAttachment::relay(const std::string& name, size_t* heard) {
  std::vector<std::shared_ptr<BrokerNotificationEnd>> ends;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    // Relaying works on a copy so that _mutex is not held during it; an end added after the copy
    // misses this name.
    ends = _notificationEnds;
  }
  size_t reached = 0;
  if (heard) *heard = 0;
  for (const auto& end : ends) {
    bool taken = false;
    if (end->relay(name, &taken)) ++reached;
    if (heard && taken) ++*heard;
  }
  return reached;
}

size_t BrokerAttachment::closeNotificationEnds() {
  std::lock_guard<std::mutex> lock(_mutex);
  size_t closed = 0;
  for (const auto& end : _notificationEnds)
    if (end->close()) ++closed;
  return closed;
}

size_t BrokerAttachment::servicesStarted() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _servicesStarted;
}

void BrokerAttachment::addSession(const std::string& sessionID) {
  std::lock_guard<std::mutex> lock(_mutex);
  _sessions.insert(sessionID);
}

void BrokerAttachment::removeSession(const std::string& sessionID) {
  std::lock_guard<std::mutex> lock(_mutex);
  _sessions.erase(sessionID);
}

bool BrokerAttachment::hasSession(const std::string& sessionID) const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _sessions.count(sessionID) > 0;
}

void BrokerAttachment::noteServiceStarted() {
  std::lock_guard<std::mutex> lock(_mutex);
  ++_servicesStarted;
}

void BrokerAttachment::addServiceEnd(const std::shared_ptr<BrokerServiceEnd>& end) {
  std::lock_guard<std::mutex> lock(_mutex);
  // An end that arrives after detach() is closed but still queued, so a waiter can receive an
  // already closed end.
  if (!_attached) end->close();
  _serviceEnds.push_back(end);
  _unclaimed.push_back(end);
  _changed.notify_all();
}

void BrokerAttachment::addNotificationEnd(const std::shared_ptr<BrokerNotificationEnd>& end) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (!_attached) end->close();
  _notificationEnds.push_back(end);
  _changed.notify_all();
}

void BrokerAttachment::detach() {
  std::lock_guard<std::mutex> lock(_mutex);
  // Clearing the flag and closing the ends under one lock leaves no gap: a concurrent add is
  // either in the lists already or sees the flag and closes its end.
  _attached = false;
  _sessions.clear();
  for (const auto& end : _serviceEnds) end->close();
  for (const auto& end : _notificationEnds) end->close();
  _changed.notify_all();
}

// Unlike detach(), keeps the sessions and the attached flag, so ends added later stay open.
void BrokerAttachment::closeEnds() {
  std::lock_guard<std::mutex> lock(_mutex);
  for (const auto& end : _serviceEnds) end->close();
  for (const auto& end : _notificationEnds) end->close();
}
