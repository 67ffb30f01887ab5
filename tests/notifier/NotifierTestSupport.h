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

#include "support/HostLogCapture.h"
#include "logging/TQLogging.h"
#include "notifier/TQHostNotifier.h"
#include "notifier/TQHostNotifierDelegate.h"

namespace notifiertest {

using hostlogtest::ActWhenLogged;
using hostlogtest::LogCapture;
using hostlogtest::LogLine;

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
  bool waitForName(const std::string& name,
                   double seconds = testsupport::kWaitPatienceSeconds) const {
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
      return std::any_of(_calls.begin(), _calls.end(),
                         [&](const Call& c) { return c.name == name; });
    });
  }

 private:
  const bool _responds;
  mutable std::mutex _mutex;
  mutable std::condition_variable _changed;
  std::vector<Call> _calls;
};

}  // namespace notifiertest
