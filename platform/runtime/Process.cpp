#include "platform/runtime/Process.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace {

// Seconds from 1970-01-01 to 2001-01-01, both 00:00:00 UTC.
constexpr double kSecondsFrom1970To2001 = 978307200.0;

}  // namespace

double absoluteTimeNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) - kSecondsFrom1970To2001 +
         static_cast<double>(now.tv_nsec) / 1e9;
}

void sleepMilliseconds(long milliseconds) {
  if (milliseconds <= 0) return;
  timespec left{};
  left.tv_sec = static_cast<time_t>(milliseconds / 1000);
  left.tv_nsec = (milliseconds % 1000) * 1000000L;
  // A signal handled meanwhile cuts the sleep short: sleep on for the rest.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void exitProcessNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
