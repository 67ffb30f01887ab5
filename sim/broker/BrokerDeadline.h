// The deadline of a broker wait given in seconds, as the broker's public
// waits take them: negative means now, NaN, infinite or 1e7 s and more mean
// a year (as good as never, without overflowing the clock).
//
// Private to the broker core; any thread.
#pragma once

#include <chrono>

inline std::chrono::steady_clock::time_point brokerDeadlineAfter(double seconds) {
  const auto now = std::chrono::steady_clock::now();
  if (!(seconds < 1e7)) return now + std::chrono::hours(24 * 365);
  if (seconds < 0) seconds = 0;
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::duration<double>(seconds));
}
