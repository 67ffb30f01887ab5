// The report at the end of a soak run: the invariants, each marked ok or
// FAIL by the findings of its kind, the run's totals, the findings, the
// seed and where the logs are. Free functions; the run's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "tools/tqh-soak/SoakLedger.h"

// What the report tells beyond the ledger.
struct SoakFigures {
  double seconds = 0;  // as asked for
  uint64_t seed = 0;
  bool library = false;
  long rssLimitKiB = 0;
  double chaosSeconds = 0;  // the schedule as it ran
  long peakKiB = 0, firstKiB = 0, startQuietKiB = 0, endQuietKiB = 0;
  size_t peakThreads = 0;
  size_t startDescriptors = 0, endDescriptors = 0, startThreads = 0, endThreads = 0;
  std::map<std::string, uint64_t> faults;  // injected, by kind
  std::string folder;                      // the run's logs
  bool keepFolder = false;                 // kept even when all is well
  std::string traceSummary;                // tqh's trace: its counts
  size_t stateSignals = 0;                 // SIGUSR1 sent to tqh
};

// Prints the report on standard output, naming the folder of the logs
// when there are findings or it is kept anyway; answers the exit status:
// 0 no finding, 1 findings, 2 a finding about the soak itself ("soak:").
int soakReport(const SoakLedger& ledger, const SoakFigures& figures);

// "12.3 MiB".
std::string soakMiB(long kib);
