// The device simulator as the soak runs it: tqh-devsim as a child process,
// its control socket, and the hand-offs of sync connections that its log
// announces (which attachment each connection belongs to).
// Owned by the run. start, stop and the destructor on one thread; handOff
// from any thread; the control channel is one thread's.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class SoakDevsim {
 public:
  SoakDevsim() = default;
  // Ends a daemon still running (SIGTERM, then SIGKILL).
  ~SoakDevsim();
  SoakDevsim(const SoakDevsim&) = delete;
  SoakDevsim& operator=(const SoakDevsim&) = delete;

  // Starts `binary` with `arguments`, its standard error copied to
  // `logPath`, and waits at most `timeoutMs` for its "ready".
  bool start(const std::string& binary, const std::vector<std::string>& arguments,
             const std::string& logPath, int timeoutMs, std::string& error);
  // The DeviceID of the `n`-th sync connection handed to the service socket
  // (from 1), waiting at most `timeoutMs` for the log line.
  std::optional<uint64_t> handOff(size_t n, int timeoutMs);
  // True while the daemon runs.
  bool running();
  // SIGTERM, then waits at most `timeoutMs`: the exit status, 128 + a
  // signal, or -1 when it had to be killed.
  int stop(int timeoutMs);
  pid_t pid() const { return _pid; }

 private:
  void _readErrors(int fd, int logFd);

  pid_t _pid = -1;
  int _out = -1;
  std::optional<int> _status;
  std::thread _errors;
  std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<uint64_t> _handOffs;  // guarded by _mutex
  bool _errorsEnded = false;        // guarded by _mutex
};

// One connection to the daemon's control socket, carrying any number of
// command lines. One thread at a time.
class SoakControl {
 public:
  struct Reply {
    bool ok = false;                 // "ok ..."
    bool lost = false;               // no whole reply (the daemon is gone, or too slow)
    std::string text;                // after "ok " or "error "
    std::vector<std::string> lines;  // a listing's lines
  };

  SoakControl() = default;
  ~SoakControl();
  SoakControl(const SoakControl&) = delete;
  SoakControl& operator=(const SoakControl&) = delete;

  bool connect(const std::string& path, std::string& error);
  Reply command(const std::string& line);

 private:
  std::optional<std::string> _nextLine();

  int _fd = -1;
  std::string _pending;
};
