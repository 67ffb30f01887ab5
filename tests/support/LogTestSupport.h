// Fixtures for the logging tests: a temporary folder, environment variables
// set for one test, a datagram socket that stands in for the system log, and
// the child process of the tests started as these tests call it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/PollUntil.h"
#include "support/TempDir.h"

extern char** environ;

namespace logtest {

// Upper bound for waiting on a child or a datagram; only reached when
// something is broken, never part of what a test asserts.
constexpr int kPatienceMs = 20000;

// The tests' one temporary folder (support/TempDir.h), by the name the
// logging tests use.
using TempDir = testsupport::TempDir;

// A program of the build tree, by its path below it ($TQ_BUILD_DIR, else
// the current folder).
inline std::string builtProgram(const std::string& relative) {
  const char* build = std::getenv("TQ_BUILD_DIR");
  return std::string(build ? build : ".") + "/" + relative;
}

// Sets or removes environment variables for one test and restores them after.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const char* value) {
    if (!_saved.count(name)) {
      const char* old = std::getenv(name.c_str());
      _saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : _saved) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> _saved;
};

// A bound Unix datagram socket read by a thread of its own, so that the
// sender never finds it full while the test is busy elsewhere.
class DatagramSink {
 public:
  explicit DatagramSink(std::string path) : _path(std::move(path)) {
    _fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, _path.c_str(), sizeof addr.sun_path - 1);
    _bound = _fd >= 0 && ::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
             ::pipe(_wake) == 0;
    if (_bound) _reader = std::thread([this] { readLoop(); });
  }
  ~DatagramSink() {
    if (_reader.joinable()) {
      char c = 1;
      (void)!::write(_wake[1], &c, 1);
      _reader.join();
    }
    if (_fd >= 0) ::close(_fd);
    if (_wake[0] >= 0) ::close(_wake[0]), ::close(_wake[1]);
    ::unlink(_path.c_str());
  }
  DatagramSink(const DatagramSink&) = delete;
  DatagramSink& operator=(const DatagramSink&) = delete;

  bool bound() const { return _bound; }
  const std::string& path() const { return _path; }

  // Every datagram received so far.
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _datagrams;
  }
  // Waits until at least `count` datagrams have come (or patience ends).
  std::vector<std::string> waitFor(size_t count) {
    testsupport::sleepUntil(
        [&] {
          std::lock_guard<std::mutex> lock(_mutex);
          return _datagrams.size() >= count;
        },
        kPatienceMs / 1000.0, std::chrono::milliseconds(5));
    return received();
  }
  // Every datagram received once the socket holds no more and the reader
  // holds none in hand: after a sender has finished, nothing it sent is
  // missing from this.
  std::vector<std::string> settled() {
    testsupport::sleepUntil(
        [&] {
          pollfd p{_fd, POLLIN, 0};
          const bool pending = ::poll(&p, 1, 0) > 0;
          std::lock_guard<std::mutex> lock(_mutex);
          return !pending && !_busy;
        },
        kPatienceMs / 1000.0, std::chrono::milliseconds(2));
    return received();
  }

 private:
  void readLoop() {
    std::vector<char> buf(1 << 17);
    for (;;) {
      pollfd p[2] = {{_fd, POLLIN, 0}, {_wake[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[0].revents & POLLIN) {
        {
          std::lock_guard<std::mutex> lock(_mutex);
          _busy = true;
        }
        const ssize_t n = ::recv(_fd, buf.data(), buf.size(), MSG_DONTWAIT);
        std::lock_guard<std::mutex> lock(_mutex);
        if (n >= 0) _datagrams.emplace_back(buf.data(), static_cast<size_t>(n));
        _busy = false;
        continue;
      }
      if (p[1].revents) return;
    }
  }

  const std::string _path;
  int _fd = -1;
  int _wake[2] = {-1, -1};
  bool _bound = false;
  std::thread _reader;
  std::mutex _mutex;
  std::vector<std::string> _datagrams;
  bool _busy = false;
};

// The tests' one launcher (support/ChildProcess.h) as the logging and
// tools' tests start it: a pipe to standard input, standard error gathered,
// standard output to `stdoutFile` when given, else to `stdoutFd` (a
// descriptor of the test's own) when given, else to a pipe the test reads.
// `env` replaces or adds variables; one mapped to nullopt is removed.
class ChildProcess : public testsupport::ChildProcess {
 public:
  using Result = testsupport::ChildResult;
  ChildProcess(const std::vector<std::string>& argv,
               const std::map<std::string, std::optional<std::string>>& env,
               const std::string& stdoutFile = {}, int stdoutFd = -1)
      : testsupport::ChildProcess(
            argv, {.env = env,
                   .out = !stdoutFile.empty() ? testsupport::ChildStream::file(stdoutFile)
                          : stdoutFd >= 0     ? testsupport::ChildStream::descriptor(stdoutFd)
                                              : testsupport::ChildStream::pipe(),
                   .patience = kPatienceMs / 1000.0}) {}
  // Standard error once it holds `text` (or has ended, or patience ran out).
  std::string readStderrUntil(const std::string& text) {
    waitForErrors(text);
    return errors();
  }
};

// Splits `text` into lines, dropping the newline; a last unterminated piece
// is kept.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace logtest
