// The one poll-until of the test fixtures: checks a condition until it
// holds or a patience runs out, doing something between two checks (running
// a run loop, or sleeping while other threads or processes work).
// Header-only; any thread.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// The bound of a wait for something that must come. Reached only when
// something is broken, so it is generous: on a small or busy machine (a
// sanitizer build on two cores that other work keeps busy) what takes
// milliseconds may take seconds.
inline constexpr double kWaitPatienceSeconds = 20;

// True once `done()` holds, false when `seconds` pass first. Between two
// checks `between(left)` runs, with the seconds left of the patience; it
// should return by then.
inline bool pollUntil(const std::function<bool()>& done, double seconds,
                      const std::function<void(double left)>& between) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    const double left =
        std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    between(left);
  }
  return true;
}

// pollUntil, sleeping `step` between two checks.
inline bool sleepUntil(const std::function<bool()>& done, double seconds,
                       std::chrono::milliseconds step) {
  return pollUntil(done, seconds, [step](double) { std::this_thread::sleep_for(step); });
}

}  // namespace testsupport
