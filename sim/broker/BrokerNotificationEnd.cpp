#include "sim/broker/BrokerNotificationEnd.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "platform/kestrane/KestraneProtocol.h"
#include "platform/wire/FrameIO.h"
#include "sim/broker/BrokerDeadline.h"
#include "sim/broker/BrokerWire.h"

BrokerNotificationEnd::BrokerNotificationEnd(int fd, uint64_t deviceID)
    : _fd(fd), _deviceID(deviceID), _reader([this] { _read(); }) {}

BrokerNotificationEnd::~BrokerNotificationEnd() {
  close();
  // Joining before the descriptor is closed matters: the number could otherwise be reused while
  // the reader still reads from it.
  if (_reader.joinable()) _reader.join();
  ::close(_fd);
}

void BrokerNotificationEnd::_read() {
  std::vector<uint8_t> body;
  while (readFrame(_fd, body) == FrameRead::Frame) {
    auto name = decodeObservedName(body);
    std::lock_guard<std::mutex> lock(_mutex);
    if (name) {
      _observed.push_back(std::move(*name));
    } else {
      ++_ignored;
    }
    _changed.notify_all();
  }
  std::lock_guard<std::mutex> lock(_mutex);
  _ended = true;
  _changed.notify_all();
}

std::vector<std::string> BrokerNotificationEnd::observed() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _observed;
}

bool BrokerNotificationEnd::waitForObserved(const std::string& name, double timeoutSeconds) const {
  std::unique_lock<std::mutex> lock(_mutex);
  return _changed.wait_until(lock, brokerDeadlineAfter(timeoutSeconds), [&] {
    return std::find(_observed.begin(), _observed.end(), name) != _observed.end();
  });
}

size_t BrokerNotificationEnd::ignoredFrames() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _ignored;
}

bool BrokerNotificationEnd::relay(const std::string& name, bool* heard) {
  if (heard) *heard = false;
  bool observing = false;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    // The state is sampled before the write and the lock released. If close() slips in between,
    // the write fails and `*heard` stays false.
    if (_closed) return false;
    observing = !_ended && std::find(_observed.begin(), _observed.end(), name) != _observed.end();
  }
  const auto body = encodeNotificationCommand(KNWire::kRelayNotification, name);
  if (body.empty()) return false;
  std::lock_guard<std::mutex> lock(_sendMutex);
  const bool written = writeFrame(_fd, body);
  if (heard) *heard = written && observing;
  return written;
}

bool BrokerNotificationEnd::waitForEnd(double timeoutSeconds) const {
  std::unique_lock<std::mutex> lock(_mutex);
  // A connection that close() shut down has ended at once, also while its
  // reader has not yet seen the shutdown: a wait for an open connection
  // that observes a name must never take it for the host's listener.
  return _changed.wait_until(lock, brokerDeadlineAfter(timeoutSeconds),
                             [&] { return _ended || _closed; });
}

bool BrokerNotificationEnd::close() {
  std::lock_guard<std::mutex> lock(_mutex);
  if (_closed) return false;
  _closed = true;
  shutdown(_fd, SHUT_RDWR);
  _changed.notify_all();
  return !_ended;
}
