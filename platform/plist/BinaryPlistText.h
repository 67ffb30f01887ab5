// The text of binary property lists, in the widths that bound the codec on
// international text: checking and measuring big-endian UTF-16, turning it
// into UTF-8 (the reader) and UTF-8 into it (the writer). Each has a plain
// form, one code point a step, and a fast form that takes several units a
// step (with 16-byte vectors where the processor has them, and runs of
// ASCII at once); the fast forms answer exactly what the plain ones do, and
// the plain ones are kept for processors without the vectors and for the
// tests that hold the two equal. Not for use outside platform/plist.
// Header-only; any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/plist/Utf8.h"

namespace binaryplisttext {

// The UTF-8 length of `units` UTF-16BE code units at `p`, or npos when a
// surrogate is unpaired: one unit a step.
inline size_t utf8LengthOfUtf16Plain(const uint8_t* p, size_t units) {
  size_t len = 0;
  for (size_t i = 0; i < units; ++i) {
    const uint32_t u = (uint32_t{p[2 * i]} << 8) | p[2 * i + 1];
    if (u < 0x80) {
      len += 1;
    } else if (u < 0x800) {
      len += 2;
    } else if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units) return std::string::npos;
      const uint32_t lo = (uint32_t{p[2 * i + 2]} << 8) | p[2 * i + 3];
      if (lo < 0xDC00 || lo > 0xDFFF) return std::string::npos;
      len += 4;
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::string::npos;
    } else {
      len += 3;
    }
  }
  return len;
}

#if defined(__SSE2__)
namespace detail {

// The 16-bit lanes of 16 bytes of UTF-16BE, as numbers.
[[gnu::always_inline]] inline __m128i unitsOf(__m128i v) {
  return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
}

// The sum of the eight 16-bit lanes (each 0 to 2^15 - 1).
[[gnu::always_inline]] inline size_t lanesSum(__m128i v) {
  const __m128i pairs = _mm_madd_epi16(v, _mm_set1_epi16(1));
  const __m128i fours = _mm_add_epi32(pairs, _mm_srli_si128(pairs, 8));
  const __m128i all = _mm_add_epi32(fours, _mm_srli_si128(fours, 4));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(all));
}

// Lane masks that keep the first k lanes of 8: kKeep + 8 - k.
alignas(16) inline constexpr uint16_t kKeep[16] = {
    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0, 0, 0, 0, 0, 0, 0, 0};

}  // namespace detail
#endif

// The same, sixteen units a step without a branch: a unit adds one byte,
// one more from 0x80, one more from 0x800, and one less for each half of a
// surrogate pair (which makes four of the pair); every high half must be
// followed by a low one and every low half preceded by a high one. Reads
// up to 30 bytes past the units (REQUIRES: they lie in the same buffer, as
// the offset table and the trailer, 33 bytes at least, follow every
// object).
inline size_t utf8LengthOfUtf16(const uint8_t* p, size_t units) {
#if defined(__SSE2__)
  using namespace detail;
  const __m128i sign = _mm_set1_epi16(static_cast<short>(0x8000));
  const __m128i above7F = _mm_set1_epi16(static_cast<short>(0x7F ^ 0x8000));
  const __m128i above7FF = _mm_set1_epi16(static_cast<short>(0x7FF ^ 0x8000));
  const __m128i halfMask = _mm_set1_epi16(static_cast<short>(0xFC00));
  const __m128i high = _mm_set1_epi16(static_cast<short>(0xD800));
  const __m128i low = _mm_set1_epi16(static_cast<short>(0xDC00));
  // Per lane: the bytes beyond one a unit, summed (flushed before a lane
  // could pass 2^15); the halves out of place; the high halves of the last
  // step.
  size_t extra = 0;
  __m128i sum = _mm_setzero_si128();
  __m128i misses = _mm_setzero_si128();
  __m128i lastHigh = _mm_setzero_si128();
  size_t steps = 0;
  // One step of eight units at `at`, of which `keep` are the string's; the
  // lanes past them are cleared by a mask taken at every step, not under a
  // branch that a string's length would decide.
  const auto step = [&](const uint8_t* at, size_t keep) {
    const __m128i u =
        _mm_and_si128(unitsOf(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))),
                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeep + 8 - keep)));
    const __m128i biased = _mm_xor_si128(u, sign);
    const __m128i halves = _mm_and_si128(u, halfMask);
    const __m128i h = _mm_cmpeq_epi16(halves, high);
    const __m128i l = _mm_cmpeq_epi16(halves, low);
    // Compares give -1 where they hold.
    sum = _mm_sub_epi16(sum, _mm_cmpgt_epi16(biased, above7F));
    sum = _mm_sub_epi16(sum, _mm_cmpgt_epi16(biased, above7FF));
    sum = _mm_add_epi16(sum, _mm_add_epi16(h, l));
    // A lane is a low half exactly when the lane before it (the last lane
    // of the step before, for the first) is a high half.
    const __m128i before = _mm_or_si128(_mm_slli_si128(h, 2), _mm_srli_si128(lastHigh, 14));
    misses = _mm_or_si128(misses, _mm_xor_si128(l, before));
    lastHigh = h;
  };
  // Two steps a round: most strings of a message take one round, so that
  // the loop's end is mostly foreseen.
  for (size_t i = 0; i < units; i += 16) {
    const size_t left = units - i;
    step(p + 2 * i, left < 8 ? left : 8);
    step(p + 2 * i + 16, left < 8 ? 0 : (left < 16 ? left - 8 : 8));
    if (++steps == 4096) {
      extra += lanesSum(sum);
      sum = _mm_setzero_si128();
      steps = 0;
    }
  }
  // A high half in the last lane of the last step has no low one after it.
  misses = _mm_or_si128(misses, _mm_srli_si128(lastHigh, 14));
  if (_mm_movemask_epi8(misses) != 0) return std::string::npos;
  return units + extra + lanesSum(sum);
#else
  return utf8LengthOfUtf16Plain(p, units);
#endif
}

// Writes the UTF-8 form of the units at `p` to `out`, one code point a step.
// REQUIRES: utf8LengthOfUtf16 accepted the units and gave the room `out`
// has.
inline void utf16ToUtf8Plain(const uint8_t* p, size_t units, char* out) {
  for (size_t i = 0; i < units; ++i) {
    uint32_t c = (uint32_t{p[2 * i]} << 8) | p[2 * i + 1];
    if (c >= 0xD800 && c <= 0xDBFF) {
      uint32_t lo = (uint32_t{p[2 * i + 2]} << 8) | p[2 * i + 3];
      c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
      ++i;
    }
    out += putUtf8(out, c);
  }
}

// The same, where runs of eight ASCII units are packed in one step and the
// other units of the Basic Multilingual Plane are written without a branch
// on their width (four bytes stored, the length kept), while at least four
// bytes of room are left; the rest one code point a step. `utf8` is the
// length utf8LengthOfUtf16 gave. Reads up to 14 bytes past the units
// (REQUIRES: as that).
inline void utf16ToUtf8(const uint8_t* p, size_t units, size_t utf8, char* out) {
  char* const end = out + utf8;
  size_t i = 0;
  while (i < units) {
#if defined(__SSE2__)
    if (units - i >= 8 && end - out >= 8) {
      const __m128i u =
          detail::unitsOf(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * i)));
      // Every lane below 0x80: no bit above the low seven.
      if (_mm_movemask_epi8(_mm_cmpeq_epi16(
              _mm_and_si128(u, _mm_set1_epi16(static_cast<short>(0xFF80))), _mm_setzero_si128())) ==
          0xFFFF) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(u, u));
        out += 8;
        i += 8;
        continue;
      }
    }
#endif
    if (end - out < 4) break;
    const uint32_t u = (uint32_t{p[2 * i]} << 8) | p[2 * i + 1];
    if ((u & 0xF800) == 0xD800) {
      // A surrogate pair (checked): four bytes.
      const uint32_t lo = (uint32_t{p[2 * i + 2]} << 8) | p[2 * i + 3];
      out += putUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
      i += 2;
      continue;
    }
    const uint32_t two = 0xC0 | (u >> 6) | ((0x80 | (u & 0x3F)) << 8);
    const uint32_t three =
        (0xE0 | (u >> 12)) | ((0x80 | ((u >> 6) & 0x3F)) << 8) | ((0x80 | (u & 0x3F)) << 16);
    const uint32_t wide = 0u - static_cast<uint32_t>(u >= 0x80);
    const uint32_t wider = 0u - static_cast<uint32_t>(u >= 0x800);
    uint32_t bytes = (u & ~wide) | (two & wide & ~wider) | (three & wider);
    if constexpr (std::endian::native == std::endian::big) bytes = __builtin_bswap32(bytes);
    std::memcpy(out, &bytes, 4);
    out += 1 + (u >= 0x80) + (u >= 0x800);
    ++i;
  }
  utf16ToUtf8Plain(p + 2 * i, units - i, out);
}

// Writes `n` bytes of UTF-8 at `s` as big-endian UTF-16 at `out`, one code
// point a step. REQUIRES: the text is well-formed UTF-8 and `out` has room
// for two bytes a unit.
inline void utf8ToUtf16Plain(const char* s, size_t n, uint8_t* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  for (size_t i = 0; i < n;) {
    uint32_t c = p[i];
    size_t len = 1;
    if (c >= 0xF0) {
      c = ((c & 0x07) << 18) | ((p[i + 1] & 0x3Fu) << 12) | ((p[i + 2] & 0x3Fu) << 6) |
          (p[i + 3] & 0x3Fu);
      len = 4;
    } else if (c >= 0xE0) {
      c = ((c & 0x0F) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
      len = 3;
    } else if (c >= 0xC0) {
      c = ((c & 0x1F) << 6) | (p[i + 1] & 0x3Fu);
      len = 2;
    }
    i += len;
    if (c >= 0x10000) {
      c -= 0x10000;
      const uint32_t hi = 0xD800 + (c >> 10), lo = 0xDC00 + (c & 0x3FF);
      out[0] = static_cast<uint8_t>(hi >> 8);
      out[1] = static_cast<uint8_t>(hi);
      out[2] = static_cast<uint8_t>(lo >> 8);
      out[3] = static_cast<uint8_t>(lo);
      out += 4;
    } else {
      out[0] = static_cast<uint8_t>(c >> 8);
      out[1] = static_cast<uint8_t>(c);
      out += 2;
    }
  }
}

namespace detail {

// The UTF-16 unit of the code point of one to three bytes in the low bytes
// of `x` (its first byte lowest), without a branch on its width, and the
// width.
[[gnu::always_inline]] inline uint32_t bmpUnit(uint32_t x, uint32_t& width) {
  const uint32_t b0 = x & 0xFF, b1 = (x >> 8) & 0xFF, b2 = (x >> 16) & 0xFF;
  const uint32_t two = ((b0 & 0x1F) << 6) | (b1 & 0x3F);
  const uint32_t three = ((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
  const uint32_t wide = 0u - static_cast<uint32_t>(b0 >= 0xC0);
  const uint32_t wider = 0u - static_cast<uint32_t>(b0 >= 0xE0);
  width = 1 + (b0 >= 0xC0) + (b0 >= 0xE0);
  return (b0 & ~wide) | (two & wide & ~wider) | (three & wider);
}

inline void putUnit(uint8_t* out, uint32_t u) {
  out[0] = static_cast<uint8_t>(u >> 8);
  out[1] = static_cast<uint8_t>(u);
}

}  // namespace detail

// The same, a word of eight bytes at a time: a word of ASCII is widened at
// once; from any other word three code points of one to three bytes are
// taken (a word holds them all), each found by shifting the word by the
// widths before it, so that only one load a word waits for the widths of
// the code points before it. A word that begins a code point of four
// bytes, and the bytes after the last word, one code point at a time.
// Reads nothing past the text.
inline void utf8ToUtf16(const char* s, size_t n, uint8_t* out) {
  using namespace detail;
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  size_t i = 0;
  while (n - i >= 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    if ((w & 0x8080808080808080ull) == 0) {
#if defined(__SSE2__)
      const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(_mm_setzero_si128(), v));
#else
      for (size_t k = 0; k < 8; ++k) putUnit(out + 2 * k, p[i + k]);
#endif
      out += 16;
      i += 8;
      continue;
    }
    uint32_t w0 = 0, w1 = 0, w2 = 0;
    const uint32_t u0 = bmpUnit(static_cast<uint32_t>(w), w0);
    const uint64_t x1 = w >> (8 * w0);
    const uint32_t u1 = bmpUnit(static_cast<uint32_t>(x1), w1);
    const uint64_t x2 = x1 >> (8 * w1);
    const uint32_t u2 = bmpUnit(static_cast<uint32_t>(x2), w2);
    // A lead byte of four bytes among the three: one code point at a time.
    if ((w & 0xF0) == 0xF0 || (x1 & 0xF0) == 0xF0 || (x2 & 0xF0) == 0xF0) [[unlikely]] {
      const uint32_t b0 = p[i];
      if (b0 >= 0xF0) {
        const uint32_t c = (((b0 & 0x07) << 18) | ((p[i + 1] & 0x3Fu) << 12) |
                            ((p[i + 2] & 0x3Fu) << 6) | (p[i + 3] & 0x3Fu)) -
                           0x10000;
        putUnit(out, 0xD800 + (c >> 10));
        putUnit(out + 2, 0xDC00 + (c & 0x3FF));
        out += 4;
        i += 4;
      } else {
        putUnit(out, u0);
        out += 2;
        i += w0;
      }
      continue;
    }
    // The third is taken when it ends within the word (three of three bytes
    // do not); its unit is stored all the same, where the next one goes
    // then (eight bytes hold at least three code points, so there is room).
    const uint32_t third = w0 + w1 + w2 <= 8;
    putUnit(out, u0);
    putUnit(out + 2, u1);
    putUnit(out + 4, u2);
    out += 4 + 2 * third;
    i += w0 + w1 + (third ? w2 : 0);
  }
  utf8ToUtf16Plain(s + i, n - i, out);
}

}  // namespace binaryplisttext
