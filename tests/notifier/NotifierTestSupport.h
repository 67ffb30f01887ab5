// Fixtures of the notifier's tests: the "TQH" log lines with the operation
// and thread that logged them, a delegate that records its calls, and a
// helper thread that acts on the broker once the notifier has reached a
// given point (the main thread is then inside the notifier's wait).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "logging/TQLogging.h"
#include "notifier/TQHostNotifier.h"
#include "notifier/TQHostNotifierDelegate.h"

namespace notifiertest {

struct LogLine {
  int level = 0;
  std::string function;
  std::string message;
  std::thread::id thread;
};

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
    return {_lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, _lines.size())), _lines.end()};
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
    for (const LogLine& l : lines())
      if (l.message == message) return l;
    return {};
  }
  // Waits (without running a loop) until `message` was logged `n` times.
  bool waitFor(const std::string& message, size_t n = 1, double seconds = 10.0) const {
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return _countLocked(message) >= n; });
  }

 private:
  size_t _countLocked(const std::string& message) const {
    return static_cast<size_t>(std::count_if(_lines.begin(), _lines.end(),
                                             [&](const LogLine& l) { return l.message == message; }));
  }

  mutable std::mutex _mutex;
  mutable std::condition_variable _changed;
  std::vector<LogLine> _lines;
};

// A delegate that records every call that reaches it, also when its flags
// say it implements nothing (so that a call it should never get shows).
class RecordingDelegate : public TQHostNotifierDelegate {
 public:
  struct Call {
    const TQHostNotifier* notifier = nullptr;
    std::string name;
    std::thread::id thread;
  };

  explicit RecordingDelegate(bool respondsToReceive = true) : _responds(respondsToReceive) {}
  TQHostNotifierDelegateFlags notifierRespondsTo() const override { return {_responds}; }
  void notifierDidRecieveNotification(const std::shared_ptr<TQHostNotifier>& notifier,
                                      const std::string& name) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _calls.push_back({notifier.get(), name, std::this_thread::get_id()});
    _changed.notify_all();
  }

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _calls;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const Call& c : calls()) out.push_back(c.name);
    return out;
  }
  // Waits (without running a loop) until a call with `name` arrived.
  bool waitForName(const std::string& name, double seconds = 10.0) const {
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
      return std::any_of(_calls.begin(), _calls.end(), [&](const Call& c) { return c.name == name; });
    });
  }

 private:
  const bool _responds;
  mutable std::mutex _mutex;
  mutable std::condition_variable _changed;
  std::vector<Call> _calls;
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

}  // namespace notifiertest
