// The schedule's idle exit of a device that has stopped reading: a burst
// of the parent's that tqh cannot take until the device reads again must
// not hold the schedule, and one that tqh takes comes whole before the
// idle exit.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tools/tqh-soak/SoakSchedule.h"

namespace {

// What happened, in order, from any thread.
struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;
  bool resumed = false;

  void add(const std::string& what) {
    std::lock_guard<std::mutex> hold(mutex);
    seen.push_back(what);
    if (what == "resume") resumed = true;
    changed.notify_all();
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> hold(mutex);
    return seen;
  }
};

TEST(SoakStalledIdleExit, ABurstThatWaitsForTheDeviceHoldsNeitherTheIdleExitNorTheResume) {
  Events events;
  // Stands in for a parent whose writes tqh takes again only once the
  // device reads: it waits for the resume (bounded, so that a schedule
  // that waits for the burst first fails here instead of hanging).
  const auto burst = [&] {
    events.add("burst begins");
    std::unique_lock<std::mutex> hold(events.mutex);
    const bool resumed =
        events.changed.wait_for(hold, std::chrono::seconds(60), [&] { return events.resumed; });
    hold.unlock();
    events.add(resumed ? "burst done after the resume" : "burst gave up waiting");
  };
  const bool exited = soakStalledIdleExit(
      burst,
      [&] {
        events.add("idle exit");
        return true;
      },
      [&] { events.add("resume"); }, std::chrono::milliseconds(50), std::chrono::milliseconds(1));
  EXPECT_TRUE(exited);
  EXPECT_EQ(events.all(), (std::vector<std::string>{"burst begins", "idle exit", "resume",
                                                    "burst done after the resume"}));
}

TEST(SoakStalledIdleExit, ABurstThatTqhTakesIsWholeBeforeTheIdleExit) {
  Events events;
  // A long patience: the idle exit must come when the burst is done, not
  // when the patience runs out, and never before the burst is done.
  const bool exited = soakStalledIdleExit(
      [&] {
        events.add("burst begins");
        events.add("burst done");
      },
      [&] {
        events.add("idle exit");
        return false;
      },
      [&] { events.add("resume"); }, std::chrono::hours(1), std::chrono::milliseconds(1));
  EXPECT_FALSE(exited);  // what the idle exit answered
  EXPECT_EQ(events.all(),
            (std::vector<std::string>{"burst begins", "burst done", "idle exit", "resume"}));
}

}  // namespace
