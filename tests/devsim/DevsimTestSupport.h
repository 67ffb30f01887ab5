// Fixtures of the device simulator's tests: the real tqh-devsim binary run
// as a process on sockets in a fresh folder, `tqh-devsim ctl` runs, and the
// host's side through the device-access library (a subscription that
// records what reaches it, and a service connection read by a thread of
// the test's own). Every wait is bounded; everything started is ended.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker/BrokerFixture.h"
#include "platform/kestrane/Kestrane.h"
#include "platform/plist/PlistValue.h"
#include "platform/wire/FrameIO.h"
#include "support/ChildProcess.h"
#include "support/PollUntil.h"
#include "support/TempDir.h"
#include "tools/common/PlistJson.h"

extern char** environ;

namespace devsim_test {

// Patience for anything that should happen at once.
constexpr double kPatienceSeconds = testsupport::kWaitPatienceSeconds;

inline std::string devsimBinary() {
  const char* build = std::getenv("TQ_BUILD_DIR");
  if (build && *build) return std::string(build) + "/tools/tqh-devsim/tqh-devsim";
  return TQ_DEVSIM_BINARY;
}

inline std::chrono::steady_clock::time_point deadlineIn(double seconds) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<double>(seconds));
}

inline int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// The next line read from `fd`, without its newline; `buffer` keeps what a
// read brought beyond it. nullopt at the end of the stream or at `deadline`.
inline std::optional<std::string> readLineFrom(int fd, std::string& buffer,
                                               std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (const size_t newline = buffer.find('\n'); newline != std::string::npos) {
      std::string line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      return line;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, millisecondsUntil(deadline)) <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

// The tests' one launcher (support/ChildProcess.h) as these tests start
// it: standard input from /dev/null, standard output read line by line,
// standard error gathered; reads and waits take kPatienceSeconds unless
// they name a time.
class Process : public testsupport::ChildProcess {
 public:
  explicit Process(const std::vector<std::string>& argv)
      : testsupport::ChildProcess(
            argv, {.in = testsupport::ChildStream::null(), .patience = kPatienceSeconds}) {}
};

// What one `tqh-devsim ctl` run gave.
using CtlResult = testsupport::ChildResult;

inline CtlResult runProcess(const std::vector<std::string>& argv,
                            double seconds = kPatienceSeconds) {
  return testsupport::runChild(argv, {.in = testsupport::ChildStream::null(), .patience = seconds});
}

// The lines of a text, without their newlines.
inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline Plist jsonValue(const std::string& text) {
  std::string error;
  Plist value = plistFromJsonText(text, error);
  EXPECT_TRUE(value) << error << " in " << text;
  return value;
}

// tqh-devsim on <fresh folder>/broker.sock (and broker.sock.ctl), with
// $KESTRANE_SOCKET naming it for the library in this process.
class DevsimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(_dir.path().empty());
    socketPath = _dir.path() + "/broker.sock";
    controlPath = socketPath + ".ctl";
    setenv("KESTRANE_SOCKET", socketPath.c_str(), 1);
  }
  // Every daemon ends through SIGTERM, so that a clean stop (and, in the
  // sanitizer builds, a daemon free of reports) is checked by every test.
  void TearDown() override {
    stopDaemon();
    unsetenv("KESTRANE_SOCKET");
  }
  void stopDaemon() {
    if (daemon) {
      daemon->signal(SIGTERM);
      const auto status = daemon->wait();
      EXPECT_EQ(status, std::optional<int>(0)) << daemon->finalErrors();
    }
    daemon.reset();
  }
  const std::string& folder() const { return _dir.path(); }

  // Starts the daemon on this test's sockets with `arguments` after them,
  // and waits for its "ready". A `shellSetup` ("ulimit -n 64", "umask 000")
  // runs in a shell that then becomes the daemon.
  void startDaemon(const std::vector<std::string>& arguments = {},
                   const std::string& shellSetup = {}) {
    std::vector<std::string> argv{devsimBinary(), "--socket", socketPath};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    if (!shellSetup.empty())
      argv.insert(argv.begin(), {"/bin/sh", "-c", shellSetup + " && exec \"$0\" \"$@\""});
    daemon = std::make_unique<Process>(argv);
    ASSERT_TRUE(daemon->started());
    const auto line = daemon->readLine();
    ASSERT_EQ(line, std::optional<std::string>("ready")) << daemon->errors();
  }

  CtlResult ctl(const std::vector<std::string>& command, double seconds = kPatienceSeconds) {
    std::vector<std::string> argv{devsimBinary(), "ctl", "--socket", socketPath};
    argv.insert(argv.end(), command.begin(), command.end());
    return runProcess(argv, seconds);
  }
  // Runs a command that must succeed and answers its standard output.
  std::string ctlOk(const std::vector<std::string>& command) {
    const CtlResult result = ctl(command);
    EXPECT_EQ(result.status, 0) << "ctl " << command.front() << ": " << result.err;
    return result.out;
  }

  std::string socketPath;
  std::string controlPath;
  std::unique_ptr<Process> daemon;

 private:
  testsupport::TempDir _dir;
};

// Attach and detach records of one subscription on the calling thread's
// loop. Ends the subscription on destruction and waits for its last record.
class Subscriber {
 public:
  struct Entry {
    uint32_t message = 0;
    std::shared_ptr<_KNDevice> device;
  };
  Subscriber() : _entries(std::make_unique<std::vector<Entry>>()) {}
  ~Subscriber() {
    if (!_handle) return;
    KNDeviceNotificationUnsubscribe(_handle);
    if (!runLoopUntil([&] { return stopped(); }, kPatienceSeconds)) {
      ADD_FAILURE() << "no notifications-stopped record";
      (void)_entries.release();  // a late record must not find freed memory
    }
  }
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  KNError subscribe() {
    return KNDeviceNotificationSubscribe(&Subscriber::_callback, 0, 0, _entries.get(), &_handle);
  }
  const std::vector<Entry>& entries() const { return *_entries; }
  bool waitForEntries(size_t count) {
    return runLoopUntil([&] { return _entries->size() >= count; }, kPatienceSeconds);
  }
  bool stopped() const {
    for (const Entry& e : *_entries)
      if (e.message == kKNDeviceNotificationsStopped) return true;
    return false;
  }
  // The device of the first attached record with this identifier and
  // interface (0: either), running the loop until it comes.
  std::shared_ptr<_KNDevice> device(const std::string& identifier, uint32_t interface = 0) {
    std::shared_ptr<_KNDevice> found;
    runLoopUntil(
        [&] {
          for (const Entry& e : *_entries)
            if (e.message == kKNDeviceAttached &&
                KNDeviceCopyDeviceIdentifier(e.device) == identifier &&
                (interface == 0 || KNDeviceGetInterfaceType(e.device) == interface))
              found = e.device;
          return found != nullptr;
        },
        kPatienceSeconds);
    return found;
  }

 private:
  static void _callback(KNDeviceNotificationRecord* record, void* context) {
    static_cast<std::vector<Entry>*>(context)->push_back({record->message, record->device});
  }
  std::unique_ptr<std::vector<Entry>> _entries;
  std::shared_ptr<_KNDeviceNotificationContext> _handle;
};

// The host's end of a service connection: a thread of the test's own
// reads it into a buffer, so that every read here is bounded.
class HostConnection {
 public:
  explicit HostConnection(std::shared_ptr<_KNDServiceConnection> connection)
      : _connection(std::move(connection)) {
    _reader = std::thread([this] {
      uint8_t chunk[16 * 1024];
      for (;;) {
        const ssize_t n = KNDServiceConnectionReceive(_connection, chunk, sizeof chunk);
        std::lock_guard<std::mutex> hold(_mutex);
        if (n <= 0) {
          _ended = true;
          _changed.notify_all();
          return;
        }
        _inbox.insert(_inbox.end(), chunk, chunk + n);
        _changed.notify_all();
      }
    });
  }
  ~HostConnection() {
    KNDServiceConnectionInvalidate(_connection);
    if (_reader.joinable()) _reader.join();
  }
  HostConnection(const HostConnection&) = delete;
  HostConnection& operator=(const HostConnection&) = delete;

  const std::shared_ptr<_KNDServiceConnection>& handle() const { return _connection; }

  bool sendBytes(const std::vector<uint8_t>& bytes) {
    return KNDServiceConnectionSend(_connection, bytes.data(), bytes.size()) ==
           static_cast<ssize_t>(bytes.size());
  }
  bool sendFrameBody(const std::vector<uint8_t>& body) {
    std::vector<uint8_t> frame(4 + body.size());
    putFrameLength(frame.data(), static_cast<uint32_t>(body.size()));
    std::copy(body.begin(), body.end(), frame.begin() + 4);
    return sendBytes(frame);
  }
  bool sendMessage(const Plist& message) { return sendFrameBody(encodeWireDictionary(message)); }

  // Exactly `count` bytes, or nullopt when they do not come in time.
  std::optional<std::vector<uint8_t>> readBytes(size_t count, double seconds = kPatienceSeconds) {
    std::unique_lock<std::mutex> hold(_mutex);
    if (!_changed.wait_until(hold, deadlineIn(seconds),
                             [&] { return _inbox.size() >= count || _ended; }) ||
        _inbox.size() < count)
      return std::nullopt;
    std::vector<uint8_t> bytes(_inbox.begin(), _inbox.begin() + static_cast<std::ptrdiff_t>(count));
    _inbox.erase(_inbox.begin(), _inbox.begin() + static_cast<std::ptrdiff_t>(count));
    return bytes;
  }
  // The next frame's body decoded as a dictionary; null when none comes.
  Plist readMessage(double seconds = kPatienceSeconds) {
    const auto header = readBytes(4, seconds);
    if (!header) return nullptr;
    const auto body = readBytes(getFrameLength(header->data()), seconds);
    return body ? decodeWireDictionary(*body) : nullptr;
  }
  // True once the device's end has closed and every byte was read.
  bool waitForEnd(double seconds = kPatienceSeconds) {
    std::unique_lock<std::mutex> hold(_mutex);
    return _changed.wait_until(hold, deadlineIn(seconds), [&] { return _ended; });
  }
  size_t unread() {
    std::lock_guard<std::mutex> hold(_mutex);
    return _inbox.size();
  }

 private:
  const std::shared_ptr<_KNDServiceConnection> _connection;
  std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<uint8_t> _inbox;  // guarded by _mutex
  bool _ended = false;          // guarded by _mutex
  std::thread _reader;
};

// Connects the device, opens a session and starts `service`; null (with a
// test failure) when a step fails.
inline std::shared_ptr<_KNDServiceConnection> startService(const std::shared_ptr<_KNDevice>& device,
                                                           const std::string& service) {
  EXPECT_EQ(KNDeviceConnect(device), kKNSuccess);
  EXPECT_EQ(KNDeviceStartSession(device), kKNSuccess);
  std::shared_ptr<_KNDServiceConnection> connection;
  const KNError started = KNDeviceSecureStartService(device, service, nullptr, &connection);
  EXPECT_EQ(started, kKNSuccess);
  KNDeviceStopSession(device);
  KNDeviceDisconnect(device);
  return started == kKNSuccess ? connection : nullptr;
}

// A service socket of the user's that accepts sync-service connections.
class UserService {
 public:
  explicit UserService(const std::string& path) : _path(path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    _fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(bind(_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(_fd, 8), 0);
  }
  ~UserService() {
    close(_fd);
    unlink(_path.c_str());
  }
  // The next connection, or -1 when none comes in time. The caller closes it.
  int accept(double seconds = kPatienceSeconds) {
    pollfd p{_fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) return -1;
    return accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  const std::string _path;
  int _fd = -1;
};

}  // namespace devsim_test
