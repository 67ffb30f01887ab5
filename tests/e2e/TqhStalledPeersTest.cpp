// tqh between peers that stop reading, with real processes: this test as
// the parent on the FIFOs and as the device's sync service (tqh-devsim
// hands each sync connection to a socket of the test). With small bounds in
// tqh.conf, the side that sends finds its writes blocked while the other
// does not read, tqh stays small, the other direction still flows, and once
// the slow side reads again every message arrives, in order, exactly once;
// the parent's end while a side is held ends tqh at once.
#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

#include "e2e/E2eSupport.h"
#include "message/TQMessage.h"
#include "platform/plist/BinaryPlist.h"
#include "platform/wire/FrameIO.h"

namespace {

using namespace e2e;

constexpr size_t kInFlightLimit = 256 * 1024;
constexpr size_t kQueueLimit = 1024 * 1024;
// What tqh may hold at most with the default bounds, and so with these.
constexpr long kResidentCapKiB = 256 * 1024;
// Enough messages to fill every bound and buffer on the way many times.
constexpr uint32_t kMessages = 20000;
// A write that has made no progress for this long is blocked.
constexpr auto kBlockedAfter = std::chrono::milliseconds(700);

// The frames of kMessages "Record" messages numbered 0, 1, 2, ... in
// "Session", of about 500 bytes each, laid end to end.
std::vector<uint8_t> numberedFrames() {
  std::vector<uint8_t> out;
  for (uint32_t n = 0; n < kMessages; ++n) {
    const auto message = TQMessage::messageWithName(
        PlistValue::string("Record"),
        PlistValue::dictionary({{"Name", PlistValue::string("record " + std::to_string(n))},
                                {"Blob", PlistValue::data(std::vector<uint8_t>(420, static_cast<uint8_t>(n)))}}),
        n);
    const std::optional<std::vector<uint8_t>> body = message->data();
    EXPECT_TRUE(body);
    if (!body) break;
    const size_t at = out.size();
    out.resize(at + 4);
    putFrameLength(out.data() + at, static_cast<uint32_t>(body->size()));
    out.insert(out.end(), body->begin(), body->end());
  }
  return out;
}

std::vector<uint8_t> frameOf(const Plist& dictionary) {
  std::vector<uint8_t> out(4);
  EXPECT_TRUE(writeBinaryPlist(dictionary, out));
  putFrameLength(out.data(), static_cast<uint32_t>(out.size() - 4));
  return out;
}

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Writes `bytes` to a non-blocking descriptor on a thread of its own,
// waiting in poll when it is full, and tells whether it is blocked.
class Writer {
 public:
  Writer(int fd, std::vector<uint8_t> bytes) : _fd(fd), _bytes(std::move(bytes)) {
    setNonBlocking(fd);
    _progress.store(std::chrono::steady_clock::now().time_since_epoch().count());
    _thread = std::thread([this] { _run(); });
  }
  ~Writer() { stop(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void stop() {
    _stop.store(true);
    if (_thread.joinable()) _thread.join();
  }
  bool done() const { return _done.load(); }
  size_t written() const { return _written.load(); }
  // Waits until the writes have made no progress for kBlockedAfter with
  // bytes still to write; false when they finished or never stalled.
  bool waitUntilBlocked(double seconds = kPatience) const {
    return eventually(
        [&] {
          const auto since = std::chrono::steady_clock::now() -
                             std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(_progress.load()));
          return !done() && _written.load() > 0 && since >= kBlockedAfter;
        },
        seconds);
  }

 private:
  void _run() {
    const auto deadline = deadlineIn(120);
    size_t at = 0;
    while (at < _bytes.size() && !_stop.load() && std::chrono::steady_clock::now() < deadline) {
      const ssize_t n = ::write(_fd, _bytes.data() + at, std::min<size_t>(_bytes.size() - at, 64 * 1024));
      if (n > 0) {
        at += static_cast<size_t>(n);
        _written.store(at);
        _progress.store(std::chrono::steady_clock::now().time_since_epoch().count());
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      pollfd p{_fd, POLLOUT, 0};
      poll(&p, 1, 50);
    }
    _done.store(at == _bytes.size());
  }

  const int _fd;
  const std::vector<uint8_t> _bytes;
  std::atomic<size_t> _written{0};
  std::atomic<std::chrono::steady_clock::rep> _progress{0};
  std::atomic<bool> _stop{false}, _done{false};
  std::thread _thread;
};

// Reads frames from `fd` and keeps the sessions of the "Record" messages
// and the names of the others, in order of arrival.
class Reader {
 public:
  explicit Reader(int fd) : _fd(fd) {}

  // Reads until `records` records (and `others` other messages) have come,
  // or nothing came for kPatience seconds.
  bool readUntil(size_t records, size_t others = 0) {
    uint8_t chunk[64 * 1024];
    auto lastData = std::chrono::steady_clock::now();
    while (sessions.size() < records || otherNames.size() < others) {
      pollfd p{_fd, POLLIN, 0};
      if (poll(&p, 1, 100) == 0) {
        if (std::chrono::steady_clock::now() - lastData > std::chrono::duration<double>(kPatience)) return false;
        continue;
      }
      const ssize_t n = ::read(_fd, chunk, sizeof chunk);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      lastData = std::chrono::steady_clock::now();
      _buffer.insert(_buffer.end(), chunk, chunk + n);
      _cut();
    }
    return true;
  }
  // Whether the records are 0, 1, 2, ... `count` - 1, each once.
  bool inOrderOnce(size_t count) const {
    if (sessions.size() != count) return false;
    for (size_t i = 0; i < count; ++i)
      if (sessions[i] != i) return false;
    return true;
  }

  std::vector<uint64_t> sessions;
  std::vector<std::string> otherNames;

 private:
  void _cut() {
    size_t at = 0;
    while (_buffer.size() - at >= 4) {
      const uint32_t length = getFrameLength(_buffer.data() + at);
      if (_buffer.size() - at - 4 < length) break;
      const Plist message = readBinaryPlist(std::span<const uint8_t>(_buffer.data() + at + 4, length));
      at += 4 + length;
      const std::string command = commandOf(message);
      const Plist session = message ? message->get("Session") : nullptr;
      if (command == "Record" && session && session->uint64Value()) {
        sessions.push_back(*session->uint64Value());
      } else {
        otherNames.push_back(command);
      }
    }
    _buffer.erase(_buffer.begin(), _buffer.begin() + static_cast<std::ptrdiff_t>(at));
  }

  const int _fd;
  std::vector<uint8_t> _buffer;
};

// The sync service's side: tqh-devsim hands each sync connection to this
// socket; the one connection it accepted.
struct ServiceSocket {
  explicit ServiceSocket(const std::string& socketPath) : path(socketPath), listener(socketPath) {}
  ~ServiceSocket() {
    if (connection >= 0) close(connection);
  }
  ServiceSocket(const ServiceSocket&) = delete;
  ServiceSocket& operator=(const ServiceSocket&) = delete;
  bool accept() {
    connection = listener.accept(kPatience);
    return connection >= 0;
  }

  const std::string path;
  devsim_test::UserService listener;
  int connection = -1;
};

long peakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

enum class Stall { Device, Parent, NoDevice };

struct Case {
  const char* what;
  Stall stall;
  bool parentEndsWhileHeld;
};

class StalledPeerTest : public EndToEndTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    // A write to a peer that has ended answers EPIPE here, as in tqh.
    std::signal(SIGPIPE, SIG_IGN);
    EndToEndTest::SetUp();
    // The bounds, small to keep the test quick; and only warnings in
    // tqh's output, so that its lines per frame do not slow it down.
    std::ofstream(prefsFolder() + "/tqh.conf")
        << "TQInFlightLimit = " << kInFlightLimit << "\nTQQueueLimit = " << kQueueLimit << "\n";
    std::ofstream(prefsFolder() + "/global.conf") << "TQOutputLevel = 4\n";
  }

  // The parent ends its side while tqh holds one back: tqh ends at once,
  // with status 0 and the end's line unlogged at this level.
  void expectParentEndEndsTqhAtOnce() {
    const auto start = std::chrono::steady_clock::now();
    parent->closeToChild();
    const auto exit = parent->waitForExit(3000);
    ASSERT_TRUE(exit && exit->exited && exit->status == 0) << tqhOutput();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    parent.reset();
  }
};

TEST_P(StalledPeerTest, TheSenderIsHeldTqhStaysSmallAndEveryMessageArrivesOnceInOrder) {
  const Case& c = GetParam();
  ServiceSocket service(folder() + "/service.sock");
  const bool attached = c.stall != Stall::NoDevice;
  ASSERT_NO_FATAL_FAILURE(startDevsim(attached ? std::vector<std::string>{"dev-1"} : std::vector<std::string>{},
                                      service.path));
  ASSERT_NO_FATAL_FAILURE(startTqh(std::nullopt));
  if (attached) {
    ASSERT_TRUE(service.accept()) << tqhOutput();
  }
  const pid_t tqh = parent->childPid();

  // The side that sends, and the side that does not read.
  const bool deviceSends = c.stall == Stall::Parent;
  const int sendFd = deviceSends ? service.connection : parent->toChildFd();
  Writer writer(sendFd, numberedFrames());
  ASSERT_TRUE(writer.waitUntilBlocked()) << "the sender was never held back; wrote " << writer.written();
  EXPECT_GT(peakResidentKiB(tqh), 0);
  EXPECT_LT(peakResidentKiB(tqh), kResidentCapKiB);
  const std::string holdLine = deviceSends ? "Holding back the device's messages: the parent is not taking them"
                                           : "Holding back the parent's messages: the host holds as much as it may "
                                             "for the device";
  EXPECT_GE(tqhLines(holdLine), 1u) << tqhOutput();

  if (c.parentEndsWhileHeld) {
    writer.stop();  // it writes no more; tqh still holds the side back
    ASSERT_NO_FATAL_FAILURE(expectParentEndEndsTqhAtOnce());
    return;
  }

  // The other direction still flows while this one is held (with a device).
  if (c.stall == Stall::Device) {
    const std::vector<uint8_t> reply = frameOf(message("Reply", 1));
    ASSERT_EQ(::write(service.connection, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
    Reader fromTqh(parent->fromChildFd());
    ASSERT_TRUE(fromTqh.readUntil(0, 1));
    EXPECT_EQ(fromTqh.otherNames, std::vector<std::string>{"Reply"});
  } else if (c.stall == Stall::Parent) {
    const std::vector<uint8_t> hello = frameOf(message("Hello", 1));
    ASSERT_TRUE(parent->sendBytes(hello));
  }

  // The slow side reads again (the device attaches): all arrive.
  if (c.stall == Stall::NoDevice) {
    ctl("attach dev-1");
    ASSERT_TRUE(service.accept()) << tqhOutput();
  }
  const int readFd = deviceSends ? parent->fromChildFd() : service.connection;
  setNonBlocking(readFd);
  Reader reader(readFd);
  EXPECT_TRUE(reader.readUntil(kMessages)) << reader.sessions.size();
  EXPECT_TRUE(reader.inOrderOnce(kMessages)) << reader.sessions.size() << " records";
  EXPECT_TRUE(eventually([&] { return writer.done(); }));
  if (c.stall == Stall::Parent) {
    // The parent's message reached the device while the device was held.
    Reader device(service.connection);
    setNonBlocking(service.connection);
    ASSERT_TRUE(device.readUntil(0, 1));
    EXPECT_EQ(device.otherNames, std::vector<std::string>{"Hello"});
  }
  EXPECT_LT(peakResidentKiB(tqh), kResidentCapKiB);
  const std::string letGoLine =
      deviceSends ? "Taking the device's messages again" : "Taking the parent's messages again";
  EXPECT_GE(tqhLines(letGoLine), 1u) << tqhOutput();
}

INSTANTIATE_TEST_SUITE_P(
    Peers, StalledPeerTest,
    ::testing::Values(Case{"the device stops reading", Stall::Device, false},
                      Case{"the parent stops reading", Stall::Parent, false},
                      Case{"no device attached", Stall::NoDevice, false},
                      Case{"the parent ends while the device does not read", Stall::Device, true},
                      Case{"the parent ends while it does not read", Stall::Parent, true},
                      Case{"the parent ends while no device is attached", Stall::NoDevice, true}),
    [](const ::testing::TestParamInfo<Case>& param) {
      std::string name;
      for (const char* p = param.param.what; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
      return name;
    });

}  // namespace
