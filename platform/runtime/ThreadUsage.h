// What this process's threads have used so far, read from /proc: for tests
// and benchmarks that check that threads sleep while they have nothing to
// do. The daemon itself never asks.
// Thread: any.
#pragma once

#include <string>

struct ThreadUsage {
  int threads = 0;             // threads whose name matched
  long clockTicks = 0;         // user and system time, in clock ticks
  long voluntarySwitches = 0;  // times they went to sleep to wait: each wake-up follows one
};

// Summed over this process's threads named `name` (with `prefix`, over
// those whose name starts with it). All zero when none matches.
ThreadUsage threadUsage(const std::string& name, bool prefix = false);
