// The binary property-list format's fixed parts, as the reader and the
// validating scan both read them: the header, the trailer's size and the
// big-endian words of every scalar, offset and reference. Not for use
// outside platform/plist. Header-only; any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace binaryplistformat {

inline constexpr size_t kHeaderSize = 8;
inline constexpr size_t kTrailerSize = 32;
inline constexpr char kMagic[kHeaderSize] = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};

// A big-endian word of type T at `p`.
template <class T>
T loadBigEndian(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) {
    if constexpr (sizeof v == 2) v = __builtin_bswap16(v);
    if constexpr (sizeof v == 4) v = __builtin_bswap32(v);
    if constexpr (sizeof v == 8) v = __builtin_bswap64(v);
  }
  return v;
}

// Widths of 1, 2, 4 and 8 bytes (every scalar, and the usual offset and
// reference sizes) are read as one word; the odd widths a byte at a time.
[[gnu::always_inline]] inline uint64_t readBigEndian(const uint8_t* p, size_t n) {
  switch (n) {
    case 1: return p[0];
    case 2: return loadBigEndian<uint16_t>(p);
    case 4: return loadBigEndian<uint32_t>(p);
    case 8: return loadBigEndian<uint64_t>(p);
    default: {
      uint64_t v = 0;
      for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
      return v;
    }
  }
}

}  // namespace binaryplistformat
