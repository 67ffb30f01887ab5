#include "tools/tqh-devsim/DevsimOptions.h"

#include <cstdlib>
#include <fstream>

const char* const kDevsimUsage =
    "usage: tqh-devsim [--socket PATH] [--control PATH]\n"
    "                  [--device IDENTIFIER[,wifi][,unpaired]]... [--devices FILE]\n"
    "                  [--service-socket PATH]\n"
    "       tqh-devsim ctl [--control PATH | --socket PATH] COMMAND ARGS...\n"
    "\n"
    "Plays the device broker and its devices. Prints \"ready\" on standard\n"
    "output once both sockets accept connections, logs one line a request on\n"
    "standard error, and ends cleanly on SIGINT and SIGTERM.\n"
    "\n"
    "  --socket PATH          broker socket (default $KESTRANE_SOCKET, else\n"
    "                         /run/kestraned.sock)\n"
    "  --control PATH         control socket (default: the broker socket + .ctl)\n"
    "  --device DECLARATION   attach a device at start: by cable and paired\n"
    "                         unless ,wifi or ,unpaired follow; may repeat, also\n"
    "                         with one identifier to attach it both ways\n"
    "  --devices FILE         more declarations, one a line (# comments)\n"
    "  --service-socket PATH  hand each sync-service connection to the Unix\n"
    "                         socket PATH instead of the built-in sync service\n"
    "\n"
    "Control commands (tqh-devsim ctl help lists them): attach, detach, list,\n"
    "pair, unpair, fail, break, pending-faults, notify, notify-heard, send,\n"
    "send-raw, idle-exit, close, received, wait-service, wait-received,\n"
    "wait-observed, restart-broker.\n"
    "\n"
    "Exit status: 0 after SIGINT or SIGTERM; 1 when a socket cannot be set up;\n"
    "2 for a wrong command line. tqh-devsim --version prints the version.\n";

const char* const kControlClientUsage =
    "usage: tqh-devsim ctl [--control PATH | --socket PATH] COMMAND ARGS...\n"
    "       tqh-devsim ctl --help\n"
    "\n"
    "Sends one command to the daemon's control socket (default: the broker\n"
    "socket $KESTRANE_SOCKET + .ctl; --socket names the broker socket, --control\n"
    "the control socket itself) and prints its reply: the text after \"ok\", or\n"
    "the lines of a listing, on standard output; an error on standard error.\n"
    "\"tqh-devsim ctl help COMMAND\" asks the daemon about one command.\n"
    "\n"
    "Exit status: 0 ok; 1 the daemon refused the command; 2 the daemon cannot be\n"
    "reached, or a wrong command line.\n"
    "\n"
    "Commands:\n";

std::string defaultBrokerSocket() {
  const char* fromEnvironment = std::getenv("KESTRANE_SOCKET");
  if (fromEnvironment && *fromEnvironment) return fromEnvironment;
  return kKNDefaultBrokerSocket;
}

std::string controlPathFor(const std::string& brokerSocket) { return brokerSocket + ".ctl"; }

std::string identifierProblem(std::string_view identifier) {
  if (identifier.empty()) return "a device identifier may not be empty";
  // In a devices file such a name would be skipped as a comment line, so it is refused everywhere.
  if (identifier.front() == '#')
    return "device identifier \"" + std::string(identifier) + "\" may not begin with '#'";
  for (const char c : identifier) {
    const auto byte = static_cast<unsigned char>(c);
    // What passes is 0x21 to 0x7E; the bytes of a multi-byte UTF-8 character are 0x80 and above
    // and fail the upper bound. A comma is out because it starts the suffixes.
    if (byte <= 0x20 || byte >= 0x7f || c == ',' || c == '@')
      return "device identifier \"" + std::string(identifier) +
             "\" may hold only printable ASCII without white space, ',' or '@'";
  }
  return {};
}

std::optional<DeviceDeclaration> parseDeviceDeclaration(std::string_view text, std::string& error) {
  DeviceDeclaration device;
  const size_t comma = text.find(',');
  device.identifier = std::string(text.substr(0, comma));
  if (std::string problem = identifierProblem(device.identifier); !problem.empty()) {
    error = problem;
    return std::nullopt;
  }
  std::string_view rest =
      comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  while (comma != std::string_view::npos) {
    const size_t next = rest.find(',');
    const std::string_view suffix = rest.substr(0, next);
    if (suffix == "wifi") {
      device.interface = kKNInterfaceWiFi;
    } else if (suffix == "cable") {
      device.interface = kKNInterfaceCable;
    } else if (suffix == "unpaired") {
      device.paired = false;
    } else if (suffix == "paired") {
      device.paired = true;
    } else {
      error = "unknown suffix \"" + std::string(suffix) + "\" in device \"" + std::string(text) +
              "\" (known: cable, wifi, paired, unpaired)";
      return std::nullopt;
    }
    if (next == std::string_view::npos) break;
    rest = rest.substr(next + 1);
  }
  return device;
}

bool readDevicesFile(const std::string& path, std::vector<DeviceDeclaration>& devices,
                     std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read devices file " + path;
    return false;
  }
  std::string line;
  unsigned long number = 0;
  while (std::getline(in, line)) {
    ++number;
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    const size_t last = line.find_last_not_of(" \t\r");
    std::string why;
    const auto device =
        parseDeviceDeclaration(std::string_view(line).substr(first, last + 1 - first), why);
    if (!device) {
      error = path + ":" + std::to_string(number) + ": " + why;
      return false;
    }
    devices.push_back(*device);
  }
  if (in.bad()) {
    error = "cannot read devices file " + path;
    return false;
  }
  return true;
}

namespace {

// Splits "--name=value" or takes the value from the next argument. False
// with an error when the value is missing or empty.
bool optionValue(const std::vector<std::string>& args, size_t& i, const std::string& name,
                 std::string& value, std::string& error) {
  const std::string& arg = args[i];
  // `name` is the part of the argument before its first '=', so any '=' further on belongs to the
  // value: "--socket=/tmp/a=b" gives "/tmp/a=b".
  if (arg.size() > name.size() && arg[name.size()] == '=') {
    value = arg.substr(name.size() + 1);
  } else if (i + 1 < args.size()) {
    // Moves the caller's index onto the value, so its loop does not read it as an option. The
    // value is taken even when it begins with "--".
    value = args[++i];
  } else {
    error = name + " needs a value";
    return false;
  }
  if (value.empty()) {
    error = name + " needs a value that is not empty";
    return false;
  }
  return true;
}

// The option that `arg` names, "--name" of "--name=value"; empty when
// `arg` is not an option.
std::string optionName(const std::string& arg) {
  if (!arg.starts_with("--")) return {};
  return arg.substr(0, arg.find('='));
}

}  // namespace

bool parseDevsimOptions(const std::vector<std::string>& args, DevsimOptions& options,
                        std::string& error) {
  options = DevsimOptions{};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    if (arg == "--version") {
      options.version = true;
      continue;
    }
    const std::string name = optionName(arg);
    std::string value;
    if (name == "--socket" || name == "--control" || name == "--device" || name == "--devices" ||
        name == "--service-socket") {
      if (!optionValue(args, i, name, value, error)) return false;
    } else {
      error = name.empty() ? "unexpected argument \"" + arg + "\"" : "unknown option " + name;
      return false;
    }
    if (name == "--socket") {
      options.socketPath = value;
    } else if (name == "--control") {
      options.controlPath = value;
    } else if (name == "--service-socket") {
      options.serviceSocket = value;
    } else if (name == "--devices") {
      // The file's declarations go in at this point of the command line, between the --device
      // options around it; a repeated path option instead keeps its last value.
      if (!readDevicesFile(value, options.devices, error)) return false;
    } else {
      const auto device = parseDeviceDeclaration(value, error);
      if (!device) return false;
      options.devices.push_back(*device);
    }
  }
  // Done after the loop so that the order of options does not matter: --socket /tmp/b without
  // --control gives the control path /tmp/b.ctl, wherever it stands.
  if (options.socketPath.empty()) options.socketPath = defaultBrokerSocket();
  if (options.controlPath.empty()) options.controlPath = controlPathFor(options.socketPath);
  if (options.controlPath == options.socketPath || options.serviceSocket == options.socketPath ||
      options.serviceSocket == options.controlPath) {
    error = "the broker socket, the control socket and the service socket must be different paths";
    return false;
  }
  return true;
}

bool parseControlClientOptions(const std::vector<std::string>& args, std::string& controlPath,
                               std::vector<std::string>& command, std::string& error, bool* help) {
  controlPath.clear();
  command.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    // With a null `help` these are not special: "--help" is then an unknown option and "-h" a
    // command word. `*help` is never set to false here, so the caller must initialise it.
    if (help && (args[i] == "--help" || args[i] == "-h")) {
      *help = true;
      return true;
    }
    const std::string name = optionName(args[i]);
    // The first word that is not an option starts the command; whatever follows, dashes included,
    // goes into `command` unread.
    if (name.empty()) break;
    // optionName() answers "--" for a bare "--", so it passes the test above and must be caught
    // before the unknown-option check. It lets a command begin with dashes.
    if (args[i] == "--") {
      ++i;
      break;
    }
    if (name != "--control" && name != "--socket") {
      error = "unknown option " + name;
      return false;
    }
    // A filled `controlPath` serves as the mark that one of the two was given; optionValue()
    // refuses empty values, so the mark is reliable.
    if (!controlPath.empty()) {
      error = "give --control or --socket once";
      return false;
    }
    std::string value;
    if (!optionValue(args, i, name, value, error)) return false;
    controlPath = name == "--control" ? value : controlPathFor(value);
  }
  if (i >= args.size()) {
    error = "no command given";
    return false;
  }
  command.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (controlPath.empty()) controlPath = controlPathFor(defaultBrokerSocket());
  return true;
}
