// A thread bound to an object and an entry operation, made unstarted and
// started at once or later, at most once.
//
// From start() until its entry operation returns, the thread holds its
// object (a shared_ptr), so an object lives at least as long as its own
// threads run. The thread's run loop exists from construction: tasks may be
// posted to it before start(). The system thread is detached: destroying the
// Thread object neither stops nor waits for it.
// Thread: any thread may call start(), started() and runLoop().
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/runtime/Mutex.h"
#include "platform/runtime/RunLoop.h"

class Thread {
 public:
  // Produces the thread's body at start(): the body holds the object. An
  // empty body (the object is already gone) leaves the thread unstarted.
  using Binder = std::function<std::function<void()>()>;

  // A thread whose entry is `(object->*entry)()`. The Thread keeps only a
  // weak reference until start(); then the running thread holds the object.
  template <class T>
  static std::shared_ptr<Thread> bound(std::weak_ptr<T> object, void (T::*entry)(),
                                       std::string name = {}) {
    return std::make_shared<Thread>(std::move(name), [object = std::move(object), entry]() {
      std::function<void()> body;
      if (auto held = object.lock()) body = [held = std::move(held), entry] { ((*held).*entry)(); };
      return body;
    });
  }
  // A thread that runs `entry`, holding what it captured until it returns.
  static std::shared_ptr<Thread> make(std::function<void()> entry, std::string name = {});

  Thread(std::string name, Binder binder);
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts the thread. Answers false when it was started before, when the
  // bound object is gone, or when the system refuses a new thread; errno
  // then tells why: the system's reason for the refusal (EAGAIN when it has
  // no thread or memory to give), EINVAL for the other two.
  bool start() TQ_EXCLUDES(_startMutex);
  bool started() const { return _started.load(std::memory_order_acquire); }
  const std::shared_ptr<RunLoop>& runLoop() const { return _loop; }
  const std::string& name() const { return _name; }

 private:
  const std::string _name;
  const std::shared_ptr<RunLoop> _loop;
  Mutex _startMutex;
  Binder _binder TQ_GUARDED_BY(_startMutex);  // consumed by the one successful start()
  std::atomic<bool> _started{false};
};
