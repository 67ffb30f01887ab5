// A run loop: the tasks posted to one thread, and the way that thread waits
// for them without polling.
//
// Every thread has one loop, found through RunLoop::current(); the main
// thread's loop is reachable from every thread through RunLoop::main(). A
// Thread's loop exists from the Thread's construction, so work may be posted
// to it before the thread starts.
// Thread: post() and postAfter() from any thread; runOnce() and
// deferRelease() only on the loop's own thread (runOnce aborts with one log
// line on any other).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "platform/runtime/Mutex.h"

class RunLoop {
 public:
  using Task = std::function<void()>;
  // Handled: one task ran. TimedOut: none came in time. Woken: wake() was
  // called and no task was waiting.
  enum class RunResult { Handled, TimedOut, Woken };
  // A time limit this large (or infinite, or NaN) means "no limit".
  static constexpr double kForever = std::numeric_limits<double>::infinity();

  // The calling thread's loop, made on first use.
  static const std::shared_ptr<RunLoop>& current();
  // The main thread's loop: the thread that started the process.
  static const std::shared_ptr<RunLoop>& main();
  // The thread that started the process, or one that runs a task of the
  // main loop for it (runHereOrPost): where the main thread's work runs.
  static bool isMainThread();

  // Appends `task` without waiting for the loop. The task runs on the loop's
  // thread after every task posted to this loop before it; what it captured
  // is held until it has run (and released on the loop's thread), or until
  // the loop itself goes away with the task still queued. Once the loop's
  // thread has ended nothing can run a task any more: what was queued is
  // released as the thread ends, and a later post releases its task at once.
  // An empty task is ignored.
  void post(Task task) TQ_EXCLUDES(_mutex);

  // A delayed post: `task` is queued like a post() once `seconds` have
  // passed (at once for 0 or less, NaN or infinity: never), behind the tasks
  // posted before that moment; runOnce then runs it as one handled task.
  // Nothing wakes the loop's thread before the earliest such task is due.
  // What it captured is held until it has run, or released with the loop
  // like any queued task. There is no cancelling: a task that may come too
  // late checks for itself whether it is still wanted.
  void postAfter(double seconds, Task task) TQ_EXCLUDES(_mutex);

  // Runs `task` on the calling thread, as the loop's next task, when the
  // loop's thread sleeps waiting for one with nothing queued and no other
  // thread runs a task of this loop; else posts it as post() does. While it
  // runs, the calling thread stands in for the loop's thread: isLoopThread()
  // answers true there, atEndOfTask, taskDepth and deferRelease work as in
  // a task of the calling thread's own, and the loop's thread, whatever
  // wakes it, does nothing until the task has returned. So the loop's tasks
  // still run one at a time and in the order given, and what they touch has
  // one owner at a time (the lock taken before and after hands it over);
  // only the thread differs, and the loop's thread is not woken. For a
  // thread that reads work and would otherwise wake the loop's thread for
  // each piece. The task must not run the loop (runOnce aborts on a thread
  // standing in). Answers true when the task ran here. Any thread but the
  // loop's own; from inside a task (of any loop) it posts.
  bool runHereOrPost(Task task) TQ_EXCLUDES(_mutex);

  // Makes runOnce return Woken instead of waiting, once: the call waiting
  // now, or else the next one that would wait. For a loop's thread that
  // must look at something besides its tasks, such as a flag telling it to
  // end; no task is posted for it. Any thread.
  void wake() TQ_EXCLUDES(_mutex);

  // Runs exactly one posted task, waiting at most `seconds` for one to
  // arrive (0: do not wait). Returns after that task, TimedOut when none
  // came in time, or Woken after a wake() with no task waiting. May be called again from inside a
  // task it is running; the inner call takes the next task in order. REQUIRES: called on the loop's
  // own thread.
  RunResult runOnce(double seconds = kForever) TQ_EXCLUDES(_mutex);

  // Runs `task` on the calling thread as soon as the task that the thread's
  // loop is running returns (the innermost one, while a task runs the loop
  // again), before the loop takes another: work gathered during one task is
  // handed on once, at its end. Tasks left for one end run in the order
  // left. Answers false, and drops `task`, when the calling thread runs no
  // task of its loop: the caller then does the work at once.
  static bool atEndOfTask(Task task);
  // As atEndOfTask, but earlier when the task runs the loop again: `task`
  // then runs as that inner run begins, before it takes a task or waits.
  // For work gathered during a task that must go on while the task waits
  // for others (frames for a peer: a task that waits inside, for a device,
  // must not keep back what it sent before). Answers false, and drops
  // `task`, outside any task.
  static bool atEndOfTaskOrInnerRun(Task task);
  // How many tasks the calling thread's loop is running at this moment: 0
  // outside any, more than 1 while a task runs the loop again.
  static int taskDepth();

  // Releases `object` once the task that is running on the calling thread
  // has returned; with no task running, when the thread's next task returns.
  // REQUIRES: called on the thread whose loop keeps the object.
  static void deferRelease(std::shared_ptr<const void> object);

  // Tasks waiting to run (delayed ones once they are due).
  size_t pendingCount() const TQ_EXCLUDES(_mutex);
  // Delayed tasks not yet due.
  size_t delayedCount() const TQ_EXCLUDES(_mutex);
  // One comparison: the loop's thread is set once, before the loop runs.
  // Also true on a thread that runs a task of this loop for it
  // (runHereOrPost).
  bool isLoopThread() const {
    return _owner.load(std::memory_order_acquire) == std::this_thread::get_id() ||
           tStandingIn == this;
  }
  // Programmer error when called elsewhere: one line naming `operation` (the
  // caller's name, for example "TQHostNotifier::connectToDevice"), the
  // loop's thread and the calling thread, then abort, in every build.
  void assertInLoopThread(const char* operation = "RunLoop::assertInLoopThread") const {
    if (!isLoopThread()) _abortNotInLoopThread(operation);
  }
  // As assertInLoopThread(), on the main thread's loop: for the operations
  // documented as main thread only.
  static void assertInMainThread(const char* operation) { main()->assertInLoopThread(operation); }

  RunLoop();  // use current(), main() or a Thread; public for make_shared
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

 private:
  friend class Thread;
  friend struct RunLoopThreadSlot;  // the calling thread's loop, in RunLoop.cpp
  // Makes `loop` the calling thread's loop. REQUIRES: the thread has none yet.
  static void _bindToCurrentThread(std::shared_ptr<RunLoop> loop);
  // Called on the loop's thread as that thread ends: releases the queued
  // tasks and the deferred releases there, and refuses later posts.
  void _close() TQ_EXCLUDES(_mutex);
  [[noreturn]] void _abortNotInLoopThread(const char* operation) const;
  // Moves the delayed tasks that are due by `now` behind the pending ones,
  // earliest first.
  void _queueDueLocked(std::chrono::steady_clock::time_point now) TQ_REQUIRES(_mutex);

  mutable Mutex _mutex;
  CondVar _wake;
  std::deque<Task> _pending TQ_GUARDED_BY(_mutex);
  // Delayed tasks by the time they are due; equal times keep their order.
  std::multimap<std::chrono::steady_clock::time_point, Task> _delayed TQ_GUARDED_BY(_mutex);
  std::atomic<std::thread::id> _owner;  // set once, before the loop runs
  bool _closed TQ_GUARDED_BY(_mutex) = false;
  bool _woken TQ_GUARDED_BY(_mutex) = false;           // a wake() that no runOnce has answered yet
  std::vector<std::shared_ptr<const void>> _deferred;  // loop thread only
  std::vector<Task> _taskEnds;                         // loop thread only: left by atEndOfTask
  std::vector<Task> _handOns;  // loop thread only: left by atEndOfTaskOrInnerRun
  // Runs `task` as a task of this loop's thread (the calling thread's own
  // loop): its ends, hand-ons and deferred releases.
  void _runTask(Task& task);
  // The loop's thread sleeps in runOnce for a task (runHereOrPost may lend).
  bool _waiting TQ_GUARDED_BY(_mutex) = false;
  bool _lent TQ_GUARDED_BY(_mutex) = false;              // another thread runs a task of this loop
  bool _waitingForReturn TQ_GUARDED_BY(_mutex) = false;  // the loop's thread waits for it
  CondVar _returned;  // the loop's thread waits here while a task is lent
  // The loop whose task the calling thread runs for it, if any.
  static inline thread_local const RunLoop* tStandingIn = nullptr;
  // Runs what _handOns holds from `first` on, and what that leaves, in order.
  void _runHandOns(size_t first);
};
