// Fixtures of the parent-link tests: frames built by hand, standard error
// captured into a file, the child side run on a thread of the test, and
// messages with parameters of every property-list type.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/plist/BinaryPlist.h"
#include "platform/processlink/TQProcessLink.h"
#include "platform/wire/FrameIO.h"

namespace processlink_test {

using Bytes = std::vector<uint8_t>;

inline Bytes frameHeader(uint32_t length) {
  Bytes out(4);
  putFrameLength(out.data(), length);
  return out;
}

inline Bytes rawFrame(const Bytes& body) {
  // Sized once and filled in place: g++ 12 at -O3 misreads an insert
  // behind the 4-byte header as a write past it (-Warray-bounds).
  Bytes out(4 + body.size());
  putFrameLength(out.data(), static_cast<uint32_t>(body.size()));
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

inline Bytes frameOf(const Plist& value) {
  const auto body = writeBinaryPlist(value);
  EXPECT_TRUE(body.has_value());
  return rawFrame(body.value_or(Bytes{}));
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A message in its dictionary form with parameters of every type.
inline Plist sampleMessage(int64_t session, size_t dataBytes = 16) {
  Bytes data(dataBytes);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(session + static_cast<int64_t>(i));
  return PlistValue::dictionary({
      {"Session", PlistValue::integer(session)},
      {"Command", PlistValue::string("Sync")},
      {"Params",
       PlistValue::dictionary({
           {"Name", PlistValue::string("r\xC3\xA9sum\xC3\xA9 " + std::to_string(session))},
           {"Count", PlistValue::integer(-session)},
           {"Large", PlistValue::unsignedInteger(UINT64_MAX - static_cast<uint64_t>(session))},
           {"Ratio", PlistValue::real(0.5 + static_cast<double>(session))},
           {"Done", PlistValue::boolean(session % 2 == 0)},
           {"When", PlistValue::date(700000000.25 + static_cast<double>(session))},
           {"Blob", PlistValue::data(std::move(data))},
           {"List", PlistValue::array({PlistValue::integer(1), PlistValue::string("two")})},
           {"Nested", PlistValue::dictionary({{"Deep", PlistValue::boolean(true)}})},
       })},
      {"Sig", PlistValue::data(Bytes{0xde, 0xad})},
  });
}

inline int64_t sessionOf(const Plist& message) {
  const Plist session = message ? message->get("Session") : nullptr;
  return session && session->int64Value() ? *session->int64Value() : -1;
}

// Sends everything written to standard error (descriptor 2) into a file
// while it lives; text() answers what was written so far.
class StderrCapture {
 public:
  StderrCapture() {
    char path[] = "/tmp/tqlink-stderr.XXXXXX";
    _file = mkstemp(path);
    unlink(path);
    fflush(stderr);
    _saved = dup(STDERR_FILENO);
    dup2(_file, STDERR_FILENO);
  }
  ~StderrCapture() {
    fflush(stderr);
    dup2(_saved, STDERR_FILENO);
    close(_saved);
    close(_file);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() const {
    fflush(stderr);
    std::string out;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
      const ssize_t n = pread(_file, buffer, sizeof buffer, offset);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
      offset += n;
    }
    return out;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    const std::string all = text();
    size_t start = 0;
    while (start < all.size()) {
      const size_t end = all.find('\n', start);
      out.push_back(all.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }

 private:
  int _file = -1;
  int _saved = -1;
};

// Runs TQProcessLinkRunChild on a thread of the test, recording every
// message it delivers and, when asked, sending each one back.
class ChildOnThread {
 public:
  ChildOnThread(std::string readPipe, std::string writePipe, bool echo)
      : _readPipe(std::move(readPipe)), _writePipe(std::move(writePipe)), _echo(echo) {
    _thread = std::thread([this] {
      _result = TQProcessLinkRunChild(_readPipe.c_str(), _writePipe.c_str(),
                                      &ChildOnThread::deliver, this);
    });
  }
  ~ChildOnThread() {
    if (_thread.joinable()) _thread.join();
  }
  ChildOnThread(const ChildOnThread&) = delete;
  ChildOnThread& operator=(const ChildOnThread&) = delete;

  // Waits for TQProcessLinkRunChild to return and answers its result.
  int join() {
    if (_thread.joinable()) _thread.join();
    return _result;
  }
  std::vector<Plist> messages() {
    std::lock_guard<std::mutex> hold(_mutex);
    return _messages;
  }
  std::vector<int> sendResults() {
    std::lock_guard<std::mutex> hold(_mutex);
    return _sendResults;
  }

 private:
  static int32_t deliver(const Plist& message, void* context) {
    auto* self = static_cast<ChildOnThread*>(context);
    const int sent = self->_echo ? TQProcessLinkSendMessageToParent(message) : kTQProcessLinkSent;
    std::lock_guard<std::mutex> hold(self->_mutex);
    self->_messages.push_back(message);
    if (self->_echo) self->_sendResults.push_back(sent);
    return 0;
  }

  const std::string _readPipe;
  const std::string _writePipe;
  const bool _echo;
  std::mutex _mutex;
  std::vector<Plist> _messages;   // guarded by _mutex
  std::vector<int> _sendResults;  // guarded by _mutex
  int _result = -1;               // written by the thread, read after join
  std::thread _thread;
};

}  // namespace processlink_test
