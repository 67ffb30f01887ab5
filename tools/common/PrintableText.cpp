#include "tools/common/PrintableText.h"

#include "platform/plist/Utf8.h"
#include "platform/runtime/PrintableText.h"

namespace {

// The length a well-formed sequence that starts with `lead` would have; 0
// for a byte that cannot start one.
size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

std::string printableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const size_t length = sequenceLength(byte);
    if (isControlByte(byte) || length == 0 || i + length > text.size() ||
        !isValidUtf8(text.substr(i, length))) {
      appendEscapedByte(out, byte);
      ++i;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  return out;
}
