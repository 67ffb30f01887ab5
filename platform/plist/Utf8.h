// UTF-8 checks and encoding shared by the property-list reader and writer
// and by whoever must know that outside text is well-formed UTF-8 (the
// command line, the JSON tools) or must write a code point as UTF-8 (the
// log formatter).
//
// Plain functions on values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The number of UTF-16 units of `s`, or std::string::npos when `s` is not
// well-formed UTF-8 (overlong forms, surrogates and code points above
// U+10FFFF are refused).
inline size_t utf8Utf16Units(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  size_t units = 0;
  for (size_t i = 0; i < n;) {
    const unsigned c = p[i];
    if (c < 0x80) {
      i += 1;
      units += 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(i + 1)) return std::string::npos;
      i += 2;
      units += 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(i + 1) || !cont(i + 2)) return std::string::npos;
      if (c == 0xE0 && p[i + 1] < 0xA0) return std::string::npos;   // overlong
      if (c == 0xED && p[i + 1] >= 0xA0) return std::string::npos;  // a surrogate
      i += 3;
      units += 1;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return std::string::npos;
      if (c == 0xF0 && p[i + 1] < 0x90) return std::string::npos;   // overlong
      if (c == 0xF4 && p[i + 1] >= 0x90) return std::string::npos;  // above U+10FFFF
      i += 4;
      units += 2;
    } else {
      return std::string::npos;
    }
  }
  return units;
}

// True when `s` is well-formed UTF-8.
inline bool isValidUtf8(std::string_view s) { return utf8Utf16Units(s) != std::string::npos; }

// Writes the UTF-8 form of `c` at `out` and answers its length (1 to 4).
// REQUIRES: `c` is a Unicode scalar value (at most U+10FFFF, no surrogate);
// `out` has room for 4 bytes, or for the length.
inline size_t putUtf8(char* out, uint32_t c) {
  auto* o = reinterpret_cast<unsigned char*>(out);
  if (c < 0x80) {
    o[0] = static_cast<unsigned char>(c);
    return 1;
  }
  if (c < 0x800) {
    o[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
    o[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    o[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
    o[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    o[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 3;
  }
  o[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
  o[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
  o[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
  o[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
  return 4;
}

// Appends the UTF-8 form of `c`.
// REQUIRES: `c` is a Unicode scalar value (at most U+10FFFF, no surrogate).
inline void appendUtf8(std::string& out, uint32_t c) {
  char buf[4];
  out.append(buf, putUtf8(buf, c));
}
