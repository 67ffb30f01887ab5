// One sync-service connection as the daemon plays the device's end of it:
// the built-in sync service, or the hand-off to a service of the user's.
// Shared by the attachment's state and the session's own threads.
// Thread: every operation from any thread; join() not from the session's
// own threads.
#pragma once

#include <cstdint>
#include <span>
#include <string>

class SyncSession {
 public:
  virtual ~SyncSession() = default;

  // True once the connection has ended (either end closed it, or it failed).
  virtual bool ended() const = 0;
  // Writes bytes to the host as they are. False with the reason in
  // `error` when the connection has ended or this session does not take
  // bytes from the daemon.
  virtual bool sendBytes(std::span<const uint8_t> bytes, std::string& error) = 0;
  // Shuts the connection down both ways: the host's reads end.
  virtual void close() = 0;
  // Waits for the session's threads, which end once the connection has.
  virtual void join() = 0;
};
