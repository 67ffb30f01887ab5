// The "TQH" log lines of a test, with the operation and thread that logged
// them, shared by the tests of the device link, the notifier and the host:
// a capture that any thread's lines reach and that a test can wait on, and
// a helper thread that acts once a given line has been logged (the main
// thread is then inside a wait of the code under test).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "logging/TQLogging.h"
#include "support/PollUntil.h"

namespace hostlogtest {

struct LogLine {
  int level = 0;
  std::string function;
  std::string message;
  std::thread::id thread;

  bool operator==(const LogLine& o) const { return level == o.level && message == o.message; }
};
inline std::ostream& operator<<(std::ostream& out, const LogLine& l) {
  return out << "{" << l.level << ", \"" << l.message << "\" in " << l.function << "}";
}

// Every "TQH" line logged while it exists, from any thread.
class LogCapture {
 public:
  LogCapture() {
    TQLogSetObserverForTesting([this](const TQLogRecord& record) {
      if (std::string_view(record.category) != kTQLogCategoryHost) return;
      std::lock_guard<std::mutex> lock(_mutex);
      _lines.push_back(
          {record.level, record.function, std::string(record.message), std::this_thread::get_id()});
      _changed.notify_all();
    });
  }
  ~LogCapture() { TQLogSetObserverForTesting({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // How many lines there are now: a mark for lines(from).
  size_t mark() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _lines.size();
  }
  std::vector<LogLine> lines(size_t from = 0) const {
    std::lock_guard<std::mutex> lock(_mutex);
    return {_lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, _lines.size())),
            _lines.end()};
  }
  // The lines so far, which the capture then forgets.
  std::vector<LogLine> take() {
    std::lock_guard<std::mutex> lock(_mutex);
    return std::exchange(_lines, {});
  }
  // The lines so far as (level, message) pairs, which the capture then
  // forgets.
  std::vector<std::pair<int, std::string>> takeLevelsAndMessages() {
    std::vector<std::pair<int, std::string>> out;
    for (const LogLine& l : take()) out.emplace_back(l.level, l.message);
    return out;
  }
  // The lines from `from` on as (level, message) pairs.
  std::vector<std::pair<int, std::string>> levelsAndMessages(size_t from = 0) const {
    std::vector<std::pair<int, std::string>> out;
    for (const LogLine& l : lines(from)) out.emplace_back(l.level, l.message);
    return out;
  }
  std::vector<std::string> messages(size_t from = 0) const {
    std::vector<std::string> out;
    for (const LogLine& l : lines(from)) out.push_back(l.message);
    return out;
  }
  size_t count(const std::string& message) const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _countLocked(message);
  }
  // The first line with `message`, or an empty line (level 0).
  LogLine find(const std::string& message) const {
    std::lock_guard<std::mutex> lock(_mutex);
    for (const auto& l : _lines)
      if (l.message == message) return l;
    return {};
  }
  // Waits (without running a loop) until `message` was logged `n` times.
  bool waitFor(const std::string& message, size_t n = 1,
               double seconds = testsupport::kWaitPatienceSeconds) const {
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return _countLocked(message) >= n; });
  }

 private:
  size_t _countLocked(const std::string& message) const {
    return static_cast<size_t>(std::count_if(
        _lines.begin(), _lines.end(), [&](const LogLine& l) { return l.message == message; }));
  }

  mutable std::mutex _mutex;
  mutable std::condition_variable _changed;
  std::vector<LogLine> _lines;
};

// Runs `action` on a thread of its own once `log` holds `message` `n` times
// (or patience ends: the action runs all the same, so that a main thread
// blocked in a wait is let go and the test fails instead of hanging).
class ActWhenLogged {
 public:
  ActWhenLogged(const LogCapture& log, std::string message, size_t n, std::function<void()> action)
      : _thread([&log, message = std::move(message), n, action = std::move(action)] {
          EXPECT_TRUE(log.waitFor(message, n)) << "never logged " << n << " times: " << message;
          action();
        }) {}
  ~ActWhenLogged() { join(); }
  ActWhenLogged(const ActWhenLogged&) = delete;
  ActWhenLogged& operator=(const ActWhenLogged&) = delete;
  void join() {
    if (_thread.joinable()) _thread.join();
  }

 private:
  std::thread _thread;
};

}  // namespace hostlogtest
