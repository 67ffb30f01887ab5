#include "trace/TQTraceStateSignal.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <thread>

#include "platform/runtime/WriteWithoutWaiting.h"

bool TQTraceStartStateOnSignal(TQTraceEndSignalCallback onEnd, TQTraceStateLineCallback stateLine) {
  sigset_t ends;
  sigemptyset(&ends);
  if (onEnd) {
    for (const int end : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ends, end);
  }
  sigset_t set = ends;
  sigaddset(&set, SIGUSR1);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  try {
    std::thread([set, onEnd, stateLine] {
      for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        if (signal != SIGUSR1) onEnd(signal);  // never returns
        if (!stateLine) continue;
        const std::string line = stateLine() + "\n";
        // One write; a standard error that cannot take it at once loses it.
        writeWithoutWaiting(STDERR_FILENO, line.data(), line.size());
      }
    }).detach();
  } catch (const std::system_error& error) {
    // SIGUSR1 stays blocked, so it cannot end the process; it only answers
    // nothing, and this line says so and why. The ends end as they did.
    (void)pthread_sigmask(SIG_UNBLOCK, &ends, nullptr);
    const std::string line =
        "tqh: cannot start the thread that answers SIGUSR1: " + error.code().message() +
        "; SIGUSR1 gives no state line\n";
    writeWithoutWaiting(STDERR_FILENO, line.data(), line.size());
    return false;
  }
  return true;
}
