// Fixtures of the device link's tests: the "TQH" log lines with the thread
// that logged them, a delegate that records its calls, and a service
// connection played from a script (reads handed out chunk by chunk, writes
// that fail or come up short on demand).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/TQHostLink.h"
#include "link/TQHostDeviceLink.h"
#include "support/HostLogCapture.h"
#include "logging/TQLogging.h"
#include "message/TQMessage.h"
#include "platform/runtime/RunLoop.h"
#include "platform/wire/FrameIO.h"
#include "support/PollUntil.h"

namespace linktest {

using Bytes = std::vector<uint8_t>;

using hostlogtest::LogCapture;
using hostlogtest::LogLine;

// Runs the main loop until `done()` holds or `seconds` pass.
inline bool runMainUntil(const std::function<bool()>& done,
                         double seconds = testsupport::kWaitPatienceSeconds) {
  return testsupport::pollUntil(
      done, seconds, [](double left) { RunLoop::main()->runOnce(std::min(left, 0.05)); });
}

// Runs every task that is waiting on the main loop now.
inline void drainMain() {
  while (RunLoop::main()->runOnce(0) == RunLoop::RunResult::Handled) {
  }
}

// A delegate that records what reaches it, with the flags it is given.
class RecordingDelegate : public TQHostDeviceLinkDelegate {
 public:
  explicit RecordingDelegate(TQHostLinkDelegateFlags flags = {true, false, true}) : _flags(flags) {}
  TQHostLinkDelegateFlags respondsTo() const override { return _flags; }

  void linkDidReceiveMessage(const std::shared_ptr<TQHostDeviceLink>& link,
                             const std::shared_ptr<TQMessage>& message,
                             size_t undecodableSize) override {
    EXPECT_TRUE(RunLoop::isMainThread());
    links.push_back(link.get());
    received.push_back(message);
    undecodableSizes.push_back(undecodableSize);
  }
  void linkDidFinishSendingData(const std::shared_ptr<TQHostDeviceLink>&) override { ++finishes; }
  void linkDidCancel(const std::shared_ptr<TQHostDeviceLink>& link,
                     const TQHostLinkEnding& ending) override {
    EXPECT_TRUE(RunLoop::isMainThread());
    links.push_back(link.get());
    endings.push_back(ending);
    if (cancels == 0) receivedAtFirstCancel = received.size();
    ++cancels;
  }

  // The command names received, "(null)" for a null message.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& m : received)
      out.push_back(m && m->nameString() ? std::string(*m->nameString()) : "(null)");
    return out;
  }

  std::vector<std::shared_ptr<TQMessage>> received;
  std::vector<size_t> undecodableSizes;  // with each received message, as told
  std::vector<const TQHostDeviceLink*> links;
  std::vector<TQHostLinkEnding> endings;  // with each linkDidCancel
  int cancels = 0;
  size_t receivedAtFirstCancel = 0;  // messages delivered before the first linkDidCancel
  int finishes = 0;

 private:
  TQHostLinkDelegateFlags _flags;
};

inline Bytes bodyOfMessage(const char* name, int64_t value = 0) {
  auto m = TQMessage::messageWithName(
      PlistValue::string(name), PlistValue::dictionary({{"Value", PlistValue::integer(value)}}), 5);
  return *m->data();
}

inline Bytes frameOf(const Bytes& body) {
  // Sized once and filled in place: g++ 12 at -O3 misreads an insert
  // behind the 4-byte header as a write past it (-Warray-bounds).
  Bytes out(4 + body.size());
  putFrameLength(out.data(), static_cast<uint32_t>(body.size()));
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A service connection played from a script. Each pushed chunk is what one
// read hands out (cut at the capacity the read asks for; the rest goes to
// the next read); an end makes every later read answer its result. Writes
// are recorded part by part (the link gives one part a frame), with the
// number of calls; they can be made to fail or to come up short (half of
// what a call offers is taken). Invalidating
// it, as a socket's shutdown does, leaves what was pushed readable and ends
// the reads behind it with 0; later pushes are lost.
class ScriptedConnection : public std::enable_shared_from_this<ScriptedConnection> {
 public:
  enum class Writes { Accept, Fail, Short };

  void push(Bytes chunk) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_invalidated) return;
    _reads.push_back({std::move(chunk), false, 0, 0});
    _blocked = false;  // waitForBlockedRead now waits for the read after this chunk
    _changed.notify_all();
  }
  void end(ssize_t result = 0, int error = 0) {
    std::lock_guard<std::mutex> lock(_mutex);
    _reads.push_back({{}, true, result, error});
    _changed.notify_all();
  }
  void setWrites(Writes mode, int error = EPIPE) {
    std::lock_guard<std::mutex> lock(_mutex);
    _writes = mode;
    _writeError = error;
  }
  std::vector<size_t> capacities() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _capacities;
  }
  // What the link wrote, cut into frames (length field and body) whatever
  // parts it gave for them; a frame cut short is the last entry, as far as
  // it went.
  std::vector<Bytes> written() const {
    std::lock_guard<std::mutex> lock(_mutex);
    std::vector<Bytes> frames;
    size_t at = 0;
    while (at < _stream.size()) {
      size_t end = _stream.size();
      if (_stream.size() - at >= 4) {
        const size_t length = size_t{_stream[at]} | size_t{_stream[at + 1]} << 8 |
                              size_t{_stream[at + 2]} << 16 | size_t{_stream[at + 3]} << 24;
        end = std::min(_stream.size(), at + 4 + length);
      }
      frames.emplace_back(_stream.begin() + static_cast<std::ptrdiff_t>(at),
                          _stream.begin() + static_cast<std::ptrdiff_t>(end));
      at = end;
    }
    return frames;
  }
  size_t writeCalls() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _writeCalls;
  }
  // How many whole frames each call wrote.
  std::vector<size_t> framesPerCall() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _framesPerCall;
  }
  // Makes each write wait until release() (a device that stops reading).
  void holdWrites() {
    std::lock_guard<std::mutex> lock(_mutex);
    _holdWrites = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(_mutex);
    _holdWrites = false;
    _changed.notify_all();
  }
  // True once a write waits in holdWrites.
  bool waitForHeldWrite(double seconds = testsupport::kWaitPatienceSeconds) const {
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return _writeHeld; });
  }
  bool invalidated() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _invalidated;
  }
  // True once a read waits for a chunk that has not been pushed.
  bool waitForBlockedRead(double seconds = testsupport::kWaitPatienceSeconds) const {
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return _blocked; });
  }

  TQHostLink::ConnectionIO io() {
    auto self = shared_from_this();
    TQHostLink::ConnectionIO io;
    io.send = [self](const std::shared_ptr<_KNDServiceConnection>&, iovec* parts, size_t count) {
      return self->_send(parts, count);
    };
    io.receive = [self](const std::shared_ptr<_KNDServiceConnection>&, void* buffer,
                        size_t capacity) { return self->_receive(buffer, capacity); };
    io.invalidate = [self](const std::shared_ptr<_KNDServiceConnection>&) { self->_invalidate(); };
    return io;
  }

 private:
  struct Read {
    Bytes bytes;
    bool isEnd;
    ssize_t result;
    int error;
  };

  void _invalidate() {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_invalidated) return;
    _invalidated = true;
    _reads.push_back({{}, true, 0, 0});
    _changed.notify_all();
  }

  ssize_t _send(const iovec* parts, size_t count) {
    std::unique_lock<std::mutex> lock(_mutex);
    if (_holdWrites) {
      _writeHeld = true;
      _changed.notify_all();
      _changed.wait(lock, [&] { return !_holdWrites || _invalidated; });
      _writeHeld = false;
      if (_invalidated) {
        ++_writeCalls;
        errno = EPIPE;
        return -1;
      }
    }
    ++_writeCalls;
    if (_writes == Writes::Fail) {
      errno = _writeError;
      return -1;
    }
    size_t length = 0;
    for (size_t i = 0; i < count; ++i) length += parts[i].iov_len;
    const size_t taken = _writes == Writes::Short ? length / 2 : length;
    for (size_t i = 0, left = taken; i < count && left > 0; ++i) {
      const auto* p = static_cast<const uint8_t*>(parts[i].iov_base);
      const size_t n = std::min(left, parts[i].iov_len);
      _stream.insert(_stream.end(), p, p + n);
      left -= n;
    }
    // The frames this call completed.
    size_t frames = 0;
    while (_stream.size() - _frameStart >= 4) {
      const size_t body = size_t{_stream[_frameStart]} | size_t{_stream[_frameStart + 1]} << 8 |
                          size_t{_stream[_frameStart + 2]} << 16 |
                          size_t{_stream[_frameStart + 3]} << 24;
      if (_stream.size() - _frameStart < 4 + body) break;
      _frameStart += 4 + body;
      ++frames;
    }
    _framesPerCall.push_back(frames);
    return static_cast<ssize_t>(taken);
  }

  ssize_t _receive(void* buffer, size_t capacity) {
    std::unique_lock<std::mutex> lock(_mutex);
    _capacities.push_back(capacity);
    _blocked = _reads.empty();
    _changed.notify_all();
    _changed.wait(lock, [&] { return !_reads.empty(); });
    _blocked = false;
    Read& next = _reads.front();
    if (next.isEnd) {
      errno = next.error;
      return next.result;
    }
    const size_t n = std::min(capacity, next.bytes.size());
    std::memcpy(buffer, next.bytes.data(), n);
    next.bytes.erase(next.bytes.begin(), next.bytes.begin() + static_cast<std::ptrdiff_t>(n));
    if (next.bytes.empty()) _reads.pop_front();
    return static_cast<ssize_t>(n);
  }

  mutable std::mutex _mutex;
  mutable std::condition_variable _changed;
  std::deque<Read> _reads;
  std::vector<size_t> _capacities;
  Bytes _stream;  // every byte written, in order
  size_t _writeCalls = 0;
  std::vector<size_t> _framesPerCall;
  size_t _frameStart = 0;  // where the next frame of _stream begins
  bool _holdWrites = false;
  bool _writeHeld = false;
  Writes _writes = Writes::Accept;
  int _writeError = EPIPE;
  bool _blocked = false;
  bool _invalidated = false;
};

}  // namespace linktest
