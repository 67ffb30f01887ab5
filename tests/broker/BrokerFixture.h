// Shared by the broker's and the device-access library's tests: a broker
// in this process on a socket in a fresh folder, with $KESTRANE_SOCKET
// pointing at it; a raw protocol client; and running the calling thread's
// loop until something happened.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/kestrane/KestraneProtocol.h"
#include "platform/plist/PlistValue.h"
#include "platform/runtime/RunLoop.h"
#include "platform/wire/FrameIO.h"
#include "sim/broker/Broker.h"
#include "support/PollUntil.h"
#include "support/TempDir.h"

// The tests' one temporary folder (support/TempDir.h), by the name the
// broker's tests use.
using BrokerTempDir = testsupport::TempDir;

// Runs the calling thread's loop until `done()` holds or `seconds` pass.
inline bool runLoopUntil(const std::function<bool()>& done,
                         double seconds = testsupport::kWaitPatienceSeconds) {
  return testsupport::pollUntil(done, seconds,
                                [](double left) { RunLoop::current()->runOnce(left); });
}

// Waits (without running any loop) until `done()` holds or `seconds` pass.
inline bool waitUntil(const std::function<bool()>& done,
                      double seconds = testsupport::kWaitPatienceSeconds) {
  return testsupport::sleepUntil(done, seconds, std::chrono::milliseconds(2));
}

// A client that speaks the broker protocol by hand.
class RawBrokerClient {
 public:
  explicit RawBrokerClient(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    _fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      close(_fd);
      _fd = -1;
    }
  }
  ~RawBrokerClient() {
    if (_fd >= 0) close(_fd);
  }
  RawBrokerClient(const RawBrokerClient&) = delete;
  RawBrokerClient& operator=(const RawBrokerClient&) = delete;

  bool connected() const { return _fd >= 0; }
  int fd() const { return _fd; }

  bool sendBody(const std::vector<uint8_t>& body) { return writeFrame(_fd, body); }
  bool sendDict(const Plist& dict) { return sendBody(encodeWireDictionary(dict)); }
  bool sendRaw(const std::vector<uint8_t>& bytes) {
    return writeFully(_fd, bytes.data(), bytes.size());
  }

  // The next frame as a dictionary, waiting at most `seconds`; null on
  // timeout, end of stream or a body that is not a dictionary.
  Plist readDict(double seconds = testsupport::kWaitPatienceSeconds) {
    pollfd p{_fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) return nullptr;
    std::vector<uint8_t> body;
    if (readFrame(_fd, body) != FrameRead::Frame) return nullptr;
    return decodeWireDictionary(body);
  }
  // Sends a request and answers its reply's "Result" (-1: no reply).
  int64_t request(const Plist& dict, Plist* reply = nullptr) {
    if (!sendDict(dict)) return -1;
    Plist got = readDict();
    if (reply) *reply = got;
    if (!got || !got->get("Result")) return -1;
    return got->get("Result")->int64Value().value_or(-1);
  }
  // True when the broker closed the socket within `seconds` (frames that
  // arrive meanwhile are skipped).
  bool endsWithin(double seconds = testsupport::kWaitPatienceSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      const int left = static_cast<int>(
          std::chrono::duration<double, std::milli>(deadline - std::chrono::steady_clock::now())
              .count());
      if (left <= 0) return false;
      pollfd p{_fd, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) return false;
      uint8_t chunk[4096];
      const ssize_t n = read(_fd, chunk, sizeof chunk);
      if (n <= 0) return true;
    }
  }

 private:
  int _fd = -1;
};

// A broker socket where nobody answers: every connection is accepted and
// held open, nothing is read and no reply is written (Accepting), or
// nothing is accepted at all and the backlog is full, so that a connect
// waits (Full). Owns its socket file and the connections it holds.
class SilentBroker {
 public:
  enum class Mode { Accepting, Full };
  SilentBroker(const std::string& path, Mode mode) : _path(path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    _fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(_fd, 0) != 0) {
      ADD_FAILURE() << "silent broker cannot listen on " << path;
      return;
    }
    if (mode == Mode::Full) {
      // A backlog of 0 still holds one connection; the connect that finds it
      // full fails at once without blocking.
      for (int i = 0; i < 8; ++i) {
        const int waiting = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (connect(waiting, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
          close(waiting);
          break;
        }
        _held.push_back(waiting);
      }
      return;
    }
    _thread = std::thread([this] {
      for (;;) {
        const int client = accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;  // shut down by the destructor
        std::lock_guard<std::mutex> lock(_mutex);
        _held.push_back(client);
      }
    });
  }
  ~SilentBroker() {
    shutdown(_fd, SHUT_RDWR);  // ends a blocked accept
    if (_thread.joinable()) _thread.join();
    for (const int fd : _held) close(fd);
    close(_fd);
    unlink(_path.c_str());
  }
  SilentBroker(const SilentBroker&) = delete;
  SilentBroker& operator=(const SilentBroker&) = delete;

 private:
  const std::string _path;
  int _fd = -1;
  std::thread _thread;
  std::mutex _mutex;
  std::vector<int> _held;  // guarded by _mutex once the thread runs
};

// Sets an environment variable for the life of the object, then restores
// what was there before.
class ScopedSetenv {
 public:
  ScopedSetenv(const char* name, const std::string& value) : _name(name) {
    if (const char* old = std::getenv(name)) _old = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedSetenv() {
    if (_old) {
      setenv(_name, _old->c_str(), 1);
    } else {
      unsetenv(_name);
    }
  }
  ScopedSetenv(const ScopedSetenv&) = delete;
  ScopedSetenv& operator=(const ScopedSetenv&) = delete;

 private:
  const char* const _name;
  std::optional<std::string> _old;
};

inline MutablePlist requestDict(const std::string& name) {
  return PlistValue::dictionary({{"Request", PlistValue::string(name)}});
}

// A broker on a fresh socket, with $KESTRANE_SOCKET naming it.
class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(_dir.path().empty());
    _path = _dir.path() + "/broker.sock";
    std::string error;
    broker = Broker::start(_path, &error);
    ASSERT_TRUE(broker) << error;
    setenv("KESTRANE_SOCKET", _path.c_str(), 1);
  }
  void TearDown() override {
    if (broker) broker->stop();
    unsetenv("KESTRANE_SOCKET");
  }
  const std::string& socketPath() const { return _path; }

  std::shared_ptr<Broker> broker;

 private:
  testsupport::TempDir _dir;
  std::string _path;
};
