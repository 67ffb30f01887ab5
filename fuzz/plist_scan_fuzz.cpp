// Fuzz target of the validating scan of a binary property list: on every
// input it must answer what the reader answers. The scan accepts exactly
// the inputs that readBinaryPlist decodes, and of those it must tell the
// same: whether the top is a dictionary, whether the dictionary is one that
// TQMessage relays unchanged, its session, and its "Command" (present, an
// ASCII string object, and the text), and whether the bytes hold nothing
// but their values, against a plain walk that counts how often each byte
// is covered. Any disagreement aborts, which libFuzzer records as a
// finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "message/TQMessage.h"
#include "platform/plist/BinaryPlist.h"
#include "platform/plist/PlistValue.h"

namespace {

[[noreturn]] void finding(const char* what, const Plist& value, const TQMessageScan& scan) {
  std::fprintf(
      stderr,
      "plist_scan_fuzz: %s\nscan: dictionary %d relaysUnchanged %d session %u commandPresent %d "
      "commandAscii %d command '%.*s'\nvalue: %s\n",
      what, scan.dictionary, scan.relaysUnchanged, scan.session, scan.commandPresent,
      scan.commandAscii, static_cast<int>(scan.command.size()), scan.command.data(),
      plistDescribe(value, 2048).c_str());
  std::fflush(stderr);
  std::abort();
}

uint64_t bigEndian(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// The bytes of the object at `pos` of an accepted input: its marker, its
// count and what follows them.
size_t objectBytes(const uint8_t* d, size_t pos, size_t refSize, size_t& count, size_t& refsAt) {
  const unsigned kind = d[pos] >> 4;
  const unsigned low = d[pos] & 0x0F;
  if (kind == 0x0) return 1;
  if (kind == 0x1 || kind == 0x2) return 1 + (size_t{1} << low);
  if (kind == 0x3) return 9;
  size_t head = 1;
  count = low;
  if (low == 0x0F) {
    const size_t width = size_t{1} << (d[pos + 1] & 0x0F);
    count = static_cast<size_t>(bigEndian(d + pos + 2, width));
    head = 2 + width;
  }
  refsAt = pos + head;
  const size_t unit = kind == 0x4 || kind == 0x5 ? 1
                      : kind == 0x6              ? 2
                      : kind == 0xA              ? refSize
                                                 : 2 * refSize;
  return head + count * unit;
}

// Whether the accepted input holds its values and nothing else, found the
// plain way: every byte between the header and the offset table covered
// exactly once by the objects reached from the top, every entry reached,
// the table filling the room up to the trailer, and the trailer's unused
// bytes and sort version zero.
bool holdsOnlyValues(std::span<const uint8_t> input) {
  const uint8_t* d = input.data();
  const uint8_t* t = d + input.size() - 32;
  for (size_t i = 0; i < 6; ++i)
    if (t[i] != 0) return false;
  const size_t offsetSize = t[6];
  const size_t refSize = t[7];
  const size_t count = static_cast<size_t>(bigEndian(t + 8, 8));
  const size_t top = static_cast<size_t>(bigEndian(t + 16, 8));
  const size_t table = static_cast<size_t>(bigEndian(t + 24, 8));
  if (table + count * offsetSize != input.size() - 32) return false;
  std::vector<uint32_t> covered(table, 0);
  std::vector<bool> reached(count, false);
  std::vector<size_t> next{top};
  while (!next.empty()) {
    const size_t index = next.back();
    next.pop_back();
    if (reached[index]) continue;
    reached[index] = true;
    const size_t pos = static_cast<size_t>(bigEndian(d + table + index * offsetSize, offsetSize));
    size_t n = 0;
    size_t refsAt = 0;
    const size_t bytes = objectBytes(d, pos, refSize, n, refsAt);
    for (size_t b = pos; b < pos + bytes; ++b) ++covered[b];
    const unsigned kind = d[pos] >> 4;
    if (kind == 0xA || kind == 0xD)
      for (size_t r = 0; r < (kind == 0xD ? 2 : 1) * n; ++r)
        next.push_back(static_cast<size_t>(bigEndian(d + refsAt + r * refSize, refSize)));
  }
  if (!std::all_of(reached.begin(), reached.end(), [](bool r) { return r; })) return false;
  return std::all_of(covered.begin() + 8, covered.end(), [](uint32_t c) { return c == 1; });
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
    finding(
        accepted ? "scan accepted what the reader refused" : "scan refused what the reader read",
        value, scan);
  if (!accepted) {
    if (scan.dictionary || scan.relaysUnchanged || scan.session || scan.commandPresent ||
        !scan.command.empty())
      finding("a refusing scan left fields set", value, scan);
    return 0;
  }
  const bool dictionary = value->is(PlistType::Dictionary);
  if (scan.dictionary != dictionary)
    finding("scan disagrees on a dictionary at the top", value, scan);
  const bool relays = TQMessage::relaysUnchanged(value);
  if (scan.relaysUnchanged != relays) finding("scan disagrees on relaysUnchanged", value, scan);
  if (relays && scan.session != *value->get("Session")->uint64Value())
    finding("scan disagrees on the session", value, scan);
  if (!relays && scan.session != 0)
    finding("scan set a session without relaysUnchanged", value, scan);
  const PlistValue* command = dictionary ? value->find("Command") : nullptr;
  if (scan.commandPresent != (command != nullptr))
    finding("scan disagrees on a Command key", value, scan);
  const std::string_view* text = command ? command->stringValue() : nullptr;
  if (scan.commandAscii) {
    if (!text || *text != scan.command) finding("scan disagrees on the Command text", value, scan);
    // The text views the input.
    if (!scan.command.empty() &&
        (reinterpret_cast<const uint8_t*>(scan.command.data()) < data ||
         reinterpret_cast<const uint8_t*>(scan.command.data()) + scan.command.size() > data + size))
      finding("the Command text is not a view of the input", value, scan);
  } else if (!scan.command.empty()) {
    finding("a Command text without an ASCII string", value, scan);
  }
  // An ASCII string object decodes to a string of bytes below 0x80.
  if (scan.commandAscii &&
      !std::all_of(text->begin(), text->end(), [](char c) { return (c & 0x80) == 0; }))
    finding("an ASCII Command with a byte of 0x80 or above", value, scan);
  if (scan.valuesOnly != holdsOnlyValues(input))
    finding("scan disagrees on whether only values are there", value, scan);
  // Reading and scanning again answers the same (the thread's tables are
  // reused from call to call).
  TQMessageScan again;
  if (!TQMessage::scan(input, again) || again.relaysUnchanged != scan.relaysUnchanged ||
      again.session != scan.session || again.command != scan.command)
    finding("a second scan of the same bytes disagreed", value, scan);
  return 0;
}
