// A mutex, its scoped lock and a condition variable that clang's thread
// safety analysis (-Wthread-safety) understands.
//
// libstdc++'s std::mutex carries no capability attributes, so a member
// marked GUARDED_BY a std::mutex is never checked. These thin wrappers carry
// them: a read or write of a GUARDED_BY member without its Mutex held, a call
// to a REQUIRES(mu) operation without mu, or an EXCLUDES(mu) operation called
// with mu held fails the clang build. Under g++ the attributes are empty and
// the types are exactly std::mutex and std::condition_variable.
// Owned by the object whose state they guard; any thread may use them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TQ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TQ_THREAD_ANNOTATION(x)
#endif

// On a type: it is a lock. On a scoped holder: it holds one for its scope.
#define CAPABILITY(x) TQ_THREAD_ANNOTATION(capability(x))
#define LOCKABLE CAPABILITY("mutex")
#define SCOPED_LOCKABLE TQ_THREAD_ANNOTATION(scoped_lockable)
// On a member: read and written only with the lock held.
#define GUARDED_BY(x) TQ_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TQ_THREAD_ANNOTATION(pt_guarded_by(x))
// On an operation: it takes, lets go of, needs or must not hold a lock.
#define ACQUIRE(...) TQ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TQ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define REQUIRES(...) TQ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TQ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TRY_ACQUIRE(...) TQ_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TQ_THREAD_ANNOTATION(assert_capability(x))

class CondVar;

class LOCKABLE Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { _mutex.lock(); }
  void unlock() RELEASE() { _mutex.unlock(); }
  // Takes the mutex only if it is free; answers whether it did.
  bool tryLock() TRY_ACQUIRE(true) { return _mutex.try_lock(); }
  // Tells the analysis that the caller holds this mutex (checks nothing).
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex _mutex;
};

// Holds `mutex` from construction to the end of the scope; unlock() and
// lock() let it go and take it again inside the scope.
class SCOPED_LOCKABLE MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : _mutex(mutex) { _mutex.lock(); }
  ~MutexLock() RELEASE() {
    if (_held) _mutex.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    _mutex.unlock();
    _held = false;
  }
  void lock() ACQUIRE() {
    _mutex.lock();
    _held = true;
  }

 private:
  Mutex& _mutex;
  bool _held = true;
};

// A condition variable for waits under a Mutex. Callers wait in a while
// loop on their condition with the mutex held, and every waiter of one
// CondVar passes the same mutex, as with std::condition_variable.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Lets `mutex` go while asleep; holds it again on return.
  void wait(Mutex& mutex) REQUIRES(mutex) {
    std::unique_lock<std::mutex> held(mutex._mutex, std::adopt_lock);
    _condition.wait(held);
    held.release();
  }
  // As wait(), until `deadline` at the latest. Answers false when the
  // deadline passed.
  template <class Clock, class Duration>
  bool waitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mutex) {
    std::unique_lock<std::mutex> held(mutex._mutex, std::adopt_lock);
    const std::cv_status status = _condition.wait_until(held, deadline);
    held.release();
    return status == std::cv_status::no_timeout;
  }
  void signal() { _condition.notify_one(); }
  void signalAll() { _condition.notify_all(); }

 private:
  std::condition_variable _condition;
};
