// Small fakes shared by the runtime tests: an object that reports where and
// when it was destroyed, and a thread that runs its loop until told to stop.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Thread.h"

// Reports its destruction through a future, with the destroying thread's id.
class Tracked {
 public:
  static std::shared_ptr<Tracked> make() { return std::make_shared<Tracked>(); }
  Tracked() : _gone(_promise.get_future().share()) {}
  ~Tracked() { _promise.set_value(std::this_thread::get_id()); }
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;

  // The future of the destroying thread's id, valid after the object is gone.
  std::shared_future<std::thread::id> gone() const { return _gone; }

 private:
  std::promise<std::thread::id> _promise;
  std::shared_future<std::thread::id> _gone;
};

// Waits long enough for anything that is going to happen; only a fault
// makes a test wait this long.
inline bool happens(const std::shared_future<std::thread::id>& f) {
  return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

// A Thread that runs its loop, one task at a time, until stop() is posted.
class LoopThread {
 public:
  explicit LoopThread(const char* name = "loop") {
    auto stopFlag = _stop;
    _thread = Thread::make(
        [stopFlag] {
          while (!stopFlag->load()) RunLoop::current()->runOnce();
        },
        name);
  }
  ~LoopThread() { stop(); }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  bool start() { return _thread->start(); }
  const std::shared_ptr<RunLoop>& loop() const { return _thread->runLoop(); }
  // Posts the stop and waits until the entry has returned.
  void stop() {
    if (!_thread->started() || _stopped) return;
    _stopped = true;
    auto ended = std::make_shared<std::promise<void>>();
    auto done = ended->get_future();
    auto stopFlag = _stop;
    loop()->post([stopFlag, ended] {
      stopFlag->store(true);
      ended->set_value();
    });
    done.wait();
  }

 private:
  std::shared_ptr<std::atomic<bool>> _stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Thread> _thread;
  bool _stopped = false;
};
