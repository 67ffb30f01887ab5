// Fixtures of the device-access library's tests: a subscriber that records
// what reaches it, a device found through a subscription, and a fake broker
// that plays a scripted byte stream on each connection it accepts.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "broker/BrokerFixture.h"
#include "platform/kestrane/Kestrane.h"

// What a subscription delivered, in order, with where it was delivered.
struct RecordLog {
  struct Entry {
    uint32_t message = 0;
    std::shared_ptr<_KNDevice> device;
    std::thread::id thread;
    int depth = 0;  // the value of `depth` when the record arrived
  };
  std::vector<Entry> entries;
  int depth = 0;  // tests set it around nested runs of the loop

  static void callback(KNDeviceNotificationRecord* record, void* context) {
    auto* log = static_cast<RecordLog*>(context);
    log->entries.push_back(
        {record->message, record->device, std::this_thread::get_id(), log->depth});
  }
  size_t count(uint32_t message) const {
    size_t n = 0;
    for (const auto& e : entries) n += e.message == message;
    return n;
  }
  bool stopped() const { return count(kKNDeviceNotificationsStopped) > 0; }
  // The device of the first attached record with `identifier`, or null.
  std::shared_ptr<_KNDevice> attached(const std::string& identifier) const {
    for (const auto& e : entries)
      if (e.message == kKNDeviceAttached && KNDeviceCopyDeviceIdentifier(e.device) == identifier)
        return e.device;
    return nullptr;
  }
};

// A subscription on the calling thread's loop that, when it goes, ends the
// subscription and waits for the stopped record, so that no record of one
// test reaches the loop of the next.
class TestSubscription {
 public:
  TestSubscription() : _log(std::make_unique<RecordLog>()) {}
  ~TestSubscription() {
    if (!_handle) return;
    KNDeviceNotificationUnsubscribe(_handle);
    if (!runLoopUntil([&] { return _log->stopped(); })) {
      ADD_FAILURE() << "no notifications-stopped record";
      (void)_log.release();  // a late record must not find freed memory
    }
  }
  TestSubscription(const TestSubscription&) = delete;
  TestSubscription& operator=(const TestSubscription&) = delete;

  KNError subscribe() {
    return KNDeviceNotificationSubscribe(&RecordLog::callback, 0, 0, _log.get(), &_handle);
  }
  RecordLog& log() { return *_log; }
  const std::shared_ptr<_KNDeviceNotificationContext>& handle() const { return _handle; }
  // Runs the loop until `n` records have arrived.
  bool waitForRecords(size_t n) {
    return runLoopUntil([&] { return _log->entries.size() >= n; });
  }

 private:
  std::unique_ptr<RecordLog> _log;
  std::shared_ptr<_KNDeviceNotificationContext> _handle;
};

// A broker stand-in that runs one script per accepted connection, in
// order, each on the accepting thread. For streams the real broker core
// never sends.
class FakeBroker {
 public:
  using Script = std::function<void(int fd)>;
  FakeBroker(const std::string& path, std::vector<Script> scripts) : _path(path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    _fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unlink(path.c_str());
    if (bind(_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(_fd, 8) != 0) {
      ADD_FAILURE() << "fake broker cannot listen on " << path;
      return;
    }
    _thread = std::thread([this, scripts = std::move(scripts)] {
      for (const auto& script : scripts) {
        const int client = accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        script(client);
        close(client);
      }
    });
  }
  ~FakeBroker() {
    shutdown(_fd, SHUT_RDWR);
    if (_thread.joinable()) _thread.join();
    close(_fd);
    unlink(_path.c_str());
  }
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  // Script helpers: read one request; send a reply or an event.
  static Plist readRequest(int fd) {
    std::vector<uint8_t> body;
    if (readFrame(fd, body) != FrameRead::Frame) return nullptr;
    return decodeWireDictionary(body);
  }
  static void send(int fd, const Plist& dict) { writeFrame(fd, encodeWireDictionary(dict)); }
  static void sendBody(int fd, const std::vector<uint8_t>& body) { writeFrame(fd, body); }
  // Waits until the library closes its end.
  static void waitForClose(int fd) {
    uint8_t chunk[256];
    while (read(fd, chunk, sizeof chunk) > 0) {
    }
  }

 private:
  const std::string _path;
  int _fd = -1;
  std::thread _thread;
};

inline Plist replyDict(int64_t result) {
  return PlistValue::dictionary({{"Result", PlistValue::integer(result)}});
}
