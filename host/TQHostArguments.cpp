// Reading tqh's command line with the platform's getopt_long.
#include "host/TQHostArguments.h"

#include <getopt.h>

#include <cstring>
#include <string_view>

#include "logging/TQLogging.h"
#include "platform/plist/Utf8.h"

const char* const kTQHostUsage =
    "usage: tqh --pipe READ_FIFO WRITE_FIFO --target DEVICE_ID [--library LIBRARY_ID]\n"
    "       tqh --help | --version\n"
    "\n"
    "Relays messages between the parent that started it (frames on the two\n"
    "FIFOs) and the sync service of the device DEVICE_ID, reached through the\n"
    "device broker at $KESTRANE_SOCKET (default /run/kestraned.sock). Runs\n"
    "until the parent link ends.\n"
    "\n"
    "Preferences: global.conf (shared by all applications) and tqh.conf (tqh's\n"
    "own), both in $TQ_PREFERENCES_DIR, else $XDG_CONFIG_HOME/tenquil, else\n"
    "$HOME/.config/tenquil. Logging is off unless they turn it on\n"
    "(TQOutputLevel, TQLogLevel); tqh.conf also takes the bounds\n"
    "TQInFlightLimit and TQQueueLimit (bytes, as 64MiB) and the trace's\n"
    "TQTraceFile and TQTraceBodies.\n"
    "\n"
    "Exit status: 0 when the parent link ends; 1 for fewer than four\n"
    "command-line entries; 2 without a usable --target; 3 when tqh cannot go\n"
    "on (out of memory), with one line on standard error. SIGTERM, SIGINT and\n"
    "SIGHUP end it in order (its last line, the trace's end) and then as\n"
    "killed by that signal.\n";

namespace {

// An option's value becomes the identifier only when it is UTF-8 text;
// otherwise the identifier keeps what it had, and a line says why.
void takeValue(std::optional<std::string>& identifier, const char* option, const char* value) {
  if (!isValidUtf8(value)) {
    TQLOG(kTQLogCategoryHost, 3, "Ignoring --%s: its value is not UTF-8 text", option);
    return;
  }
  identifier = value;
}

}  // namespace

TQHostArguments TQHostArguments::parse(int argc, char** argv) {
  static const option kOptions[] = {
      {"target", required_argument, nullptr, 't'},
      {"library", required_argument, nullptr, 'l'},
      {nullptr, 0, nullptr, 0},
  };

  TQHostArguments result;
  if (argc == 2) {
    const std::string_view only = argv[1];
    if (only == "--help" || only == "-h") result.request = Request::Help;
    if (only == "--version") result.request = Request::Version;
    if (result.request != Request::Run) return result;
  }

  // Behind the marker the parser sees the vector from position 3 on; it
  // takes that first entry (the write pipe) for the program name, so options
  // are read from position 4. Anything else: the whole command line.
  int count = argc;
  char** vector = argv;
  if (argc > 2 && std::strcmp(argv[1], "--pipe") == 0) {
    count = argc - 3;
    vector = argv + 3;
  }

  opterr = 0;  // unknown options, missing values: no output
  optind = 0;  // 0, not 1: a full re-initialisation of the parser's state
  int answer;
  // "--pipe R" leaves the parser an empty vector: nothing to read.
  while (count > 0 && (answer = getopt_long(count, vector, "tl", kOptions, nullptr)) != -1) {
    switch (answer) {
      case 't':
        // The short letter takes no value: nothing to take.
        if (optarg) takeValue(result.target, "target", optarg);
        break;
      case 'l':
        if (optarg) takeValue(result.library, "library", optarg);
        break;
      default:  // '?': unknown option or missing value, skipped silently
        // An unknown short letter is named alone (it may share its word
        // with others); a long option, unknown, ambiguous or without its
        // value, as written.
        if (optopt != 0 && optopt != 't' && optopt != 'l')
          result.skipped.push_back(std::string("-") + static_cast<char>(optopt));
        else if (optind > 0 && optind <= count)
          result.skipped.emplace_back(vector[optind - 1]);
        break;
    }
  }

  result.valid = argc >= 4;
  if (result.valid) {
    result.readPipe = argv[2];
    result.writePipe = argv[3];
  }
  return result;
}
