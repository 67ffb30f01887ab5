#include "sim/broker/BrokerServiceEnd.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>

#include "platform/kestrane/KestraneProtocol.h"
#include "platform/wire/FrameIO.h"

namespace {

double steadyNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

BrokerServiceEnd::BrokerServiceEnd(int fd, std::string service, uint64_t deviceID)
    : _fd(fd), _service(std::move(service)), _deviceID(deviceID) {}

BrokerServiceEnd::~BrokerServiceEnd() { ::close(_fd); }

bool BrokerServiceEnd::sendFrame(const Plist& dictionary) {
  if (!dictionary || !dictionary->is(PlistType::Dictionary)) return false;
  const auto body = encodeWireDictionary(dictionary);
  return !body.empty() && sendFrameBody(body);
}

bool BrokerServiceEnd::sendFrameBody(std::span<const uint8_t> body) {
  std::lock_guard<std::mutex> lock(_sendMutex);
  return writeFrame(_fd, body);
}

bool BrokerServiceEnd::sendRaw(std::span<const uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(_sendMutex);
  return writeFully(_fd, bytes.data(), bytes.size());
}

bool BrokerServiceEnd::_fill(double deadline) {
  // True means that the caller should look again, not that bytes arrived: it is also the answer
  // for an ended or failed stream.
  if (_ended || _failed) return true;
  for (;;) {
    const double left = deadline - steadyNow();
    int waitMs = 0;
    // Rounding up keeps poll() from spinning on a zero wait near the deadline: 0.0004 s left
    // becomes 1 ms. Long or infinite waits are cut into slices of an hour, and a deadline already
    // past still gets one look without waiting.
    if (left > 0)
      waitMs =
          std::isinf(left) || left > 3.6e6 ? 3600 * 1000 : static_cast<int>(std::ceil(left * 1000));
    pollfd p{_fd, POLLIN, 0};
    const int ready = poll(&p, 1, waitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      _failed = true;
      return true;
    }
    if (ready == 0) {
      if (steadyNow() >= deadline) return false;
      continue;
    }
    uint8_t chunk[16 * 1024];
    const ssize_t n = read(_fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      _failed = true;
    } else if (n == 0) {
      _ended = true;
    } else {
      _inbox.insert(_inbox.end(), chunk, chunk + n);
    }
    return true;
  }
}

BrokerServiceEnd::Receive BrokerServiceEnd::receiveFrame(std::vector<uint8_t>* body,
                                                         double timeoutSeconds) {
  const double deadline = steadyNow() + timeoutSeconds;
  for (;;) {
    if (_inbox.size() >= 4) {
      const uint32_t length = getFrameLength(_inbox.data());
      // Nothing is consumed here, so the next receiveFrame() gives the same answer, while
      // receiveRaw() can still take the bytes.
      if (length > kMaxFrameBody) return Receive::Oversize;
      // With a length of 5 and 7 bytes buffered, 3 < 5 and the loop reads on; at 9 the frame is
      // complete, and anything beyond it stays for the next call.
      if (_inbox.size() - 4 >= length) {
        body->assign(_inbox.begin() + 4, _inbox.begin() + 4 + length);
        _inbox.erase(_inbox.begin(), _inbox.begin() + 4 + length);
        return Receive::Frame;
      }
    }
    // Checked after the buffer, so whole frames that came before the end are still delivered.
    if (_failed) return Receive::Error;
    if (_ended) return Receive::End;
    if (!_fill(deadline)) return Receive::Timeout;
  }
}

Plist BrokerServiceEnd::receiveDictionary(double timeoutSeconds) {
  std::vector<uint8_t> body;
  if (receiveFrame(&body, timeoutSeconds) != Receive::Frame) return nullptr;
  return decodeWireDictionary(body);
}

BrokerServiceEnd::Receive BrokerServiceEnd::receiveRaw(std::vector<uint8_t>* bytes, size_t count,
                                                       double timeoutSeconds) {
  const double deadline = steadyNow() + timeoutSeconds;
  for (;;) {
    // A count of 0 succeeds at once with an empty result, even on an ended stream.
    if (_inbox.size() >= count) {
      bytes->assign(_inbox.begin(), _inbox.begin() + static_cast<ptrdiff_t>(count));
      _inbox.erase(_inbox.begin(), _inbox.begin() + static_cast<ptrdiff_t>(count));
      return Receive::Frame;
    }
    if (_failed) return Receive::Error;
    if (_ended) return Receive::End;
    if (!_fill(deadline)) return Receive::Timeout;
  }
}

bool BrokerServiceEnd::waitForEnd(double timeoutSeconds) {
  const double deadline = steadyNow() + timeoutSeconds;
  while (!_ended && !_failed) {
    if (!_fill(deadline)) return false;
  }
  return true;
}

void BrokerServiceEnd::close() {
  std::lock_guard<std::mutex> lock(_stateMutex);
  _closed = true;
  // The shutdown also wakes a receive waiting in poll() on this side, which then reads end of
  // stream.
  shutdown(_fd, SHUT_RDWR);
}

bool BrokerServiceEnd::isClosed() const {
  std::lock_guard<std::mutex> lock(_stateMutex);
  return _closed;
}
