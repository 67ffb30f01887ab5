// tqh: one process per device, between the parent application and the sync
// service on that device. Reads the command line, builds the host, starts the
// parent link on a thread of its own, connects to the device and then runs
// the main thread's run loop for the rest of the process. The process ends
// from the parent-link thread, with status 0, when the parent link ends.
#include <cerrno>
#include <csignal>
#include <memory>
#include <string>
#include <system_error>

#include "host/TQHost.h"
#include "host/TQHostArguments.h"
#include "logging/TQLogging.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Thread.h"
#include "trace/TQTrace.h"
#include "trace/TQTraceStateSignal.h"

int main(int argc, char** argv) {
  // First, before any thread: SIGUSR1 is blocked everywhere and answered by
  // a thread of its own with one state line on standard error.
  TQTraceStartStateOnSignal();
  // A parent that has gone away must cost us the frame being written, not
  // the process: writes to a closed pipe answer EPIPE instead of killing us.
  std::signal(SIGPIPE, SIG_IGN);
  // The main thread's run loop belongs to this thread from the start.
  const std::shared_ptr<RunLoop>& mainLoop = RunLoop::main();

  TQHostArguments arguments = TQHostArguments::parse(argc, argv);
  std::shared_ptr<TQHost> host = TQHost::initWithTarget(arguments.target, arguments.library);
  if (!arguments.valid) {
    TQLOG(kTQLogCategoryHost, 3, "Invalid arguments");
    host.reset();
    return 1;
  }
  // The trace, when asked for (TQ_TRACE, or TQTraceFile in tqh.conf).
  TQTrace::process().begin(TQTrace::configuredSettings(), arguments.target, arguments.library);
  host->setReadPipe(arguments.readPipe);
  host->setWritePipe(arguments.writePipe);

  // Holds the host while it runs; never joined: its end is the process's.
  std::shared_ptr<Thread> parentLink =
      Thread::bound(std::weak_ptr<TQHost>(host), &TQHost::connectToProcessLink, "parent-link");
  if (!parentLink->start()) {
    // Without its parent link the process could neither serve nor end.
    const std::string reason = std::error_code(errno, std::generic_category()).message();
    TQLOG(kTQLogCategoryHost, 3, "Could not start the parent-link thread: %s", reason);
    return 1;
  }

  host->runAndSetupNotifier(true);
  do {
    mainLoop->runOnce();
  } while (host->keepRunning());
  return 0;
}
