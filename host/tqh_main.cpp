// tqh: one process per device, between the parent application and the sync
// service on that device. Reads the command line, builds the host, starts the
// parent link on a thread of its own, connects to the device and then runs
// the main thread's run loop for the rest of the process. The process ends
// from the parent-link thread, with status 0, when the parent link ends.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>

#include "host/TQHost.h"
#include "host/TQHostArguments.h"
#include "logging/TQLogging.h"
#include "platform/runtime/Mutex.h"
#include "platform/runtime/PrintableText.h"
#include "platform/runtime/Process.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Thread.h"
#include "platform/runtime/Version.h"
#include "platform/runtime/WriteWithoutWaiting.h"
#include "trace/TQTrace.h"
#include "trace/TQTraceStateSignal.h"

namespace {

// A line for the person at the terminal, on standard error, never waiting:
// a parent that leaves standard error unread must not hold tqh's start.
void tell(const std::string& text) {
  (void)writeWithoutWaiting(STDERR_FILENO, text.data(), text.size());
}

// Why no target was taken, with the options the parser skipped, which are
// most often a mistyped --target.
std::string noTargetLine(const TQHostArguments& arguments) {
  std::string line = "tqh: no usable --target DEVICE_ID on the command line";
  if (!arguments.skipped.empty()) {
    line += " (skipped:";
    for (const std::string& word : arguments.skipped) line += " " + escapeControlBytes(word);
    line += ")";
  }
  return line + "; tqh ends with status 2 once its parent link is open (try 'tqh --help')\n";
}

// The host, for the end on a signal; null until main has built it. Never
// destroyed: the signal thread may read it while the process ends.
struct SignalledHost {
  Mutex mutex;
  std::shared_ptr<TQHost> host TQ_GUARDED_BY(mutex);
};
SignalledHost& signalledHost() {
  static SignalledHost* const held = new SignalledHost;
  return *held;
}
void setSignalledHost(std::shared_ptr<TQHost> host) {
  SignalledHost& held = signalledHost();
  MutexLock lock(held.mutex);
  held.host = std::move(host);
}

// SIGUSR1's line, on the signal thread: the host's live state (an empty
// state before the host is built).
std::string stateLine() {
  std::shared_ptr<TQHost> host;
  {
    SignalledHost& held = signalledHost();
    MutexLock lock(held.mutex);
    host = held.host;
  }
  if (host) return host->liveState().line();
  static const TQLiveState* const before = new TQLiveState;
  return before->line();
}

// SIGTERM, SIGINT, SIGHUP, on the signal thread: the host's end.
void endOnSignal(int signal) {
  std::shared_ptr<TQHost> host;
  {
    SignalledHost& held = signalledHost();
    MutexLock lock(held.mutex);
    host = held.host;
  }
  TQHost::endOnSignal(host, signal);
}

// The end when tqh cannot go on (platform/runtime/Process.h): fixed lines,
// written without allocating. Set up before anything else of the program
// runs, static initialisers included, so that an allocation that fails at
// any time ends tqh this way and never with an abort.
constexpr char kOutOfMemoryLine[] = "tqh: out of memory; tqh cannot go on and ends with status 3\n";
constexpr char kUnhandledLine[] =
    "tqh: a failure that no code handled; tqh cannot go on and ends with status 3\n";
static_assert(kTQHostCannotGoOnExitStatus == 3, "the lines name the status");
struct CannotGoOnEnd {
  CannotGoOnEnd() {
    setCannotGoOnEnd(kOutOfMemoryLine, kUnhandledLine, kTQHostCannotGoOnExitStatus);
    installCannotGoOnEnd();
  }
};
__attribute__((init_priority(101))) const CannotGoOnEnd kCannotGoOnEnd;

int runTqh(int argc, char** argv);

}  // namespace

int main(int argc, char** argv) {
  // What the main thread cannot handle (its memory ran out during start-up
  // or in a task of its loop) ends tqh with the line and status 3.
  try {
    const int status = runTqh(argc, argv);
    // Another thread's end (its memory ran out) may be under way: it wins.
    claimTheProcessEnd();
    return status;
  } catch (...) {
    exitProcessCannotGoOn();
  }
}

namespace {

int runTqh(int argc, char** argv) {
  // First, before any thread: SIGUSR1 is blocked everywhere and answered by
  // a thread of its own with one state line on standard error; the same
  // thread takes SIGTERM, SIGINT and SIGHUP and ends the process in order.
  TQTraceStartStateOnSignal(&endOnSignal, &stateLine);
  // A parent that has gone away must cost us the frame being written, not
  // the process: writes to a closed pipe answer EPIPE instead of killing us.
  std::signal(SIGPIPE, SIG_IGN);
  // The main thread's run loop belongs to this thread from the start.
  const std::shared_ptr<RunLoop>& mainLoop = RunLoop::main();

  TQHostArguments arguments = TQHostArguments::parse(argc, argv);
  // No parent passes these alone; they answer a person and end at once.
  if (arguments.request == TQHostArguments::Request::Help) {
    std::fputs(kTQHostUsage, stdout);
    return 0;
  }
  if (arguments.request == TQHostArguments::Request::Version) {
    std::printf("tqh %s\n", kTQVersion);
    return 0;
  }
  std::shared_ptr<TQHost> host = TQHost::initWithTarget(arguments.target, arguments.library);
  setSignalledHost(host);
  if (!arguments.valid) {
    // The end: a standard output that nobody reads must not hold it.
    TQLOG_BEFORE_EXIT(kTQLogCategoryHost, 3, "Invalid arguments");
    tell(std::string("tqh: fewer than four command-line entries\n") + kTQHostUsage);
    setSignalledHost(nullptr);
    host.reset();
    return 1;
  }
  if (!arguments.target) tell(noTargetLine(arguments));
  // The trace, when asked for (TQ_TRACE, or TQTraceFile in tqh.conf): the
  // host tells it what happens. Without one the host has no observer. Kept
  // to the end of the process: the thread that ends it writes its last line.
  static TQTrace* const trace =
      TQTrace::start(TQTrace::configuredSettings(), arguments.target, arguments.library).release();
  host->setObserver(trace);
  host->setReadPipe(arguments.readPipe);
  host->setWritePipe(arguments.writePipe);

  // Holds the host while it runs; never joined: its end is the process's.
  std::shared_ptr<Thread> parentLink =
      Thread::bound(std::weak_ptr<TQHost>(host), &TQHost::connectToProcessLink, "parent-link");
  if (!parentLink->start()) {
    // Without its parent link the process could neither serve nor end.
    const std::string reason = std::error_code(errno, std::generic_category()).message();
    TQLOG_BEFORE_EXIT(kTQLogCategoryHost, 3, "Could not start the parent-link thread: %s", reason);
    tell("tqh: cannot start the parent-link thread: " + reason + "; tqh ends with status 1\n");
    return 1;
  }

  host->runAndSetupNotifier(true);
  do {
    mainLoop->runOnce();
  } while (host->keepRunning());
  return 0;
}

}  // namespace
