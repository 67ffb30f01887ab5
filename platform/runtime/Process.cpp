#include "platform/runtime/Process.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

// Seconds from 1970-01-01 to 2001-01-01, both 00:00:00 UTC.
constexpr double kSecondsFrom1970To2001 = 978307200.0;

}  // namespace

double absoluteTimeNow() {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(sinceEpoch).count() - kSecondsFrom1970To2001;
}

void sleepMilliseconds(long milliseconds) {
  // The standard sleep resumes after a signal handler until the time is up.
  if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void exitProcessNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
