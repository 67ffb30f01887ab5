// tqh-parent: plays the desktop parent for one tqh, from a terminal or a
// script. Makes the two pipes of the parent link, starts tqh on them, sends
// every JSON line read on standard input to tqh as a message, and prints
// every message from tqh as one JSON line on standard output (the mapping
// of tools/common/PlistJson.h). End of input closes the parent's end of the
// link, which makes tqh exit; tqh-parent then reports tqh's exit status on
// standard error and exits with it.
//
//   tqh-parent [--tqh PATH] [--target ID] [--library ID] [-- EXTRA...]
//
// tqh is PATH, else $TQH_BINARY, else the tqh of the build tree that holds
// this tool (../../host/tqh from its folder). EXTRA arguments go to tqh after
// the others. A line that is not a JSON object in the mapping is reported on
// standard error with its number and skipped; blank lines are ignored.
// Exit status: tqh's; 128 + the signal that ended it; 2 for a wrong command
// line; 1 when the link cannot be set up.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sim/processlink/TQProcessLinkParent.h"
#include "tools/common/PlistJson.h"

namespace {

// How long tqh may take to open its ends of the pipes.
constexpr int kConnectTimeoutMs = 10000;

constexpr const char* kUsage =
    "usage: tqh-parent [--tqh PATH] [--target ID] [--library ID] [-- EXTRA...]\n"
    "Sends each JSON line of standard input to tqh as a message; prints each\n"
    "message from tqh as a JSON line. End of input ends the link.\n";

struct Options {
  std::string tqh;
  std::vector<std::string> tqhArguments;  // after --pipe R W
};

// One line on standard error; line breaks in the text flattened.
void complain(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  std::fprintf(stderr, "tqh-parent: %s\n", text.c_str());
  std::fflush(stderr);
}

std::string defaultTqh(const char* argv0) {
  if (const char* fromEnvironment = std::getenv("TQH_BINARY"); fromEnvironment && *fromEnvironment)
    return fromEnvironment;
  std::string self;
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  self = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string(argv0);
  const size_t slash = self.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : self.substr(0, slash);
  return folder + "/../../host/tqh";
}

// False (after a complaint) for a wrong command line.
bool parseOptions(int argc, char** argv, Options& options) {
  std::string tqh;
  std::vector<std::string> extra;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      extra.assign(argv + i + 1, argv + argc);
      break;
    }
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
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
    if (name != "--tqh" && name != "--target" && name != "--library") {
      complain("unknown option " + std::string(arg));
      return false;
    }
    if (!hasValue) {
      if (i + 1 >= argc) {
        complain(name + " needs a value");
        return false;
      }
      value = argv[++i];
    }
    if (name == "--tqh") {
      tqh = value;
    } else {
      options.tqhArguments.push_back(name);
      options.tqhArguments.push_back(value);
    }
  }
  options.tqh = tqh.empty() ? defaultTqh(argv[0]) : tqh;
  options.tqhArguments.insert(options.tqhArguments.end(), extra.begin(), extra.end());
  return true;
}

bool isBlank(const std::string& line) {
  return line.find_first_not_of(" \t\r") == std::string::npos;
}

// Standard input to tqh, on a thread of its own so that typed lines go out
// at once while messages from tqh are printed.
void sendInputLines(TQProcessLinkParent& parent) {
  std::string line;
  unsigned long long number = 0;
  while (std::getline(std::cin, line)) {
    ++number;
    if (isBlank(line)) continue;
    const std::string where = "line " + std::to_string(number);
    std::string error;
    const Plist message = plistFromJsonText(line, error);
    if (!message) {
      complain(where + ": " + error);
      continue;
    }
    if (!message->is(PlistType::Dictionary)) {
      complain(where + ": a message must be a JSON object");
      continue;
    }
    if (!parent.send(message, error)) complain(where + " not sent: " + error);
  }
  parent.closeToChild();
}

// Prints messages from tqh until it closes its end of the link.
void printMessages(TQProcessLinkParent& parent) {
  for (;;) {
    Plist message;
    switch (parent.receive(message, -1)) {
      case TQProcessLinkParent::Receive::Message: {
        std::string error;
        if (const auto text = plistToJsonText(message, error)) {
          std::fwrite(text->data(), 1, text->size(), stdout);
          std::fputc('\n', stdout);
          std::fflush(stdout);
        } else {
          complain("a message from tqh cannot be shown as JSON: " + error);
        }
        break;
      }
      case TQProcessLinkParent::Receive::NotDictionary:
        complain("a frame from tqh is not a property-list dictionary; skipped");
        break;
      case TQProcessLinkParent::Receive::Timeout:
        break;
      case TQProcessLinkParent::Receive::End:
        return;
      case TQProcessLinkParent::Receive::Truncated:
        complain("tqh's stream ended inside a frame");
        return;
      case TQProcessLinkParent::Receive::Oversize:
        complain("tqh announced a frame above the size limit; the link ends");
        return;
      case TQProcessLinkParent::Receive::Error:
        complain(std::string("reading from tqh failed: ") + std::strerror(errno));
        return;
    }
  }
}

// Reports how tqh ended and answers the status to exit with.
int reportExit(const TQProcessLinkChildExit& exit) {
  if (exit.exited) {
    std::fprintf(stderr, "tqh exited with status %d\n", exit.status);
    return exit.status;
  }
  std::fprintf(stderr, "tqh was killed by signal %d\n", exit.signal);
  return 128 + exit.signal;
}

}  // namespace

int main(int argc, char** argv) {
  // Writes to a tqh that has gone away, or to a closed standard output, must
  // fail with EPIPE rather than end this process before it reports.
  std::signal(SIGPIPE, SIG_IGN);

  Options options;
  if (!parseOptions(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  TQProcessLinkParent parent;
  std::string error;
  if (!parent.createPipes(error)) {
    complain(error);
    return 1;
  }
  std::vector<std::string> command{options.tqh};
  command.insert(command.end(), options.tqhArguments.begin(), options.tqhArguments.end());
  if (!parent.spawn(command, error)) {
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

  std::thread input(sendInputLines, std::ref(parent));
  printMessages(parent);
  parent.closeFromChild();
  const auto exit = parent.waitForExit(-1);
  const int status = exit ? reportExit(*exit) : 1;
  std::fflush(stdout);
  std::fflush(stderr);
  // The input thread may still wait for a line that never comes.
  input.detach();
  _exit(status);
}
