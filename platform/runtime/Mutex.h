// A mutex, its scoped lock and a condition variable that clang's thread
// safety analysis (-Wthread-safety) understands.
//
// libstdc++'s std::mutex carries no capability attributes, so a member
// marked TQ_GUARDED_BY a std::mutex is never checked. These thin wrappers
// carry them: a read or write of a TQ_GUARDED_BY member without its Mutex
// held, a call to a TQ_REQUIRES(mu) operation without mu, or a
// TQ_EXCLUDES(mu) operation called with mu held fails the clang build.
// Under g++ the attributes are empty and the types are exactly std::mutex
// and std::condition_variable.
// Owned by the object whose state they guard; any thread may use them.
//
// The header is installed for parents to build on, so its macros carry the
// TQ_ prefix and each is defined only when the includer has not defined it:
// a parent built with -DRELEASE, or with annotation macros of its own,
// compiles unchanged.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#ifndef TQ_THREAD_ANNOTATION
#if defined(__clang__)
#define TQ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TQ_THREAD_ANNOTATION(x)
#endif
#endif

// On a type: it is a lock. On a scoped holder: it holds one for its scope.
#ifndef TQ_CAPABILITY
#define TQ_CAPABILITY(x) TQ_THREAD_ANNOTATION(capability(x))
#endif
#ifndef TQ_LOCKABLE
#define TQ_LOCKABLE TQ_CAPABILITY("mutex")
#endif
#ifndef TQ_SCOPED_LOCKABLE
#define TQ_SCOPED_LOCKABLE TQ_THREAD_ANNOTATION(scoped_lockable)
#endif
// On a member: read and written only with the lock held.
#ifndef TQ_GUARDED_BY
#define TQ_GUARDED_BY(x) TQ_THREAD_ANNOTATION(guarded_by(x))
#endif
#ifndef TQ_PT_GUARDED_BY
#define TQ_PT_GUARDED_BY(x) TQ_THREAD_ANNOTATION(pt_guarded_by(x))
#endif
// On an operation: it takes, lets go of, needs or must not hold a lock.
#ifndef TQ_ACQUIRE
#define TQ_ACQUIRE(...) TQ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif
#ifndef TQ_RELEASE
#define TQ_RELEASE(...) TQ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif
#ifndef TQ_REQUIRES
#define TQ_REQUIRES(...) TQ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif
#ifndef TQ_EXCLUDES
#define TQ_EXCLUDES(...) TQ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif
#ifndef TQ_TRY_ACQUIRE
#define TQ_TRY_ACQUIRE(...) TQ_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#endif
#ifndef TQ_ASSERT_CAPABILITY
#define TQ_ASSERT_CAPABILITY(x) TQ_THREAD_ANNOTATION(assert_capability(x))
#endif

class CondVar;

class TQ_LOCKABLE Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() TQ_ACQUIRE() { _mutex.lock(); }
  void unlock() TQ_RELEASE() { _mutex.unlock(); }
  // Takes the mutex only if it is free; answers whether it did.
  bool tryLock() TQ_TRY_ACQUIRE(true) { return _mutex.try_lock(); }
  // Tells the analysis that the caller holds this mutex (checks nothing).
  void assertHeld() const TQ_ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex _mutex;
};

// Holds `mutex` from construction to the end of the scope; unlock() and
// lock() let it go and take it again inside the scope.
class TQ_SCOPED_LOCKABLE MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) TQ_ACQUIRE(mutex) : _mutex(mutex) { _mutex.lock(); }
  ~MutexLock() TQ_RELEASE() {
    if (_held) _mutex.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() TQ_RELEASE() {
    _mutex.unlock();
    _held = false;
  }
  void lock() TQ_ACQUIRE() {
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
  void wait(Mutex& mutex) TQ_REQUIRES(mutex) {
    std::unique_lock<std::mutex> held(mutex._mutex, std::adopt_lock);
    _condition.wait(held);
    held.release();
  }
  // As wait(), until `deadline` at the latest. Answers false when the
  // deadline passed.
  template <class Clock, class Duration>
  bool waitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline)
      TQ_REQUIRES(mutex) {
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
