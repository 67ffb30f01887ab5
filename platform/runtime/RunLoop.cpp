#include "platform/runtime/RunLoop.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>

#include "platform/runtime/ThreadOwned.h"

// The calling thread's loop. A thread that ends closes its loop, so that
// tasks posted to it afterwards do not wait forever for a thread that is
// gone; the main thread's loop lives as long as the process and is never
// closed.
struct RunLoopThreadSlot {
  std::shared_ptr<RunLoop> loop;
  ~RunLoopThreadSlot() {
    std::shared_ptr<RunLoop> ending = std::move(loop);
    if (ending && ending != RunLoop::main()) ending->_close();
  }
};

namespace {

// Each thread's slot (not a thread_local object: see ThreadOwned.h).
RunLoopThreadSlot& threadSlot() {
  static ThreadOwned<RunLoopThreadSlot> slots;
  return slots.get();
}

// How many tasks the calling thread's loop is running at this moment: more
// than one while a task runs the loop again. A thread has one loop, so the
// count can live with the thread.
thread_local int tTaskDepth = 0;

// The thread that started the process. Its id is taken during static
// initialisation, which runs on that thread before main(), so RunLoop::main()
// may first be called from any thread.
std::thread::id mainThreadId() {
  static const std::thread::id id = std::this_thread::get_id();
  return id;
}
[[maybe_unused]] const std::thread::id kMainThreadAtStart = mainThreadId();

// A time limit at or above this many seconds (about 31 years) is treated as
// no limit, so that the deadline cannot overflow the clock.
constexpr double kLongestWait = 1e9;

std::string describe(std::thread::id id) {
  std::ostringstream text;
  text << id;
  return text.str();
}

}  // namespace

RunLoop::RunLoop() = default;

const std::shared_ptr<RunLoop>& RunLoop::current() {
  RunLoopThreadSlot& tSlot = threadSlot();
  if (!tSlot.loop) {
    if (std::this_thread::get_id() == mainThreadId()) {
      tSlot.loop = main();
    } else {
      _bindToCurrentThread(std::make_shared<RunLoop>());
    }
  }
  return tSlot.loop;
}

const std::shared_ptr<RunLoop>& RunLoop::main() {
  // Never destroyed: detached threads may post to the main thread while the
  // process exits.
  static const std::shared_ptr<RunLoop>* const loop = [] {
    auto* made = new std::shared_ptr<RunLoop>(std::make_shared<RunLoop>());
    (*made)->_owner.store(mainThreadId(), std::memory_order_release);
    return made;
  }();
  return *loop;
}

bool RunLoop::isMainThread() {
  return std::this_thread::get_id() == mainThreadId() || tStandingIn == main().get();
}

void RunLoop::_bindToCurrentThread(std::shared_ptr<RunLoop> loop) {
  loop->_owner.store(std::this_thread::get_id(), std::memory_order_release);
  threadSlot().loop = std::move(loop);
}

void RunLoop::post(Task task) {
  if (!task) return;
  {
    MutexLock lock(_mutex);
    if (!_closed) {
      // Delayed tasks due by now go first: they were due before this post.
      if (!_delayed.empty()) _queueDueLocked(std::chrono::steady_clock::now());
      _pending.push_back(std::move(task));
      // Under the lock: once it is released the poster touches the loop no
      // more, so the loop's thread may let the loop go at any moment after.
      _wake.signal();
      return;
    }
  }
  // The loop's thread has ended: nothing will ever run the task, so its
  // captures go now (on the posting thread) instead of never.
  task = nullptr;
}

bool RunLoop::runHereOrPost(Task task) {
  if (!task) return false;
  bool closed = false;
  {
    MutexLock lock(_mutex);
    bool lend = !_closed && _waiting && !_lent && !_woken && _pending.empty() && tTaskDepth == 0 &&
                tStandingIn == nullptr &&
                _owner.load(std::memory_order_relaxed) != std::this_thread::get_id();
    // A delayed task that is due comes first.
    if (lend && !_delayed.empty()) {
      _queueDueLocked(std::chrono::steady_clock::now());
      lend = _pending.empty();
    }
    if (lend) {
      _lent = true;
    } else if (_closed) {
      closed = true;
    } else {
      _pending.push_back(std::move(task));
      _wake.signal();  // under the lock, as post()
      return false;
    }
  }
  if (closed) {
    task = nullptr;  // as post(): the loop's thread has ended
    return false;
  }
  // Given back however the task leaves, so that the loop's thread goes on.
  struct GiveBack {
    RunLoop& loop;
    ~GiveBack() {
      tStandingIn = nullptr;
      MutexLock lock(loop._mutex);
      loop._lent = false;
      // Only a loop's thread that woke meanwhile (a post, its time limit, a
      // wake()) waits for the return: one still asleep is not woken for it.
      if (loop._waitingForReturn) loop._returned.signal();
    }
  } giveBack{*this};
  tStandingIn = this;
  current()->_runTask(task);
  return true;
}

void RunLoop::postAfter(double seconds, Task task) {
  if (!task || std::isnan(seconds) || seconds >= kLongestWait) return;
  if (seconds <= 0) {
    post(std::move(task));
    return;
  }
  const auto due = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(seconds));
  {
    MutexLock lock(_mutex);
    if (!_closed) {
      _delayed.emplace(due, std::move(task));
      // A waiting loop sets its wake-up by the earliest delayed task: it
      // must look again.
      _wake.signal();
      return;
    }
  }
  task = nullptr;  // as post(): the loop's thread has ended
}

void RunLoop::_queueDueLocked(std::chrono::steady_clock::time_point now) {
  while (!_delayed.empty() && _delayed.begin()->first <= now) {
    _pending.push_back(std::move(_delayed.begin()->second));
    _delayed.erase(_delayed.begin());
  }
}

void RunLoop::wake() {
  MutexLock lock(_mutex);
  _woken = true;
  _wake.signal();  // under the lock, as post(): the loop may go once it is released
}

void RunLoop::_runTask(Task& task) {
  // Releases deferred while this task runs belong to it; so do those made
  // while no task was running, which wait for the next task to return. A
  // nested run leaves the outer task's releases where they are.
  const size_t firstOwnRelease = tTaskDepth == 0 ? 0 : _deferred.size();
  const size_t firstOwnEnd = _taskEnds.size();
  const size_t firstOwnHandOn = _handOns.size();
  ++tTaskDepth;
  task();
  // What the task left for its end, and what that left in turn, still as
  // part of the task.
  while (_taskEnds.size() > firstOwnEnd || _handOns.size() > firstOwnHandOn) {
    _runHandOns(firstOwnHandOn);
    std::vector<Task> ends(
        std::make_move_iterator(_taskEnds.begin() + static_cast<std::ptrdiff_t>(firstOwnEnd)),
        std::make_move_iterator(_taskEnds.end()));
    _taskEnds.resize(firstOwnEnd);
    for (Task& end : ends) {
      end();
      end = nullptr;
    }
  }
  task = nullptr;  // the task's captures go before the next task is taken
  std::vector<std::shared_ptr<const void>> released(
      std::make_move_iterator(_deferred.begin() + static_cast<std::ptrdiff_t>(firstOwnRelease)),
      std::make_move_iterator(_deferred.end()));
  _deferred.resize(firstOwnRelease);
  --tTaskDepth;
  released.clear();  // may defer again: that goes to the outer or the next task
}

RunLoop::RunResult RunLoop::runOnce(double seconds) {
  // The loop's own thread only: a thread standing in for it runs one task
  // and never the loop.
  if (_owner.load(std::memory_order_acquire) != std::this_thread::get_id())
    _abortNotInLoopThread("RunLoop::runOnce");
  using Clock = std::chrono::steady_clock;
  const bool unlimited = std::isnan(seconds) || seconds >= kLongestWait;
  const Clock::time_point start = Clock::now();
  const Clock::time_point limit = unlimited || seconds <= 0
                                      ? start
                                      : start + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(seconds));
  // A task that runs the loop again hands on what it gathered first.
  if (tTaskDepth > 0) _runHandOns(0);
  Task task;
  {
    MutexLock lock(_mutex);
    for (Clock::time_point now = start;; now = Clock::now()) {
      // Another thread runs a task of this loop: nothing happens here, not
      // even a return, until it has returned.
      if (_lent) {
        while (_lent) {
          _waitingForReturn = true;
          _returned.wait(_mutex);
        }
        _waitingForReturn = false;
        now = Clock::now();
      }
      _queueDueLocked(now);
      if (!_pending.empty()) break;
      if (_woken) {
        _woken = false;
        return RunResult::Woken;
      }
      if (!unlimited && now >= limit) return RunResult::TimedOut;
      // Asleep until a post, the earliest delayed task or the limit,
      // whichever comes first; with none of the last two, until a post.
      const bool timed = !unlimited || !_delayed.empty();
      Clock::time_point until = unlimited ? Clock::time_point::max() : limit;
      if (!_delayed.empty() && _delayed.begin()->first < until) until = _delayed.begin()->first;
      _waiting = true;
      if (timed) {
        _wake.waitUntil(_mutex, until);
      } else {
        _wake.wait(_mutex);
      }
      _waiting = false;
    }
    task = std::move(_pending.front());
    _pending.pop_front();
  }

  _runTask(task);
  return RunResult::Handled;
}

bool RunLoop::atEndOfTask(Task task) {
  if (tTaskDepth == 0 || !task) return false;
  current()->_taskEnds.push_back(std::move(task));
  return true;
}

bool RunLoop::atEndOfTaskOrInnerRun(Task task) {
  if (tTaskDepth == 0 || !task) return false;
  current()->_handOns.push_back(std::move(task));
  return true;
}

void RunLoop::_runHandOns(size_t first) {
  while (_handOns.size() > first) {
    std::vector<Task> handOns(
        std::make_move_iterator(_handOns.begin() + static_cast<std::ptrdiff_t>(first)),
        std::make_move_iterator(_handOns.end()));
    _handOns.resize(first);
    for (Task& handOn : handOns) {
      handOn();
      handOn = nullptr;
    }
  }
}

int RunLoop::taskDepth() { return tTaskDepth; }

void RunLoop::deferRelease(std::shared_ptr<const void> object) {
  if (!object) return;
  current()->_deferred.push_back(std::move(object));
}

void RunLoop::_close() {
  std::deque<Task> dropped;
  std::multimap<std::chrono::steady_clock::time_point, Task> delayed;
  {
    MutexLock lock(_mutex);
    _closed = true;
    dropped.swap(_pending);
    delayed.swap(_delayed);
  }
  // In the order posted, outside the lock: a capture's destructor may post.
  while (!dropped.empty()) dropped.pop_front();
  while (!delayed.empty()) delayed.erase(delayed.begin());
  std::vector<std::shared_ptr<const void>> deferred;
  deferred.swap(_deferred);
  deferred.clear();
}

size_t RunLoop::pendingCount() const {
  MutexLock lock(_mutex);
  return _pending.size();
}

size_t RunLoop::delayedCount() const {
  MutexLock lock(_mutex);
  return _delayed.size();
}

void RunLoop::_abortNotInLoopThread(const char* operation) const {
  const std::thread::id owner = _owner.load(std::memory_order_acquire);
  const std::string ownerText =
      owner == std::thread::id() ? std::string("no thread yet") : "thread " + describe(owner);
  std::fprintf(stderr, "%s: RunLoop %p belongs to %s, but was run on thread %s; aborting\n",
               operation, static_cast<const void*>(this), ownerText.c_str(),
               describe(std::this_thread::get_id()).c_str());
  std::fflush(stderr);
  std::abort();
}
