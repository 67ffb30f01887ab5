// The run loop: waking from another thread, time limits, one task a run,
// runs nested inside a task, order across producers, delayed posts, when
// captures and deferred releases go, the main thread's loop, and that
// waiting is free.
#include "platform/runtime/RunLoop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "runtime/RuntimeFixtures.h"
#include "support/PollUntil.h"

namespace {

using Clock = std::chrono::steady_clock;
using Result = RunLoop::RunResult;

// Runs `body` on a new system thread, whose loop is new and empty.
void onFreshThread(const std::function<void()>& body) { std::thread(body).join(); }

// Measured on the steady clock, so a change of the system time cannot upset the bounds.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double threadCpuSeconds() {
  // RUSAGE_THREAD counts the calling thread alone, so the work of a poster thread stays out of the
  // figure. User and system time are added: 1 s and 250000 µs make 1.25.
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The parameter is the limit given to `runOnce`, in seconds.
class WakeTest : public ::testing::TestWithParam<double> {};

TEST_P(WakeTest, PostFromAnotherThreadWakesABlockedRunOnce) {
  const double limit = GetParam();
  onFreshThread([limit] {
    const std::shared_ptr<RunLoop> loop = RunLoop::current();
    std::atomic<bool> ran{false};
    std::thread poster([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the loop block first
      loop->post([&] { ran = true; });
    });
    // The bound of 5 s below lies under the shortest limit in the list, 30 s, so a run that merely
    // waited out its limit cannot pass.
    const auto start = Clock::now();
    EXPECT_EQ(loop->runOnce(limit), Result::Handled);
    // Woken by the post, not by the end of a time limit.
    EXPECT_LT(secondsSince(start), 5.0);
    EXPECT_TRUE(ran);
    poster.join();
  });
}

// Unbounded in every spelling, and a long bound: the largest finite double
// is what the device search passes, and it must not overflow the deadline.
INSTANTIATE_TEST_SUITE_P(Limits, WakeTest,
                         ::testing::Values(RunLoop::kForever, DBL_MAX, std::nan(""), 1e12, 30.0));

TEST(RunLoopTest, WakeEndsABlockedRunOnceWithoutATask) {
  onFreshThread([] {
    const std::shared_ptr<RunLoop> loop = RunLoop::current();
    std::thread waker([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the loop block first
      loop->wake();
    });
    const auto start = Clock::now();
    // Without a limit, a lost wake would leave this call blocked for good; Woken sets it apart
    // from a task that ran and from a limit that passed.
    EXPECT_EQ(loop->runOnce(), Result::Woken);
    EXPECT_LT(secondsSince(start), 5.0);
    waker.join();
    EXPECT_EQ(loop->pendingCount(), 0u);  // nothing was posted for the wake
    // One wake answers one wait.
    EXPECT_EQ(loop->runOnce(0.05), Result::TimedOut);
  });
}

TEST(RunLoopTest, WakeBeforeTheWaitIsKeptAndWaitingTasksGoFirst) {
  onFreshThread([] {
    const std::shared_ptr<RunLoop> loop = RunLoop::current();
    // A wake that comes before the loop waits is not lost: the next wait
    // answers it at once, even an unbounded one.
    loop->wake();
    EXPECT_EQ(loop->runOnce(), Result::Woken);
    // A task already waiting runs before the wake is answered.
    int ran = 0;
    loop->post([&] { ++ran; });
    loop->wake();
    EXPECT_EQ(loop->runOnce(), Result::Handled);
    EXPECT_EQ(ran, 1);
    // The wake was not used up by the task that ran before it. It is answered once here, and the
    // next call finds nothing.
    EXPECT_EQ(loop->runOnce(), Result::Woken);
    EXPECT_EQ(loop->runOnce(0), Result::TimedOut);
  });
}

TEST(RunLoopTest, RunOnceWithoutATaskTimesOutAfterItsLimit) {
  onFreshThread([] {
    const auto& loop = RunLoop::current();
    // `atLeast` lies a little under the limit to allow for small timing differences: 0.045 for
    // 0.05 and 0.19 for 0.2. A negative limit counts as zero and must not be taken for an
    // unbounded wait.
    struct Case {
      double limit;
      double atLeast;
    } cases[] = {{0.0, 0.0}, {-1.0, 0.0}, {0.05, 0.045}, {0.2, 0.19}};
    for (const Case& c : cases) {
      const auto start = Clock::now();
      EXPECT_EQ(loop->runOnce(c.limit), Result::TimedOut) << c.limit;
      EXPECT_GE(secondsSince(start), c.atLeast) << c.limit;
      if (c.limit <= 0) {
        EXPECT_LT(secondsSince(start), 0.5) << "a limit of " << c.limit << " waited";
      }
    }
  });
}

TEST(RunLoopTest, RunOnceRunsExactlyOneTaskEvenWithoutWaiting) {
  onFreshThread([] {
    const auto& loop = RunLoop::current();
    std::vector<int> ran;
    for (int i = 0; i < 3; ++i) loop->post([&ran, i] { ran.push_back(i); });
    EXPECT_EQ(loop->pendingCount(), 3u);
    EXPECT_EQ(loop->runOnce(0), Result::Handled);
    EXPECT_EQ(ran, std::vector<int>{0});
    EXPECT_EQ(loop->pendingCount(), 2u);
    // One waiting task is taken whatever the limit is: zero above, none here, a short one below.
    // An unbounded run does not go on to the next task either.
    EXPECT_EQ(loop->runOnce(), Result::Handled);
    EXPECT_EQ(loop->runOnce(0.01), Result::Handled);
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(loop->runOnce(0), Result::TimedOut);
  });
}

TEST(RunLoopTest, EmptyTaskIsIgnored) {
  onFreshThread([] {
    const auto& loop = RunLoop::current();
    // The empty task is dropped at the post. If it were queued, the run below would answer
    // Handled, or fail on calling it.
    loop->post(RunLoop::Task());
    EXPECT_EQ(loop->pendingCount(), 0u);
    EXPECT_EQ(loop->runOnce(0), Result::TimedOut);
  });
}

TEST(RunLoopTest, NestedRunOnceTakesTheNextTaskInOrder) {
  onFreshThread([] {
    const auto& loop = RunLoop::current();
    std::vector<std::string> trace;
    loop->post([&] {
      trace.push_back("A begins");
      EXPECT_EQ(loop->runOnce(0), Result::Handled);  // runs B
      EXPECT_EQ(loop->runOnce(), Result::Handled);   // runs C, which nests too
      trace.push_back("A ends");
    });
    loop->post([&] { trace.push_back("B"); });
    loop->post([&] {
      trace.push_back("C begins");
      // Posted from inside a task: queued behind D.
      loop->post([&] { trace.push_back("E"); });
      EXPECT_EQ(loop->runOnce(), Result::Handled);  // runs D
      trace.push_back("C ends");
    });
    loop->post([&] { trace.push_back("D"); });
    EXPECT_EQ(loop->runOnce(), Result::Handled);
    EXPECT_EQ(loop->runOnce(0), Result::Handled);
    EXPECT_EQ(loop->runOnce(0), Result::TimedOut);
    EXPECT_THAT(trace,
                ::testing::ElementsAre("A begins", "B", "C begins", "D", "C ends", "A ends", "E"));
  });
}

// ---- Delayed posts ----

TEST(RunLoopTest, DelayedTaskRunsOnceDueAndNotBefore) {
  onFreshThread([] {
    const auto& loop = RunLoop::current();
    bool ran = false;
    // Taken before the post, so the task's due time cannot be earlier than start plus 0.15 s and
    // the lower bound below is exact.
    const auto start = Clock::now();
    loop->postAfter(0.15, [&] { ran = true; });
    // A task that is not yet due is counted apart from those ready to run.
    EXPECT_EQ(loop->delayedCount(), 1u);
    EXPECT_EQ(loop->pendingCount(), 0u);
    // A limit shorter than the delay ends without the task.
    EXPECT_EQ(loop->runOnce(0.05), Result::TimedOut);
    EXPECT_EQ(loop->runOnce(0), Result::TimedOut);
    EXPECT_FALSE(ran);
    // An unbounded run wakes for it on its own: no post is needed.
    EXPECT_EQ(loop->runOnce(), Result::Handled);
    EXPECT_TRUE(ran);
    EXPECT_GE(secondsSince(start), 0.15);
    EXPECT_LT(secondsSince(start), 5.0);
    EXPECT_EQ(loop->delayedCount(), 0u);
  });
}

TEST(RunLoopTest, DelayedTasksJoinThePostedOnesInTheOrderTheyFallDue) {
  onFreshThread([] {
    const auto& loop = RunLoop::current();
    std::vector<std::string> ran;
    const auto note = [&ran](const char* name) { return [&ran, name] { ran.push_back(name); }; };
    loop->postAfter(0.10, note("late"));
    loop->postAfter(0.05, note("early"));
    loop->postAfter(0.05, note("early, posted second"));
    loop->postAfter(0, note("no delay"));  // a plain post
    loop->postAfter(-1, note("negative delay"));
    loop->postAfter(RunLoop::kForever, note("never"));
    loop->postAfter(std::nan(""), note("never either"));
    loop->post(note("posted"));
    EXPECT_EQ(loop->delayedCount(), 3u);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));  // all three are due now
    loop->post(note("posted once they were due"));
    while (loop->runOnce(0) == Result::Handled) {
    }
    EXPECT_THAT(
        ran, ::testing::ElementsAre("no delay", "negative delay", "posted", "early",
                                    "early, posted second", "late", "posted once they were due"));
    EXPECT_EQ(loop->delayedCount(), 0u);
  });
}

TEST(RunLoopTest, PostWakesALoopWaitingForAFarDelayedTaskAndANearerOneShortensTheWait) {
  LoopThread looper;
  ASSERT_TRUE(looper.start());
  const auto& loop = looper.loop();
  std::promise<double> posted, nearer;
  const auto start = Clock::now();
  loop->postAfter(60, [] {});  // the loop now sleeps towards this one
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  loop->post([&] { posted.set_value(secondsSince(start)); });
  // The sleeping loop has to be given the new, nearer time. If it kept to the 60 s one, this task
  // would miss the 10 s wait below.
  loop->postAfter(0.1, [&] { nearer.set_value(secondsSince(start)); });
  // The tasks may already have run; a promise keeps its value until the future is asked for.
  auto postedAt = posted.get_future();
  auto nearerAt = nearer.get_future();
  ASSERT_EQ(postedAt.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(nearerAt.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_LT(postedAt.get(), 5.0);
  const double ranAt = nearerAt.get();
  EXPECT_GE(ranAt, 0.1);
  EXPECT_LT(ranAt, 5.0);
  EXPECT_EQ(loop->delayedCount(), 1u) << "the far one is still waiting";
}

TEST(RunLoopTest, DelayedTasksAreReleasedWithTheLoopOfAnEndedThreadAndRefusedAfter) {
  auto early = Tracked::make();
  std::shared_ptr<RunLoop> loop;
  // The loop is still held here when its thread ends, so what releases the capture is the end of
  // the thread and not the destruction of the loop.
  onFreshThread([&] {
    loop = RunLoop::current();
    loop->postAfter(60, [early] {});
  });
  auto gone = early->gone();
  // Drops the test's own reference; had the loop kept the task, its capture would now be the last
  // one and the object would live on.
  early.reset();
  EXPECT_TRUE(happens(gone)) << "the delayed task's capture went as the thread ended";
  auto late = Tracked::make();
  auto lateGone = late->gone();
  loop->postAfter(60, [late] {});
  // The refused task has let go of its copy, which makes this the last reference.
  late.reset();
  EXPECT_TRUE(happens(lateGone));
  // The refused task was not left among the delayed ones, where nothing would ever run it.
  EXPECT_EQ(loop->delayedCount(), 0u);
}

TEST(RunLoopTest, TasksFromSeveralProducersRunOneAtATimeInEachProducersOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 5000;
  LoopThread consumer;
  // Needs no lock: the tasks write it on the loop's thread, and the test reads it only after
  // `stop`.
  std::vector<std::vector<int>> seen(kProducers);  // written by the consumer alone
  std::atomic<int> inFlight{0};
  std::atomic<bool> overlapped{false};
  ASSERT_TRUE(consumer.start());
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        consumer.loop()->post([&, p, i] {
          // `fetch_add` gives the count before the addition, so anything but 0 means that another
          // task was still running.
          if (inFlight.fetch_add(1) != 0) overlapped = true;
          seen[static_cast<size_t>(p)].push_back(i);
          inFlight.fetch_sub(1);
        });
      }
    });
  }
  // Joined first, so that all 20000 posts come before the stop that is queued next.
  for (auto& t : producers) t.join();
  consumer.stop();  // runs after every task posted before it
  EXPECT_FALSE(overlapped);
  for (int p = 0; p < kProducers; ++p) {
    const auto& got = seen[static_cast<size_t>(p)];
    ASSERT_EQ(got.size(), static_cast<size_t>(kEach)) << "producer " << p;
    // Producer p's numbers must read 0, 1, 2 and so on. How the producers mix with each other is
    // left open.
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], i) << "producer " << p;
  }
}

TEST(RunLoopTest, CapturesAreReleasedOnTheLoopThreadRightAfterTheTaskRan) {
  LoopThread worker;
  std::weak_ptr<Tracked> watch;
  std::shared_future<std::thread::id> gone;
  std::promise<std::thread::id> loopThread;
  std::promise<bool> goneBeforeNextTask;
  {
    auto tracked = Tracked::make();
    watch = tracked;
    gone = tracked->gone();
    worker.loop()->post(
        [tracked, &loopThread] { loopThread.set_value(std::this_thread::get_id()); });
  }
  // Posted before start; the queued task alone keeps the object.
  EXPECT_FALSE(watch.expired());
  worker.loop()->post([&] { goneBeforeNextTask.set_value(watch.expired()); });
  ASSERT_TRUE(worker.start());
  ASSERT_TRUE(happens(gone));
  EXPECT_EQ(gone.get(), loopThread.get_future().get());
  EXPECT_TRUE(goneBeforeNextTask.get_future().get());
}

TEST(RunLoopTest, DestroyingALoopReleasesItsQueuedTasks) {
  // A loop made this way belongs to no thread yet. It takes posts but cannot be run, so its tasks
  // can only be released unrun.
  auto loop = std::make_shared<RunLoop>();
  auto first = Tracked::make();
  auto second = Tracked::make();
  std::weak_ptr<Tracked> w1 = first, w2 = second;
  bool ran = false;
  loop->post([first, &ran] { ran = true; });
  loop->post([second, &ran] { ran = true; });
  first.reset();
  second.reset();
  EXPECT_FALSE(w1.expired());
  EXPECT_FALSE(w2.expired());
  // The last reference to the loop; the queued tasks held the two objects, which must go with it.
  loop.reset();
  EXPECT_TRUE(w1.expired());
  EXPECT_TRUE(w2.expired());
  EXPECT_FALSE(ran);
}

TEST(RunLoopTest, DeferredReleaseWaitsForTheRunningTaskToReturn) {
  onFreshThread([] {
    const auto& loop = RunLoop::current();
    std::weak_ptr<Tracked> watch;
    bool aliveAfterDefer = false;
    loop->post([&] {
      auto object = Tracked::make();
      watch = object;
      RunLoop::deferRelease(std::move(object));
      // `object` has been moved from, so only the deferred release keeps the target alive here. It
      // goes when the task has returned, before `runOnce` does.
      aliveAfterDefer = !watch.expired();
    });
    EXPECT_EQ(loop->runOnce(0), Result::Handled);
    EXPECT_TRUE(aliveAfterDefer);
    EXPECT_TRUE(watch.expired());
  });
}

TEST(RunLoopTest, DeferredReleaseInANestedRunBelongsToTheTaskThatDeferredIt) {
  onFreshThread([] {
    const auto& loop = RunLoop::current();
    std::weak_ptr<Tracked> outer, inner;
    bool innerGoneAfterNestedRun = false;
    bool outerKeptThroughNestedRun = false;
    loop->post([&] {
      auto o = Tracked::make();
      outer = o;
      RunLoop::deferRelease(std::move(o));
      // Runs the second task inside the first. Its end must release `inner` but leave `outer`,
      // which was deferred by the task still running.
      EXPECT_EQ(loop->runOnce(0), Result::Handled);
      innerGoneAfterNestedRun = inner.expired();
      outerKeptThroughNestedRun = !outer.expired();
    });
    loop->post([&] {
      auto i = Tracked::make();
      inner = i;
      RunLoop::deferRelease(std::move(i));
    });
    EXPECT_EQ(loop->runOnce(0), Result::Handled);
    EXPECT_TRUE(innerGoneAfterNestedRun);
    EXPECT_TRUE(outerKeptThroughNestedRun);
    EXPECT_TRUE(outer.expired());
  });
}

TEST(RunLoopTest, DeferredReleaseWithNoTaskRunningWaitsForTheNextTask) {
  onFreshThread([] {
    const auto& loop = RunLoop::current();
    std::weak_ptr<Tracked> watch;
    {
      auto object = Tracked::make();
      watch = object;
      RunLoop::deferRelease(std::move(object));
    }
    // A run that handles no task is no end of a task, so the object stays.
    EXPECT_EQ(loop->runOnce(0), Result::TimedOut);
    EXPECT_FALSE(watch.expired()) << "released without a task having run";
    bool aliveDuringNextTask = false;
    // The release belongs to the end of this task, so the object is still alive while the body
    // runs.
    loop->post([&] { aliveDuringNextTask = !watch.expired(); });
    EXPECT_EQ(loop->runOnce(0), Result::Handled);
    EXPECT_TRUE(aliveDuringNextTask);
    EXPECT_TRUE(watch.expired());
  });
}

// Work left for a task's end runs right after that task, before the next
// one; in a nested run it belongs to the inner task; outside any task
// nothing is kept; work left by an end runs at the same end.
TEST(RunLoopTest, WorkLeftForTheEndOfATaskRunsRightAfterItInOrder) {
  onFreshThread([] {
    const auto& loop = RunLoop::current();
    std::vector<std::string> trace;
    EXPECT_EQ(RunLoop::taskDepth(), 0);
    EXPECT_FALSE(RunLoop::atEndOfTask([&] { trace.push_back("outside"); }));
    loop->post([&] {
      EXPECT_EQ(RunLoop::taskDepth(), 1);
      EXPECT_TRUE(RunLoop::atEndOfTask([&] {
        trace.push_back("outer end 1");
        EXPECT_TRUE(RunLoop::atEndOfTask([&] { trace.push_back("left by an end"); }));
      }));
      EXPECT_TRUE(RunLoop::atEndOfTask([&] { trace.push_back("outer end 2"); }));
      EXPECT_EQ(loop->runOnce(0), Result::Handled);  // the inner task
      trace.push_back("outer body done");
    });
    loop->post([&] {
      EXPECT_EQ(RunLoop::taskDepth(), 2);
      EXPECT_TRUE(RunLoop::atEndOfTask([&] { trace.push_back("inner end"); }));
      trace.push_back("inner body done");
    });
    loop->post([&] { trace.push_back("next task"); });
    EXPECT_EQ(loop->runOnce(0), Result::Handled);
    EXPECT_EQ(loop->runOnce(0), Result::Handled);
    EXPECT_EQ(trace, (std::vector<std::string>{"inner body done", "inner end", "outer body done",
                                               "outer end 1", "outer end 2", "left by an end",
                                               "next task"}));
  });
}

// Work that must not wait for a task that waits: it runs when the task
// runs its loop again (before the inner run takes a task), else at the
// task's end; in the inner task it is that task's; outside any task
// nothing is kept.
TEST(RunLoopTest, WorkHandedOnBeforeAnInnerRunOrAtTheEndOfTheTask) {
  onFreshThread([] {
    const auto& loop = RunLoop::current();
    std::vector<std::string> trace;
    EXPECT_FALSE(RunLoop::atEndOfTaskOrInnerRun([&] { trace.push_back("outside"); }));
    loop->post([&] {
      EXPECT_TRUE(RunLoop::atEndOfTaskOrInnerRun([&] {
        trace.push_back("outer hand-on");
        EXPECT_TRUE(RunLoop::atEndOfTaskOrInnerRun([&] { trace.push_back("left by a hand-on"); }));
      }));
      EXPECT_TRUE(RunLoop::atEndOfTask([&] { trace.push_back("outer end"); }));
      EXPECT_EQ(loop->runOnce(0), Result::Handled);  // the inner task
      EXPECT_TRUE(RunLoop::atEndOfTaskOrInnerRun([&] { trace.push_back("outer hand-on 2"); }));
      trace.push_back("outer body done");
    });
    loop->post([&] {
      trace.push_back("inner body");
      EXPECT_TRUE(RunLoop::atEndOfTaskOrInnerRun([&] { trace.push_back("inner hand-on"); }));
    });
    loop->post([&] { trace.push_back("next task"); });
    EXPECT_EQ(loop->runOnce(0), Result::Handled);
    EXPECT_EQ(loop->runOnce(0), Result::Handled);
    EXPECT_EQ(trace, (std::vector<std::string>{"outer hand-on", "left by a hand-on", "inner body",
                                               "inner hand-on", "outer body done",
                                               "outer hand-on 2", "outer end", "next task"}));
  });
}

// A task handed to a loop whose thread sleeps with nothing queued runs on
// the handing thread, as the loop's next task: that thread stands in for the
// loop's (its checks pass, the task's end work runs there), and the loop's
// thread, woken meanwhile by a post, runs nothing until the task returns.
// A loop that is busy, or that has a task queued, gets the task posted.
TEST(RunLoopTest, ATaskHandedToASleepingLoopRunsOnTheHandingThreadAsItsNextTask) {
  LoopThread worker("lender");
  ASSERT_TRUE(worker.start());
  const std::shared_ptr<RunLoop> loop = worker.loop();
  const std::thread::id here = std::this_thread::get_id();

  // The loop's thread goes to sleep at some point after its start.
  std::atomic<int> ranThere{0};
  ASSERT_TRUE(testsupport::sleepUntil(
      [&] {
        return loop->runHereOrPost([&] {
          if (std::this_thread::get_id() != here) ++ranThere;
        });
      },
      testsupport::kWaitPatienceSeconds, std::chrono::milliseconds(1)));

  std::atomic<bool> lent{false};
  std::atomic<bool> postedRanDuringTheTask{false};
  std::atomic<bool> postedRan{false};
  std::vector<std::string> trace;
  bool handed = false;
  // A loop's thread that sleeps again by the time of the call takes it here.
  ASSERT_TRUE(testsupport::sleepUntil(
      [&] {
        handed = loop->runHereOrPost([&] {
          if (std::this_thread::get_id() != here) return;  // posted: the loop was not asleep
          lent = true;
          trace.push_back("task here");
          EXPECT_TRUE(loop->isLoopThread());
          EXPECT_EQ(RunLoop::taskDepth(), 1);
          EXPECT_TRUE(RunLoop::atEndOfTask([&] { trace.push_back("end here"); }));
          // Woken by this post, the loop's thread must still wait.
          loop->post([&] {
            if (lent) postedRanDuringTheTask = true;
            postedRan = true;
          });
          const auto until = Clock::now() + std::chrono::milliseconds(100);
          while (Clock::now() < until && !postedRan) std::this_thread::yield();
          lent = false;
        });
        return handed;
      },
      testsupport::kWaitPatienceSeconds, std::chrono::milliseconds(1)));
  ASSERT_TRUE(handed);
  EXPECT_EQ(trace, (std::vector<std::string>{"task here", "end here"}));
  EXPECT_FALSE(loop->isLoopThread()) << "the stand-in ends with the task";
  ASSERT_TRUE(testsupport::sleepUntil([&] { return postedRan.load(); },
                                      testsupport::kWaitPatienceSeconds,
                                      std::chrono::milliseconds(1)));
  EXPECT_FALSE(postedRanDuringTheTask);

  // Busy with a task: the next one is posted behind it, and runs there.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> busy{false};
  loop->post([&busy, released] {
    busy = true;
    released.wait();
  });
  ASSERT_TRUE(testsupport::sleepUntil([&] { return busy.load(); },
                                      testsupport::kWaitPatienceSeconds,
                                      std::chrono::milliseconds(1)));
  std::atomic<bool> behind{false};
  std::thread::id behindOn;
  EXPECT_FALSE(loop->runHereOrPost([&] {
    behindOn = std::this_thread::get_id();
    behind = true;
  }));
  EXPECT_FALSE(behind);
  release.set_value();
  ASSERT_TRUE(testsupport::sleepUntil([&] { return behind.load(); },
                                      testsupport::kWaitPatienceSeconds,
                                      std::chrono::milliseconds(1)));
  EXPECT_NE(behindOn, here);

  // From inside a task of its own, a thread hands nothing over: it posts.
  onFreshThread([&] {
    RunLoop::current()->post([&] { EXPECT_FALSE(loop->runHereOrPost([] {})); });
    RunLoop::current()->runOnce(0);
  });
  worker.stop();
}

TEST(RunLoopTest, MainLoopIsTheSameFromEveryThreadAndRunsOnTheMainThread) {
  // The tests run on the thread that started the process.
  ASSERT_TRUE(RunLoop::isMainThread());
  const std::shared_ptr<RunLoop> mainLoop = RunLoop::main();
  EXPECT_EQ(RunLoop::current(), mainLoop);
  EXPECT_TRUE(mainLoop->isLoopThread());
  std::shared_ptr<RunLoop> seenThere, currentThere;
  bool mainThere = true, loopThreadThere = true;
  std::thread other([&] {
    seenThere = RunLoop::main();
    // Asking for the current loop gives this thread one of its own. The pointer is kept, so that
    // the comparison below is with a loop that still exists.
    currentThere = RunLoop::current();
    mainThere = RunLoop::isMainThread();
    loopThreadThere = RunLoop::main()->isLoopThread();
    RunLoop::main()->post([] {});
  });
  other.join();
  EXPECT_EQ(seenThere, mainLoop);
  EXPECT_NE(currentThere, mainLoop);
  EXPECT_FALSE(mainThere);
  EXPECT_FALSE(loopThreadThere);
  // Runs the task posted from the other thread, which also leaves the shared main loop empty for
  // later tests.
  EXPECT_EQ(mainLoop->runOnce(0), Result::Handled);
}

// In a new process, so that the first call of RunLoop::main() is the one
// made from the other thread.
TEST(RunLoopDeathTest, MainLoopFirstReachedFromAnotherThreadIsStillTheMainThreads) {
  // In this style the child starts the test program again, so it does not inherit a main loop that
  // earlier tests have already made.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::shared_ptr<RunLoop> first;
        bool ownerSeenThere = true;
        std::thread other([&] {
          first = RunLoop::main();
          ownerSeenThere = first->isLoopThread();
          // The exit code tells what happened: 42 if the task ran on the main thread, 1 if it ran
          // elsewhere, 2 if the loop had the wrong owner, 3 if the task never ran.
          first->post([] { std::exit(RunLoop::isMainThread() ? 42 : 1); });
        });
        other.join();
        if (ownerSeenThere || RunLoop::current() != first || !first->isLoopThread()) std::exit(2);
        first->runOnce(0);
        std::exit(3);
      },
      ::testing::ExitedWithCode(42), "");
}

TEST(RunLoopDeathTest, RunningAnotherThreadsLoopAbortsWithOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(std::thread([] { RunLoop::main()->runOnce(0); }).join(),
               "RunLoop .* belongs to thread .*, but was run on thread");
  EXPECT_DEATH(std::thread([] { RunLoop::main()->assertInLoopThread(); }).join(),
               "but was run on thread");
  EXPECT_DEATH(std::make_shared<RunLoop>()->runOnce(0), "belongs to no thread yet");
  // The line names the operation that was called on the wrong thread.
  EXPECT_DEATH(std::thread([] { RunLoop::main()->runOnce(0); }).join(),
               "^RunLoop::runOnce: RunLoop ");
  EXPECT_DEATH(std::thread([] { RunLoop::assertInMainThread("Sample::operation"); }).join(),
               "^Sample::operation: RunLoop .* belongs to thread .*, but was run on thread [^ ]+; "
               "aborting\n$");
}

TEST(RunLoopTest, LoopOfAnEndedThreadReleasesItsTasksAndRefusesNewOnes) {
  auto queuedObject = Tracked::make();
  auto queuedGone = queuedObject->gone();
  auto thread = Thread::make([] {});  // ends without running its loop
  bool ran = false;
  // The loop exists and takes tasks before its thread has started.
  thread->runLoop()->post([queuedObject, &ran] { ran = true; });
  queuedObject.reset();
  ASSERT_TRUE(thread->start());
  ASSERT_TRUE(happens(queuedGone));
  EXPECT_FALSE(ran);

  auto late = Tracked::make();
  std::weak_ptr<Tracked> lateWatch = late;
  // The closed loop drops the task during the call, so the capture is gone by the time `late` is
  // reset.
  thread->runLoop()->post([late, &ran] { ran = true; });
  late.reset();
  EXPECT_TRUE(lateWatch.expired()) << "a task posted to an ended thread was kept";
  EXPECT_EQ(thread->runLoop()->pendingCount(), 0u);
  EXPECT_FALSE(ran);
}

TEST(RunLoopTest, LoopOfAPlainThreadIsClosedWhenTheThreadEnds) {
  std::shared_ptr<RunLoop> loop;
  // A plain std::thread gets its loop on the first call of `current`; the loop must close at the
  // thread's end here as well, although no Thread object looks after it.
  std::thread([&] { loop = RunLoop::current(); }).join();
  auto object = Tracked::make();
  std::weak_ptr<Tracked> watch = object;
  loop->post([object] {});
  object.reset();
  EXPECT_TRUE(watch.expired());
}

// Nothing polls: a thread that waits in its loop uses next to no CPU.
TEST(RunLoopTest, WaitingLoopUsesNoCpu) {
  onFreshThread([] {
    const auto& loop = RunLoop::current();
    double before = threadCpuSeconds();
    EXPECT_EQ(loop->runOnce(0.2), Result::TimedOut);
    const double timedWait = threadCpuSeconds() - before;

    std::thread poster([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      loop->post([] {});
    });
    before = threadCpuSeconds();
    EXPECT_EQ(loop->runOnce(), Result::Handled);
    const double unboundedWait = threadCpuSeconds() - before;
    poster.join();

    // With a delayed task far off, the wait is as free: nothing wakes it.
    loop->postAfter(3600, [] {});
    std::thread laterPoster([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      loop->post([] {});
    });
    before = threadCpuSeconds();
    EXPECT_EQ(loop->runOnce(), Result::Handled);
    const double delayedWait = threadCpuSeconds() - before;
    laterPoster.join();

    std::printf(
        "CPU while waiting 200 ms: timed %.3f ms, unbounded %.3f ms, with a delayed task %.3f ms\n",
        timedWait * 1e3, unboundedWait * 1e3, delayedWait * 1e3);
    EXPECT_LT(timedWait, 0.020);
    EXPECT_LT(unboundedWait, 0.020);
    EXPECT_LT(delayedWait, 0.020);
  });
}

}  // namespace
