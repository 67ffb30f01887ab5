#include "platform/runtime/SerialQueue.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <utility>

// What the worker thread shares with the queue. The worker holds it while it
// runs, so the queue may go away first.
struct SerialQueue::State {
  std::shared_ptr<Thread> worker;
  std::atomic<bool> stopping{false};
  std::atomic<bool> running{false};  // the worker thread was started

  void run() {
    const std::shared_ptr<RunLoop>& loop = RunLoop::current();
    while (!stopping.load(std::memory_order_acquire)) loop->runOnce();
    // Returning ends the thread, which drops the tasks still queued.
  }
};

SerialQueue::SerialQueue(std::string label)
    : _label(std::move(label)), _state(std::make_shared<State>()) {
  _state->worker = Thread::bound(std::weak_ptr<State>(_state), &State::run, _label);
}

SerialQueue::~SerialQueue() {
  _state->stopping.store(true, std::memory_order_release);
  // Wakes a worker that waits for work, so that it sees the flag and ends.
  if (_state->running.load(std::memory_order_acquire)) _state->worker->runLoop()->wake();
}

void SerialQueue::dispatch(std::function<void()> task) {
  std::call_once(_startOnce, [this] {
    if (_state->worker->start()) {
      _state->running.store(true, std::memory_order_release);
    } else {
      std::fprintf(stderr, "SerialQueue %s: could not start its worker thread\n", _label.c_str());
    }
  });
  _state->worker->runLoop()->post(std::move(task));
}

void SerialQueue::drain() { (void)_drainUntil(std::nullopt); }

bool SerialQueue::drainFor(std::chrono::milliseconds patience) {
  return _drainUntil(std::chrono::steady_clock::now() + patience);
}

bool SerialQueue::_drainUntil(std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Nothing dispatched yet, or no worker to run anything: nothing to wait for.
  if (!_state->running.load(std::memory_order_acquire)) return true;
  const std::shared_ptr<RunLoop>& loop = _state->worker->runLoop();
  if (loop->isLoopThread()) {
    std::fprintf(stderr, "SerialQueue %s: drain() called on its own worker; aborting\n",
                 _label.c_str());
    std::fflush(stderr);
    std::abort();
  }
  // The marker owns the promise: should the worker drop it unrun, the
  // promise breaks and the wait ends all the same.
  auto reached = std::make_shared<std::promise<void>>();
  std::future<void> done = reached->get_future();
  loop->post([reached] { reached->set_value(); });
  if (!deadline) {
    done.wait();
    return true;
  }
  return done.wait_until(*deadline) == std::future_status::ready;
}
