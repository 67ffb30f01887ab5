// tqh-parent: plays the desktop parent for one tqh, from a terminal or a
// script. Makes the two pipes of the parent link, starts tqh on them, sends
// every JSON line read on standard input to tqh as a message, and prints
// every message from tqh as one JSON line on standard output (the mapping
// of tools/common/PlistJson.h): standard output carries those lines and
// nothing else. tqh's own standard output, its log, goes to tqh-parent's
// standard error, or to the file that --log names. End of input, or a
// standard output that nobody reads any more, closes the parent's end of
// the link, which makes tqh exit; tqh-parent then reports tqh's exit status
// on standard error and exits with it. README.md beside this file has the
// details.
//
//   tqh-parent [--tqh PATH] [--target ID] [--library ID] [--log FILE] [-- EXTRA...]
//
// tqh is PATH, else $TQH_BINARY, else the tqh installed beside this tool
// (an install puts both in one folder), else the tqh of the build tree that
// holds it (../../host/tqh from its folder). EXTRA arguments go to tqh after
// the others. A line that is not a JSON object in the mapping is reported on
// standard error with its number and skipped; blank lines are ignored.
// Exit status: tqh's; 128 + the signal that ended it; 2 for a wrong command
// line; 1 when the link cannot be set up.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "parentlink/TQProcessLinkParent.h"
#include "tools/common/PlistJson.h"
#include "tools/common/PrintableText.h"
#include "tools/common/ToolCommandLine.h"

namespace {

constexpr const char* kName = "tqh-parent";

// How long tqh may take to open its ends of the pipes.
constexpr int kConnectTimeoutMs = 10000;

// tqh's exit statuses that mean it refused its command line.
constexpr int kTqhInvalidArguments = 1;
constexpr int kTqhNoDeviceIdentifier = 2;

constexpr const char* kUsage =
    "usage: tqh-parent [--tqh PATH] [--target ID] [--library ID] [--log FILE] [-- EXTRA...]\n"
    "       tqh-parent --help | --version\n"
    "\n"
    "Plays the desktop parent for one tqh: makes the two pipes, starts tqh on\n"
    "them, sends each JSON line of standard input to tqh as a message and\n"
    "prints each message from tqh as one JSON line on standard output. End of\n"
    "input, or a standard output that is closed, ends the link; tqh's exit\n"
    "status is then reported on standard error and is tqh-parent's own.\n"
    "\n"
    "  --tqh PATH     the tqh to run (default $TQH_BINARY, else the tqh\n"
    "                 installed beside tqh-parent, else the tqh of the build\n"
    "                 tree that holds tqh-parent)\n"
    "  --target ID    for tqh: the device to serve\n"
    "  --library ID   for tqh: the library identifier\n"
    "  --log FILE     append tqh's log (its standard output) to FILE; without\n"
    "                 it the log goes to standard error\n"
    "  -- EXTRA...    more arguments for tqh, after the others\n"
    "\n"
    "Exit status: tqh's; 128 + the signal that ended it; 2 for a wrong command\n"
    "line; 1 when the link cannot be set up.\n";

struct Options {
  std::string tqh;
  std::string log;                        // empty: standard error
  std::vector<std::string> tqhArguments;  // after --pipe R W
};

// One line on standard error, control bytes and bytes that are not UTF-8
// escaped.
void complain(const std::string& text) {
  const std::string line = std::string(kName) + ": " + printableText(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The tqh to run when no --tqh is given: $TQH_BINARY, else the first of
// `places` that is an executable file. Empty when there is none; `places`
// then names where it looked.
std::string defaultTqh(const char* argv0, std::vector<std::string>& places) {
  if (const char* fromEnvironment = std::getenv("TQH_BINARY"); fromEnvironment && *fromEnvironment)
    return fromEnvironment;
  std::string self;
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  self = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string(argv0);
  const size_t slash = self.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : self.substr(0, slash);
  // Installed: both programs in one bin folder. Built: tools/tqh-parent/
  // and host/ of one build tree.
  places = {folder + "/tqh", folder + "/../../host/tqh"};
  for (const std::string& place : places)
    if (access(place.c_str(), X_OK) == 0) return place;
  return "";
}

// -1 to go on; otherwise the status to exit with at once (0 after --help
// or --version, kToolUsageStatus after the one line about a wrong option,
// 1 when no tqh is named and none is found).
int parseOptions(int argc, char** argv, Options& options) {
  std::string tqh;
  std::vector<std::string> extra;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      extra.assign(argv + i + 1, argv + argc);
      break;
    }
    if (arg == "--help" || arg == "-h") return toolPrintHelp(kUsage);
    if (arg == "--version") return toolPrintVersion(kName);
    std::string name;
    std::string value;
    bool hasValue = false;
    if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = std::string(arg.substr(0, eq));
      value = std::string(arg.substr(eq + 1));
      hasValue = true;
    } else {
      name = std::string(arg);
    }
    if (name != "--tqh" && name != "--target" && name != "--library" && name != "--log")
      return toolUsageError(
          kName,
          (name.starts_with("-") ? "unknown option " : "unexpected argument ") + std::string(arg));
    if (!hasValue) {
      if (i + 1 >= argc) return toolUsageError(kName, name + " needs a value");
      value = argv[++i];
    }
    if (name == "--tqh") {
      tqh = value;
    } else if (name == "--log") {
      if (value.empty()) return toolUsageError(kName, "--log needs a file name");
      options.log = value;
    } else {
      options.tqhArguments.push_back(name);
      options.tqhArguments.push_back(value);
    }
  }
  if (tqh.empty()) {
    std::vector<std::string> places;
    tqh = defaultTqh(argv[0], places);
    if (tqh.empty()) {
      complain("no tqh found beside tqh-parent (" + places[0] + ") nor in its build tree (" +
               places[1] + "); name one with --tqh PATH or $TQH_BINARY");
      return 1;
    }
  }
  options.tqh = tqh;
  options.tqhArguments.insert(options.tqhArguments.end(), extra.begin(), extra.end());
  return -1;
}

bool isBlank(const std::string& line) {
  return line.find_first_not_of(" \t\r") == std::string::npos;
}

// Standard input to tqh, on a thread of its own so that typed lines go out
// at once while messages from tqh are printed. Ends at the end of input or
// when `stop` becomes readable, and then closes the parent's end of R,
// which tqh takes for the end of the link.
class InputSender {
 public:
  InputSender(TQProcessLinkParent& parent, int stop) : _parent(parent), _stop(stop) {}

  void run() {
    std::string pending;
    unsigned long long number = 0;
    for (;;) {
      pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {_stop, POLLIN, 0}};
      if (poll(watched, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (watched[1].revents != 0) break;
      char chunk[64 * 1024];
      const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        // A last line without its newline still counts.
        if (!pending.empty()) _sendLine(pending, ++number);
        break;
      }
      pending.append(chunk, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t newline; (newline = pending.find('\n', start)) != std::string::npos;
           start = newline + 1)
        _sendLine(pending.substr(start, newline - start), ++number);
      pending.erase(0, start);
    }
    _parent.closeToChild();
  }

 private:
  void _sendLine(const std::string& line, unsigned long long number) {
    if (isBlank(line)) return;
    const std::string where = "line " + std::to_string(number);
    std::string error;
    const Plist message = plistFromJsonText(line, error);
    if (!message) {
      complain(where + ": " + error);
      return;
    }
    if (!message->is(PlistType::Dictionary)) {
      complain(where + ": a message must be a JSON object");
      return;
    }
    if (!_parent.send(message, error)) complain(where + " not sent: " + error);
  }

  TQProcessLinkParent& _parent;
  const int _stop;
};

// Prints messages from tqh until it closes its end of the link. When
// standard output stops taking lines (a reader that went away, as with
// `| head -1`), says so once, calls `endInput` so that the link ends as at
// the end of input, and reads on without printing until tqh has closed its
// end: a tqh blocked writing to its parent could not see the end.
template <class EndInput>
void printMessages(TQProcessLinkParent& parent, EndInput endInput) {
  bool printing = true;
  for (;;) {
    Plist message;
    std::string reason;
    switch (parent.receive(message, -1, reason)) {
      case TQProcessLinkParent::Receive::Message: {
        if (!printing) break;
        std::string error;
        if (const auto text = plistToJsonText(message, error)) {
          std::string line = *text + "\n";
          if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
              std::fflush(stdout) != 0) {
            complain(std::string("standard output is closed (") + std::strerror(errno) +
                     "); ending the link");
            printing = false;
            endInput();
          }
        } else {
          complain("a message from tqh cannot be shown as JSON: " + error);
        }
        break;
      }
      case TQProcessLinkParent::Receive::NotDictionary:
        complain("a frame from tqh is not a property-list dictionary; skipped");
        break;
      case TQProcessLinkParent::Receive::Timeout: break;
      case TQProcessLinkParent::Receive::End: return;
      case TQProcessLinkParent::Receive::Truncated:
        complain("tqh's stream ended inside a frame");
        return;
      case TQProcessLinkParent::Receive::Oversize:
        complain("tqh announced a frame above the size limit; the link ends");
        return;
      case TQProcessLinkParent::Receive::Error:
        complain("reading from tqh failed: " + reason);
        return;
    }
  }
}

// Reports how tqh ended and answers the status to exit with. The statuses
// with which tqh refuses its command line are named as such; tqh's own
// line about it, on the standard error it shares with this process, comes
// before.
int reportExit(const TQProcessLinkChildExit& exit) {
  if (!exit.exited) {
    std::fprintf(stderr, "tqh was killed by signal %d\n", exit.signal);
    return 128 + exit.signal;
  }
  const char* why = "";
  if (exit.status == kTqhInvalidArguments)
    why = ": tqh refused its command line (fewer than four entries)";
  else if (exit.status == kTqhNoDeviceIdentifier)
    why = ": tqh refused its command line (no usable --target DEVICE_ID)";
  std::fprintf(stderr, "tqh exited with status %d%s\n", exit.status, why);
  return exit.status;
}

}  // namespace

int main(int argc, char** argv) {
  // Writes to a tqh that has gone away, or to a closed standard output, must
  // fail with EPIPE rather than end this process before it reports.
  std::signal(SIGPIPE, SIG_IGN);

  Options options;
  if (const int status = parseOptions(argc, argv, options); status >= 0) return status;
  // tqh's log: the --log file, else this process's standard error.
  int log = STDERR_FILENO;
  if (!options.log.empty()) {
    log = open(options.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) {
      complain("cannot open the log file " + options.log + ": " + std::strerror(errno));
      return 1;
    }
  }
  TQProcessLinkParent parent;
  std::string error;
  if (!parent.createPipes(error)) {
    complain(error);
    return 1;
  }
  std::vector<std::string> command{options.tqh};
  command.insert(command.end(), options.tqhArguments.begin(), options.tqhArguments.end());
  const bool spawned = parent.spawn(command, error, log);
  if (log != STDERR_FILENO) close(log);
  if (!spawned) {
    complain(error);
    return 1;
  }
  if (!parent.connect(kConnectTimeoutMs, error)) {
    complain(error);
    if (const auto exit = parent.waitForExit(1000)) return reportExit(*exit);
    return 1;  // the destructor ends tqh
  }
  // Names are no longer needed once both ends are open.
  parent.removePipes();

  int stop[2];
  if (pipe2(stop, O_CLOEXEC) != 0) {
    complain(std::string("cannot make a pipe: ") + std::strerror(errno));
    return 1;
  }
  std::atomic<bool> stopped{false};
  const auto endInput = [&] {
    if (stopped.exchange(true)) return;
    const char byte = 0;
    (void)!write(stop[1], &byte, 1);
  };
  InputSender sender(parent, stop[0]);
  std::thread input([&sender] { sender.run(); });
  printMessages(parent, endInput);
  parent.closeFromChild();
  const auto exit = parent.waitForExit(-1);
  const int status = exit ? reportExit(*exit) : 1;
  std::fflush(stdout);
  std::fflush(stderr);
  // tqh has ended: the input thread ends at once once told, and a send of
  // its fails with EPIPE.
  endInput();
  input.join();
  close(stop[0]);
  close(stop[1]);
  _exit(status);
}
