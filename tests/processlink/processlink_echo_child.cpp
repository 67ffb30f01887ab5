// A stand-in child for the parent-link tests: runs the child side of the
// link on `--pipe R W` and answers each message from the parent.
//   {"Command": "Exit", "Params": {"Status": n}}  ends the process at once with n
//   {"Command": "Args"}     answers {"Command": "Args", "Params": {"Arguments": [...]}}
//                           with every command-line argument from argv[0] on
//   anything else           sent back unchanged
// Arguments after the pipes: "--exit-before-open N" exits with N without
// opening the pipes; "--never-open" waits forever without opening them;
// "--hold-reading" holds the link's reading from the start.
// Exit status when the link ends: 100 + the run result if the link broke or
// could not be opened, else, once every answer has been written or lost, 0
// when every one went out (or nothing was sent) and kTQProcessLinkWriteFailed
// when one was lost.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/processlink/TQProcessLink.h"

namespace {

int gArgc = 0;
char** gArgv = nullptr;
int gLastSendResult = kTQProcessLinkSent;

std::string commandOf(const Plist& message) {
  const Plist command = message->get("Command");
  const std::string_view* text = command ? command->stringValue() : nullptr;
  return text ? std::string(*text) : std::string();
}

int32_t answer(const Plist& message, void*) {
  const std::string command = commandOf(message);
  if (command == "Exit") {
    const Plist params = message->get("Params");
    const Plist status = params ? params->get("Status") : nullptr;
    _exit(status && status->int64Value() ? static_cast<int>(*status->int64Value()) : 0);
  }
  if (command == "Args") {
    MutablePlist arguments = PlistValue::array();
    for (int i = 0; i < gArgc; ++i) arguments->append(PlistValue::string(gArgv[i]));
    gLastSendResult = TQProcessLinkSendMessageToParent(
        PlistValue::dictionary({{"Command", PlistValue::string("Args")},
                                {"Params", PlistValue::dictionary({{"Arguments", arguments}})}}));
    return 0;
  }
  gLastSendResult = TQProcessLinkSendMessageToParent(message);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  gArgc = argc;
  gArgv = argv;
  if (argc < 4 || std::strcmp(argv[1], "--pipe") != 0) return 64;
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], "--exit-before-open") == 0 && i + 1 < argc)
      return std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--never-open") == 0)
      for (;;) pause();
    if (std::strcmp(argv[i], "--hold-reading") == 0) TQProcessLinkHoldReading(true);
  }
  const int result = TQProcessLinkRunChild(argv[2], argv[3], answer, nullptr);
  if (result != kTQProcessLinkEnded) return 100 + result;
  // The sends only handed the answers to the link's writer thread.
  const int flushed = TQProcessLinkFlushToParent();
  const bool taken =
      gLastSendResult == kTQProcessLinkSent || gLastSendResult == kTQProcessLinkSentAboveBound;
  return taken ? flushed : gLastSendResult;
}
