// The device's end of one notification-service connection, played by the
// broker: a reader thread of its own records the names that the host
// registers with {"Command": "ObserveNotification", "Name": s}, and
// relay() posts {"Command": "RelayNotification", "Name": s} to the host.
// Shared by the broker's attachment and whoever scripts it.
// Thread: every operation from any thread; the destructor must not run on
// the reader thread (the reader holds no reference, so it never does).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class BrokerNotificationEnd {
 public:
  // Takes ownership of the connected descriptor `fd` and starts reading.
  BrokerNotificationEnd(int fd, uint64_t deviceID);
  // Shuts the connection down, waits for the reader, closes the descriptor.
  ~BrokerNotificationEnd();
  BrokerNotificationEnd(const BrokerNotificationEnd&) = delete;
  BrokerNotificationEnd& operator=(const BrokerNotificationEnd&) = delete;

  uint64_t deviceID() const { return _deviceID; }

  // Names observed so far, in the order the host sent them (repeats kept).
  std::vector<std::string> observed() const;
  // True once `name` has been observed, waiting at most `timeoutSeconds`.
  bool waitForObserved(const std::string& name, double timeoutSeconds) const;
  // Frames from the host that were not an ObserveNotification command.
  size_t ignoredFrames() const;

  // Sends one relayed notification, whatever the host observed: a script
  // that wants a strict device checks observed() first. False once the
  // connection is closed or the write fails. `*heard`, when given, tells
  // whether a listener took it: the write went out on a connection that
  // neither end had closed, and the host had observed `name` on it.
  bool relay(const std::string& name, bool* heard = nullptr);

  // True once the host closed its end (or close() ran), waiting at most
  // `timeoutSeconds`.
  bool waitForEnd(double timeoutSeconds) const;
  // Shuts the connection down both ways: the host's reader ends, as when
  // the device's notification service ends. True when this call closed a
  // connection that neither end had closed before.
  bool close();

 private:
  void _read();

  const int _fd;
  const uint64_t _deviceID;
  std::mutex _sendMutex;  // keeps concurrent frames whole
  mutable std::mutex _mutex;
  mutable std::condition_variable _changed;
  std::vector<std::string> _observed;  // guarded by _mutex
  size_t _ignored = 0;                 // guarded by _mutex
  bool _ended = false;                 // guarded by _mutex
  bool _closed = false;                // guarded by _mutex
  std::thread _reader;                 // last: starts once the rest is ready
};
