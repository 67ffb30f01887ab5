// Byte streams of the end-to-end tests that drive tqh's two sides
// directly: numbered messages as frames, a writer that tells when it is
// held back, a reader that keeps what arrived, and the socket that
// tqh-devsim hands each sync connection to, so that the test plays the
// device's sync service. Used on the test's own threads; each object is
// owned by the test that makes it.
#pragma once

#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include "e2e/E2eSupport.h"
#include "message/TQMessage.h"
#include "platform/plist/BinaryPlist.h"
#include "platform/wire/FrameIO.h"

namespace e2e {

// A write that has made no progress for this long is blocked.
constexpr auto kBlockedAfter = std::chrono::milliseconds(700);

// The frames of `count` "Record" messages numbered 0, 1, 2, ... in
// "Session", of about 500 bytes each, laid end to end.
inline std::vector<uint8_t> numberedFrames(uint32_t count) {
  std::vector<uint8_t> out;
  for (uint32_t n = 0; n < count; ++n) {
    const auto message = TQMessage::messageWithName(
        PlistValue::string("Record"),
        PlistValue::dictionary(
            {{"Name", PlistValue::string("record " + std::to_string(n))},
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

inline std::vector<uint8_t> frameOf(const Plist& dictionary) {
  std::vector<uint8_t> out(4);
  EXPECT_TRUE(writeBinaryPlist(dictionary, out));
  putFrameLength(out.data(), static_cast<uint32_t>(out.size() - 4));
  return out;
}

inline void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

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
                             std::chrono::steady_clock::time_point(
                                 std::chrono::steady_clock::duration(_progress.load()));
          return !done() && _written.load() > 0 && since >= kBlockedAfter;
        },
        seconds);
  }

 private:
  void _run() {
    const auto deadline = deadlineIn(120);
    size_t at = 0;
    while (at < _bytes.size() && !_stop.load() && std::chrono::steady_clock::now() < deadline) {
      const ssize_t n =
          ::write(_fd, _bytes.data() + at, std::min<size_t>(_bytes.size() - at, 64 * 1024));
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
  // or nothing came for `patience` seconds.
  bool readUntil(size_t records, size_t others = 0, double patience = kPatience) {
    uint8_t chunk[64 * 1024];
    auto lastData = std::chrono::steady_clock::now();
    while (sessions.size() < records || otherNames.size() < others) {
      pollfd p{_fd, POLLIN, 0};
      if (poll(&p, 1, 100) == 0) {
        if (std::chrono::steady_clock::now() - lastData > std::chrono::duration<double>(patience))
          return false;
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
  std::vector<size_t> otherAt;  // for each other message, how many records came before it

 private:
  void _cut() {
    size_t at = 0;
    while (_buffer.size() - at >= 4) {
      const uint32_t length = getFrameLength(_buffer.data() + at);
      if (_buffer.size() - at - 4 < length) break;
      const Plist message =
          readBinaryPlist(std::span<const uint8_t>(_buffer.data() + at + 4, length));
      at += 4 + length;
      const std::string command = commandOf(message);
      const Plist session = message ? message->get("Session") : nullptr;
      if (command == "Record" && session && session->uint64Value()) {
        sessions.push_back(*session->uint64Value());
      } else {
        otherNames.push_back(command);
        otherAt.push_back(sessions.size());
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

}  // namespace e2e
