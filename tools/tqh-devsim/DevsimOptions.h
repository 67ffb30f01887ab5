// The daemon's command line and its devices file, and the default socket
// paths that the daemon and `tqh-devsim ctl` agree on. Pure parsing: no
// sockets are touched. Free functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kestrane/Kestrane.h"

// One attachment to make at start.
struct DeviceDeclaration {
  std::string identifier;
  uint32_t interface = kKNInterfaceCable;
  bool paired = true;
};

struct DevsimOptions {
  std::string socketPath;                  // the broker socket
  std::string controlPath;                 // the control socket
  std::vector<DeviceDeclaration> devices;  // in the order given
  std::string serviceSocket;               // empty: the built-in sync service answers
  bool help = false;                       // --help or -h: print kDevsimUsage and end
  bool version = false;                    // --version: print the version and end
};

// The texts that --help and `ctl --help` print.
extern const char* const kDevsimUsage;
extern const char* const kControlClientUsage;

// $KESTRANE_SOCKET when set and not empty, else the library's default.
std::string defaultBrokerSocket();
// The control socket that goes with a broker socket: its path plus ".ctl".
std::string controlPathFor(const std::string& brokerSocket);

// Empty when `identifier` can name a device on the command line and in
// the control protocol; else why not. Identifiers are printable ASCII
// without white space, ',' or '@', and do not begin with '#'.
std::string identifierProblem(std::string_view identifier);

// "IDENTIFIER[,cable|,wifi][,paired|,unpaired]": cable and paired unless
// a suffix says otherwise; a later suffix overrides an earlier one.
std::optional<DeviceDeclaration> parseDeviceDeclaration(std::string_view text, std::string& error);

// A devices file: one declaration a line, white space around it trimmed;
// blank lines and lines beginning with '#' are skipped. Appends to
// `devices`; false with an error naming the file and line.
bool readDevicesFile(const std::string& path, std::vector<DeviceDeclaration>& devices,
                     std::string& error);

// The daemon's arguments, without the program name. Options take their
// value as the next argument or after '='. False with one line in `error`
// for an unknown option, a missing or empty value, a bad declaration or an
// unreadable devices file.
bool parseDevsimOptions(const std::vector<std::string>& args, DevsimOptions& options,
                        std::string& error);

// `tqh-devsim ctl [--control PATH | --socket PATH] COMMAND ARGS...`, the
// arguments after "ctl". `controlPath` is the control socket to use;
// `command` the words of the control line. `*help` (when given) becomes
// true for --help or -h in the options' place; nothing else is then read.
bool parseControlClientOptions(const std::vector<std::string>& args, std::string& controlPath,
                               std::vector<std::string>& command, std::string& error,
                               bool* help = nullptr);
