#include "platform/runtime/Thread.h"

#include <pthread.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/runtime/Process.h"

namespace {

// The system allows names of up to 15 bytes; a longer one is cut.
void nameCallingThread(const std::string& name) {
  if (name.empty()) return;
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace

std::shared_ptr<Thread> Thread::make(std::function<void()> entry, std::string name) {
  // The binder hands out a copy; the Thread drops its own with the binder
  // at start(), so from then on the running thread alone holds the captures.
  return std::make_shared<Thread>(std::move(name), [entry = std::move(entry)] { return entry; });
}

Thread::Thread(std::string name, Binder binder)
    : _name(std::move(name)), _loop(std::make_shared<RunLoop>()), _binder(std::move(binder)) {}

bool Thread::start() {
  MutexLock lock(_startMutex);
  if (_started.load(std::memory_order_relaxed) || !_binder) {
    errno = EINVAL;
    return false;
  }
  std::function<void()> body = _binder();
  if (!body) {
    errno = EINVAL;
    return false;
  }

  // The running thread holds its loop and its body, never this Thread: the
  // Thread may be destroyed while its system thread runs on.
  auto run = [loop = _loop, body = std::move(body), name = _name]() mutable {
    nameCallingThread(name);
    RunLoop::_bindToCurrentThread(loop);
    // An exception that leaves the entry (its memory ran out) ends the
    // process with one fixed line, never with an abort.
    try {
      body();
    } catch (...) {
      exitProcessCannotGoOn();
    }
    body = nullptr;  // the entry has returned: let its object go
    loop->_close();
  };
  // Made detached, not detached after it was made: a process that ends
  // between the two (another thread ends it at once) would leave a thread
  // that was neither joined nor detached.
  using Run = decltype(run);
  auto held = std::make_unique<Run>(std::move(run));
  pthread_attr_t attributes;
  if (const int error = pthread_attr_init(&attributes); error != 0) {
    errno = error;
    return false;
  }
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int error = pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        std::unique_ptr<Run> mine(static_cast<Run*>(argument));
        (*mine)();
        return nullptr;
      },
      held.get());
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    errno = error;  // refused by the system; the binder stays for another try
    return false;
  }
  held.release();  // the thread's own now
  _binder = nullptr;
  _started.store(true, std::memory_order_release);
  return true;
}
