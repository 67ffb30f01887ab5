// Fuzz target of the validating scan of a binary property list: on every
// input it must answer what the reader answers. The scan accepts exactly
// the inputs that readBinaryPlist decodes, and of those it must tell the
// same: whether the top is a dictionary, whether the dictionary is one that
// TQMessage relays unchanged, its session, and its "Command" (present, an
// ASCII string object, and the text). Any disagreement aborts, which
// libFuzzer records as a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "message/TQMessage.h"
#include "platform/plist/BinaryPlist.h"
#include "platform/plist/PlistValue.h"

namespace {

[[noreturn]] void finding(const char* what, const Plist& value, const TQMessageScan& scan) {
  std::fprintf(stderr,
               "plist_scan_fuzz: %s\nscan: dictionary %d relaysUnchanged %d session %u commandPresent %d "
               "commandAscii %d command '%.*s'\nvalue: %s\n",
               what, scan.dictionary, scan.relaysUnchanged, scan.session, scan.commandPresent, scan.commandAscii,
               static_cast<int>(scan.command.size()), scan.command.data(), plistDescribe(value, 2048).c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  const Plist value = readBinaryPlist(input);
  TQMessageScan scan;
  scan.session = 77;  // the scan must reset what it does not fill
  const bool accepted = TQMessage::scan(input, scan);
  if (accepted != (value != nullptr))
    finding(accepted ? "scan accepted what the reader refused" : "scan refused what the reader read", value, scan);
  if (!accepted) {
    if (scan.dictionary || scan.relaysUnchanged || scan.session || scan.commandPresent || !scan.command.empty())
      finding("a refusing scan left fields set", value, scan);
    return 0;
  }
  const bool dictionary = value->is(PlistType::Dictionary);
  if (scan.dictionary != dictionary) finding("scan disagrees on a dictionary at the top", value, scan);
  const bool relays = TQMessage::relaysUnchanged(value);
  if (scan.relaysUnchanged != relays) finding("scan disagrees on relaysUnchanged", value, scan);
  if (relays && scan.session != *value->get("Session")->uint64Value())
    finding("scan disagrees on the session", value, scan);
  if (!relays && scan.session != 0) finding("scan set a session without relaysUnchanged", value, scan);
  const PlistValue* command = dictionary ? value->find("Command") : nullptr;
  if (scan.commandPresent != (command != nullptr)) finding("scan disagrees on a Command key", value, scan);
  const std::string_view* text = command ? command->stringValue() : nullptr;
  if (scan.commandAscii) {
    if (!text || *text != scan.command) finding("scan disagrees on the Command text", value, scan);
    // The text views the input.
    if (!scan.command.empty() && (reinterpret_cast<const uint8_t*>(scan.command.data()) < data ||
                                  reinterpret_cast<const uint8_t*>(scan.command.data()) + scan.command.size() >
                                      data + size))
      finding("the Command text is not a view of the input", value, scan);
  } else if (!scan.command.empty()) {
    finding("a Command text without an ASCII string", value, scan);
  }
  // An ASCII string object decodes to a string of bytes below 0x80.
  if (scan.commandAscii && !std::all_of(text->begin(), text->end(), [](char c) { return (c & 0x80) == 0; }))
    finding("an ASCII Command with a byte of 0x80 or above", value, scan);
  // Reading and scanning again answers the same (the thread's tables are
  // reused from call to call).
  TQMessageScan again;
  if (!TQMessage::scan(input, again) || again.relaysUnchanged != scan.relaysUnchanged ||
      again.session != scan.session || again.command != scan.command)
    finding("a second scan of the same bytes disagreed", value, scan);
  return 0;
}
