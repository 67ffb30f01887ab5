#include "platform/runtime/Process.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <thread>

#include "platform/runtime/WriteWithoutWaiting.h"

namespace {

// Seconds from 1970-01-01 to 2001-01-01, both 00:00:00 UTC.
constexpr double kSecondsFrom1970To2001 = 978307200.0;

// exitProcessCannotGoOn's lines and status; set once before other threads.
const char* gOutOfMemoryLine = "out of memory; the process cannot go on\n";
const char* gOtherLine = "an exception that nothing handled; the process cannot go on\n";
int gCannotGoOnStatus = 70;

// Whether an end of the process is under way (claimTheProcessEnd).
std::atomic<bool> gEnding{false};

// Whether the exception being handled is an exhausted memory. Rethrowing
// the current exception copies nothing and allocates nothing.
bool handlingOutOfMemory() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return true;
  } catch (...) {
    return false;
  }
}

void terminateCannotGoOn() {
  if (!std::current_exception()) std::abort();  // no exception: a programmer's error
  exitProcessCannotGoOn();
}

}  // namespace

double absoluteTimeNow() {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(sinceEpoch).count() - kSecondsFrom1970To2001;
}

void sleepMilliseconds(long milliseconds) {
  // The standard sleep resumes after a signal handler until the time is up.
  if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void claimTheProcessEnd() {
  if (!gEnding.exchange(true)) return;
  // The other end ends every thread, this one too: nothing is left to do.
  for (;;) pause();
}

void exitProcessNow(int status) {
  claimTheProcessEnd();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

void exitProcessBySignal(int signal) {
  claimTheProcessEnd();
  std::fflush(stdout);
  std::fflush(stderr);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  (void)sigaction(signal, &action, nullptr);
  // Sent to this thread and unblocked here, the signal is delivered before
  // raise returns, and its default action ends every thread.
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  (void)pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  (void)raise(signal);
  _exit(128 + signal);
}

void exitProcessCannotGoOn() {
  // A line of its own only if this end is the one that happens: a process
  // that ends with status 0 at the same moment must not say it ran out.
  claimTheProcessEnd();
  const char* line =
      std::current_exception() && handlingOutOfMemory() ? gOutOfMemoryLine : gOtherLine;
  (void)writeWithoutWaiting(STDERR_FILENO, line, std::strlen(line));
  _exit(gCannotGoOnStatus);
}

void setCannotGoOnEnd(const char* outOfMemoryLine, const char* otherLine, int status) {
  gOutOfMemoryLine = outOfMemoryLine;
  gOtherLine = otherLine;
  gCannotGoOnStatus = status;
}

void installCannotGoOnEnd() { std::set_terminate(&terminateCannotGoOn); }
