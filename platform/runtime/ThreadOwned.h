// A value of each thread's own, made on the thread's first use and
// destroyed when the thread ends, as a `thread_local` object would be, but
// without the C library's registration of a thread-local destructor: that
// registration allocates, and when its allocation fails the C library ends
// the whole process on the spot. Here the value is held through a
// thread-specific key, whose slot needs no allocation; a value that cannot
// be made is a std::bad_alloc like any other allocation's, which the
// caller's thread handles or which ends the process with its one line.
// One ThreadOwned per type T, a function's static object (it has nothing to
// destroy, so it costs no exit handler either); get() on any thread, for
// that thread's value.
#pragma once

#include <pthread.h>

#include <memory>
#include <new>

template <class T>
class ThreadOwned {
 public:
  ThreadOwned() {
    if (pthread_key_create(&_key, &ThreadOwned::_destroy) == 0) _keyMade = true;
  }
  ThreadOwned(const ThreadOwned&) = delete;
  ThreadOwned& operator=(const ThreadOwned&) = delete;

  // The calling thread's value, made now if it has none yet.
  T& get() {
    if (tCached) return *tCached;
    auto made = std::make_unique<T>();
    if (!_keyMade || pthread_setspecific(_key, made.get()) != 0) throw std::bad_alloc();
    tCached = made.release();
    return *tCached;
  }

 private:
  // At the thread's end: its value goes, and later uses on the same thread
  // (by the destructors of other such values) make a new one.
  static void _destroy(void* value) {
    tCached = nullptr;
    delete static_cast<T*>(value);
  }

  // A plain pointer needs no destructor, so no registration.
  static inline thread_local T* tCached = nullptr;
  pthread_key_t _key{};
  bool _keyMade = false;
};
