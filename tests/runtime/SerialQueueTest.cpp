// Serial queues: one task at a time in the order dispatched, on a worker of
// their own that starts with the first task; drain; and what destroying a
// queue does to tasks still queued.
#include "platform/runtime/SerialQueue.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "runtime/RuntimeFixtures.h"

namespace {

TEST(SerialQueueTest, RunsTasksInOrderOneAtATimeOnItsOwnWorker) {
  SerialQueue queue("order");
  EXPECT_EQ(queue.label(), "order");
  constexpr int kProducers = 3;
  constexpr int kEach = 3000;
  // These containers have no lock of their own: tasks that never overlap are what makes the
  // unguarded writes sound, and the test thread reads them after drain() has returned.
  std::vector<std::vector<int>> seen(kProducers);  // written by the worker alone
  std::set<std::thread::id> workers;               // likewise
  std::atomic<int> inFlight{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        queue.dispatch([&, p, i] {
          // fetch_add gives the count before this task joined, so anything but 0 means another
          // task was still between its own fetch_add and fetch_sub.
          if (inFlight.fetch_add(1) != 0) overlapped = true;
          seen[static_cast<size_t>(p)].push_back(i);
          workers.insert(std::this_thread::get_id());
          inFlight.fetch_sub(1);
        });
      }
    });
  }
  for (auto& t : producers) t.join();
  // With the producers joined, all 9000 dispatches come before this drain, so nothing is still
  // writing to the locals when the checks below read them.
  queue.drain();
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(workers.size(), 1u);
  EXPECT_NE(*workers.begin(), std::this_thread::get_id());
  for (int p = 0; p < kProducers; ++p) {
    const auto& got = seen[static_cast<size_t>(p)];
    ASSERT_EQ(got.size(), static_cast<size_t>(kEach));
    // Order is checked within each producer; how the three interleave is left open.
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], i);
  }
}

TEST(SerialQueueTest, DrainWaitsForEveryTaskDispatchedBeforeIt) {
  SerialQueue queue("drain");
  queue.drain();  // nothing dispatched: returns at once
  std::promise<void> go;
  auto goFuture = go.get_future().share();
  std::atomic<int> done{0};
  // Blocks the worker until go is set, which keeps the ten tasks behind it queued.
  queue.dispatch([goFuture, &done] {
    goFuture.wait();
    ++done;
  });
  for (int i = 0; i < 10; ++i) queue.dispatch([&done] { ++done; });
  std::atomic<bool> drained{false};
  std::thread waiter([&] {
    queue.drain();
    drained = true;
  });
  // Gives a drain that fails to wait the time to return. A waiter that starts late can hide such a
  // fault but cannot fail a correct queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(drained) << "drain returned while the first task was still blocked";
  go.set_value();
  waiter.join();
  EXPECT_EQ(done.load(), 11);
}

// The bounded drain of a process's end: a queue held up by its worker's task
// costs the caller the patience and no more, and says it is not done; once
// the worker goes on, the same drain answers that every task has run.
TEST(SerialQueueTest, DrainForWaitsNoLongerThanItsPatience) {
  SerialQueue queue("bounded");
  EXPECT_TRUE(queue.drainFor(std::chrono::milliseconds(0)));  // nothing dispatched
  std::promise<void> go;
  auto goFuture = go.get_future().share();
  std::atomic<int> done{0};
  queue.dispatch([goFuture, &done] {
    goFuture.wait();
    ++done;
  });
  queue.dispatch([&done] { ++done; });
  EXPECT_FALSE(queue.drainFor(std::chrono::milliseconds(20)));
  EXPECT_EQ(done.load(), 0);
  go.set_value();
  EXPECT_TRUE(queue.drainFor(std::chrono::seconds(20)));
  EXPECT_EQ(done.load(), 2);
}

TEST(SerialQueueTest, DestroyingTheQueueDropsQueuedTasksAndReleasesTheirCaptures) {
  std::promise<void> go;
  std::promise<void> started;
  std::atomic<bool> laterRan{false};
  auto captured = Tracked::make();
  auto gone = captured->gone();
  {
    SerialQueue queue("dropped");
    queue.dispatch([goFuture = go.get_future().share(), &started] {
      started.set_value();
      goFuture.wait();
    });
    // Makes sure the first task is running, not queued, when the queue is destroyed.
    started.get_future().wait();
    queue.dispatch([captured, &laterRan] { laterRan = true; });
    // Leaves the queued task as the sole owner, so gone becomes ready just when that task is
    // destroyed.
    captured.reset();
  }
  // Getting here shows that the destructor did not wait for the running task, which is still
  // blocked on go.
  EXPECT_NE(gone.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  go.set_value();  // the running task finishes; the worker then ends
  ASSERT_TRUE(happens(gone));
  // The task's closure is destroyed by now, so the flag can no longer change.
  EXPECT_FALSE(laterRan);
}

TEST(SerialQueueDeathTest, DrainFromItsOwnWorkerAborts) {
  // In this style the child process runs the test binary afresh instead of going on from a bare
  // fork, which suits a statement that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The outer drain keeps the queue alive until the worker has reached the inner one; without it
  // the task could be dropped unrun.
  EXPECT_DEATH(
      {
        SerialQueue queue("self");
        queue.dispatch([&queue] { queue.drain(); });
        queue.drain();
      },
      "SerialQueue self: drain\\(\\) called on its own worker");
}

}  // namespace
