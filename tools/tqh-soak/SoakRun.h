// One chaos soak: tqh-devsim, tqh and a parent driven by a seeded random
// schedule for a bounded time, then a recovery to a quiet state, a last
// burst in which the parent closes the link, and the report of every
// invariant with the run's totals.
// Runs on the calling thread, which plays the schedule and the parent's
// sending side.
#pragma once

#include <cstdint>
#include <string>

struct SoakOptions {
  double seconds = 60;
  uint64_t seed = 0;
  std::string tqh;     // the tqh binary
  std::string devsim;  // the tqh-devsim binary
  long retryMs = 100;  // tqh's pause between failed attempts (TQ_TEST_RETRY_MS)
  long rssLimitKiB = 64 * 1024;
  int outputLevel = 6;   // tqh's TQOutputLevel, into its log file
  long inFlightKiB = 0;  // tqh's TQInFlightLimit in KiB; 0: tqh's own default
  int library = -1;      // 1: with a library identifier, 0: without, -1: the seed decides
  bool keep = false;     // keep the run's folder (logs, sockets) also when all is well
};

// The exit status: 0 when every invariant held, 1 when one did not, 2 when
// the soak could not run (its report says why).
int runSoak(const SoakOptions& options);
