// The annotated mutex and its condition variable: a timed wait that nobody
// signals ends at its deadline and says so, a signalled one ends early and
// says so, a scoped lock let go inside its scope is free for others, and
// tryLock answers whether it took the mutex.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/runtime/Mutex.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Shared {
  Mutex mutex;
  CondVar changed;
  bool ready TQ_GUARDED_BY(mutex) = false;
};

TEST(MutexTest, TimedWaitEndsAtItsDeadlineOrEarlierWhenSignalled) {
  Shared shared;
  {
    MutexLock lock(shared.mutex);
    const auto start = Clock::now();
    EXPECT_FALSE(shared.changed.waitUntil(shared.mutex, start + std::chrono::milliseconds(50)));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
  }
  std::thread signaller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    MutexLock lock(shared.mutex);
    shared.ready = true;
    shared.changed.signalAll();
  });
  {
    MutexLock lock(shared.mutex);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    bool signalled = true;
    while (!shared.ready && signalled) signalled = shared.changed.waitUntil(shared.mutex, deadline);
    EXPECT_TRUE(shared.ready);
    EXPECT_TRUE(signalled);
    EXPECT_LT(Clock::now(), deadline);
  }
  signaller.join();
}

// Whether another thread can take `mutex` at this moment.
bool freeForAnotherThread(Mutex& mutex) {
  bool tookIt = false;
  std::thread([&] {
    if (mutex.tryLock()) {
      tookIt = true;
      mutex.unlock();
    }
  }).join();
  return tookIt;
}

TEST(MutexTest, ScopedLockLetGoInsideItsScopeIsFreeForOthers) {
  Shared shared;
  EXPECT_TRUE(freeForAnotherThread(shared.mutex));
  MutexLock lock(shared.mutex);
  EXPECT_FALSE(freeForAnotherThread(shared.mutex));
  lock.unlock();
  EXPECT_TRUE(freeForAnotherThread(shared.mutex));
  lock.lock();
  EXPECT_FALSE(freeForAnotherThread(shared.mutex));
  shared.ready = true;  // held again: the destructor lets it go
}

}  // namespace
