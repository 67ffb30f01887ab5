// tqh-devsim: the device broker as a daemon, for people and for the
// end-to-end tests, and `tqh-devsim ctl`, its control client. README.md
// beside this file describes the command line and the control protocol.
//
// Exit status of the daemon: 0 after SIGINT or SIGTERM; 1 when a socket
// cannot be set up; 2 for a wrong command line. Of `ctl`: 0 ok, 1 the
// daemon refused the command, 2 the daemon cannot be reached or a wrong
// command line.
#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/common/PrintableText.h"
#include "tools/common/ToolCommandLine.h"
#include "tools/tqh-devsim/ControlClient.h"
#include "tools/tqh-devsim/Devsim.h"
#include "tools/tqh-devsim/DevsimLog.h"
#include "tools/tqh-devsim/DevsimOptions.h"

int main(int argc, char** argv) {
  // A host or a control client that goes away must not end the daemon:
  // writes to it fail with EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args.front() == "ctl")
    return runControlClient(std::vector<std::string>(args.begin() + 1, args.end()));

  DevsimOptions options;
  std::string error;
  if (!parseDevsimOptions(args, options, error)) return toolUsageError("tqh-devsim", error);
  if (options.help) return toolPrintHelp(kDevsimUsage);
  if (options.version) return toolPrintVersion("tqh-devsim");

  // The signals that end the daemon are taken by sigwait() below; blocked
  // before any thread starts, so that none of the daemon's threads gets them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto devsim = Devsim::start(options, error);
  if (!devsim) {
    std::fprintf(stderr, "tqh-devsim: %s\n", printableText(error).c_str());
    return 1;
  }
  std::fputs("ready\n", stdout);
  std::fflush(stdout);

  int received = 0;
  while (sigwait(&stopSignals, &received) != 0) {
  }
  devsimLog(std::string("stopping on ") + (received == SIGINT ? "SIGINT" : "SIGTERM"));
  devsim->stop();
  devsimLog("stopped");
  return 0;
}
