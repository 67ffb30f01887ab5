// A serial work queue: tasks run one at a time, in the order queued, on a
// worker thread of the queue's own, started with the first task.
// Thread: dispatch() and drain() from any thread except the worker itself
// (drain from the worker would wait for itself). dispatch() never waits.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/runtime/Thread.h"

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  // Stops taking work; tasks still queued are dropped with the worker's loop.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void dispatch(std::function<void()> task);
  // Waits until every task dispatched before this call has run. For tests
  // and tools; the system itself never waits for a queue.
  void drain();
  // The same, waiting at most `patience`; answers whether every such task
  // has run. For the end of a process, which must not wait long for its
  // queue. Any thread but the worker's own.
  bool drainFor(std::chrono::milliseconds patience);
  const std::string& label() const { return _label; }

 private:
  struct State;
  bool _drainUntil(std::optional<std::chrono::steady_clock::time_point> deadline);
  const std::string _label;
  std::shared_ptr<State> _state;
  std::once_flag _startOnce;
};
