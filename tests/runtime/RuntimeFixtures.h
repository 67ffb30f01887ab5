// Small fakes shared by the runtime tests: an object that reports where and
// when it was destroyed, and a thread that runs its loop until told to stop.
#pragma once

#include <pthread.h>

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

// While it lives, the system refuses every new thread of this process, as
// it does when it runs out of threads or memory: the default stack of a new
// thread is made larger than the address space. (The tests may run as
// root, for whom a process-count limit does not hold.)
// Only for a test that starts no threads of its own meanwhile.
class ThreadRefusal {
 public:
  ThreadRefusal() {
    _saved = pthread_getattr_default_np(&_before) == 0;
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, size_t{1} << 46);
    pthread_setattr_default_np(&huge);
    pthread_attr_destroy(&huge);
  }
  ~ThreadRefusal() {
    if (!_saved) return;
    pthread_setattr_default_np(&_before);
    pthread_attr_destroy(&_before);
  }
  ThreadRefusal(const ThreadRefusal&) = delete;
  ThreadRefusal& operator=(const ThreadRefusal&) = delete;

 private:
  pthread_attr_t _before{};
  bool _saved = false;
};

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
