// Outside text (a path, an identifier, a command-line word) made safe for
// one diagnostic line: a control byte becomes \xNN, so that a line break or
// a terminal escape in the text cannot split the line or act on the
// terminal. Header-only; any thread.
#pragma once

#include <string>
#include <string_view>

// Appends `byte` as \xNN, two lower-case hex digits.
inline void appendEscapedByte(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 15];
}

// True for the bytes that never go to a terminal as they are: below 0x20,
// and 0x7f.
inline bool isControlByte(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

// `text` with each control byte written as \xNN; every other byte as it is.
inline std::string escapeControlBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (isControlByte(byte))
      appendEscapedByte(out, byte);
    else
      out += c;
  }
  return out;
}
