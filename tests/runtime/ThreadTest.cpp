// Bound threads: started at once or later and at most once, holding their
// object while the entry runs, refusing to start for an object that is gone,
// and a loop that takes work before the thread starts.
#include "platform/runtime/Thread.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <vector>

#include "runtime/RuntimeFixtures.h"

namespace {

// An object whose entry waits for the test's go-ahead, so that the test can
// look at it while its thread runs.
class Worker {
 public:
  explicit Worker(std::shared_future<void> go) : _go(std::move(go)) {}
  // The stored id is that of whichever thread drops the last reference, which is how a test learns
  // who released the object.
  ~Worker() { _gone.set_value(std::this_thread::get_id()); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void run() {
    _entered.set_value(std::this_thread::get_id());
    _go.wait();
  }
  // A promise hands out its future once and a second call throws, so a test takes entered() and
  // gone() one time each, while it still holds the Worker.
  std::future<std::thread::id> entered() { return _entered.get_future(); }
  std::shared_future<std::thread::id> gone() { return _gone.get_future().share(); }

 private:
  std::shared_future<void> _go;
  std::promise<std::thread::id> _entered;
  std::promise<std::thread::id> _gone;
};

TEST(ThreadTest, BoundThreadHoldsItsObjectWhileRunningAndLetsGoWhenTheEntryReturns) {
  std::promise<void> go;
  auto worker = std::make_shared<Worker>(go.get_future().share());
  auto entered = worker->entered();
  auto gone = worker->gone();
  std::weak_ptr<Worker> watch = worker;
  auto thread = Thread::bound(watch, &Worker::run, "worker");

  // Unstarted, the Thread keeps only a weak reference.
  EXPECT_EQ(worker.use_count(), 1);
  EXPECT_FALSE(thread->started());
  ASSERT_TRUE(thread->start());
  EXPECT_TRUE(thread->started());
  // Blocks until run() has begun, so the checks below look at a thread that is inside its entry.
  const std::thread::id runner = entered.get();
  EXPECT_NE(runner, std::this_thread::get_id());

  // From here a strong reference can only come from the running thread. It is parked in
  // _go.wait(), so the check on watch does not race with the entry's return.
  worker.reset();
  thread.reset();  // the system thread runs on without its Thread object
  EXPECT_FALSE(watch.expired()) << "the running thread must hold its object";
  go.set_value();
  ASSERT_TRUE(happens(gone));
  EXPECT_EQ(gone.get(), runner) << "released by the thread as its entry returned";
}

TEST(ThreadTest, BoundThreadWhoseObjectIsGoneDoesNotStart) {
  std::promise<void> go;
  // The go-ahead is given in advance: if the entry ran after all, it would return at once instead
  // of blocking.
  go.set_value();
  auto worker = std::make_shared<Worker>(go.get_future().share());
  auto thread = Thread::bound(std::weak_ptr<Worker>(worker), &Worker::run);
  worker.reset();
  EXPECT_FALSE(thread->start());
  EXPECT_FALSE(thread->started());
  // An expired weak_ptr stays expired, so a second try must be refused like the first.
  EXPECT_FALSE(thread->start());
}

TEST(ThreadTest, StartAnswersTrueOnceAmongConcurrentCallers) {
  std::atomic<int> entries{0};
  std::promise<void> entered;
  auto thread = Thread::make([&] {
    // A second set_value() would throw inside the thread and end the process. Guarded this way, a
    // double start shows up as a wrong count instead.
    if (entries.fetch_add(1) == 0) entered.set_value();
  });
  std::atomic<int> yes{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([&] { yes += thread->start() ? 1 : 0; });
  for (auto& c : callers) c.join();
  EXPECT_EQ(yes.load(), 1);
  EXPECT_TRUE(thread->started());
  EXPECT_FALSE(thread->start());
  // A true from start() does not prove that the entry has run yet, so wait for it before reading
  // the count.
  entered.get_future().wait();
  EXPECT_EQ(entries.load(), 1);
}

TEST(ThreadTest, TaskPostedBeforeStartRunsOnTheThreadAfterStart) {
  std::promise<std::thread::id> ranOn;
  std::promise<std::thread::id> entryOn;
  std::promise<bool> currentIsOwn;
  std::shared_ptr<Thread> thread;
  thread = Thread::make([&] {
    entryOn.set_value(std::this_thread::get_id());
    const auto& loop = RunLoop::current();
    currentIsOwn.set_value(loop.get() != nullptr && loop->isLoopThread());
    // One turn is enough, because the single task was already pending before start().
    loop->runOnce();
  });
  thread->runLoop()->post([&] { ranOn.set_value(std::this_thread::get_id()); });
  EXPECT_EQ(thread->runLoop()->pendingCount(), 1u);
  auto ran = ranOn.get_future();
  // With the thread unstarted nothing may run the task, neither post() itself nor the calling
  // thread, so a slow machine cannot upset this check.
  EXPECT_EQ(ran.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_TRUE(thread->start());
  const std::thread::id entry = entryOn.get_future().get();
  EXPECT_EQ(ran.get(), entry);
  EXPECT_TRUE(currentIsOwn.get_future().get());
}

TEST(ThreadTest, CurrentLoopInsideAThreadIsItsRunLoop) {
  std::promise<const RunLoop*> seen;
  auto thread =
      Thread::make([&] { seen.set_value(RunLoop::current().get()); }, "a-rather-long-thread-name");
  ASSERT_TRUE(thread->start());
  EXPECT_EQ(seen.get_future().get(), thread->runLoop().get());
  // At 25 characters the name exceeds the 15 that Linux keeps for a thread; name() must still
  // return it whole.
  EXPECT_EQ(thread->name(), "a-rather-long-thread-name");
}

TEST(ThreadTest, MadeThreadHoldsItsCapturesUntilTheEntryReturns) {
  std::promise<void> go;
  auto goFuture = go.get_future().share();
  auto captured = Tracked::make();
  auto gone = captured->gone();
  std::promise<std::thread::id> entered;
  auto thread = Thread::make([captured, goFuture, &entered] {
    entered.set_value(std::this_thread::get_id());
    goFuture.wait();
  });
  captured.reset();
  // The test's own reference is gone, so the object now lives through the copy captured in the
  // unstarted entry.
  EXPECT_FALSE(gone.wait_for(std::chrono::seconds(0)) == std::future_status::ready);
  ASSERT_TRUE(thread->start());
  const std::thread::id runner = entered.get_future().get();
  EXPECT_EQ(gone.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  go.set_value();
  ASSERT_TRUE(happens(gone));
  // The test still holds the Thread object here, so the captures must be released when the entry
  // returns, not when the Thread is destroyed.
  EXPECT_EQ(gone.get(), runner);
}

TEST(ThreadTest, ThreadWithAnEmptyEntryDoesNotStart) {
  // Calling an empty std::function throws std::bad_function_call, so start() has to refuse before
  // any thread would call it.
  auto thread = Thread::make(std::function<void()>());
  EXPECT_FALSE(thread->start());
  EXPECT_FALSE(thread->started());
}

}  // namespace

// A refused start says why through errno, and the Thread can be started
// once the system gives threads again.
TEST(ThreadTest, StartRefusedByTheSystemSetsErrnoAndCanBeTriedAgain) {
  std::promise<void> ran;
  auto thread = Thread::make([&ran] { ran.set_value(); }, "refused");
  {
    // The refusal ends with this block, and its destructor restores the default stack size before
    // the second start below.
    ThreadRefusal refusal;
    // Library calls do not clear errno on success, so a value left from earlier could pass for the
    // one start() sets.
    errno = 0;
    EXPECT_FALSE(thread->start());
    EXPECT_EQ(errno, EAGAIN) << std::strerror(errno);
    EXPECT_FALSE(thread->started());
  }
  ASSERT_TRUE(thread->start());
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  // EINVAL sets this lasting refusal apart from the EAGAIN above, after which another try can
  // succeed.
  errno = 0;
  EXPECT_FALSE(thread->start());
  EXPECT_EQ(errno, EINVAL) << "started before";
}
