// The checks that decide whether bytes are a binary property list, shared
// by the decoding reader (BinaryPlistReader.cpp) and the validating scan
// (BinaryPlistScan.cpp), so that the two refuse exactly the same inputs,
// for the same reasons, in the same order: the trailer, the reader's
// memory budget, counts and spans, each object's own bytes (every leaf,
// and the head of a container), and the first look that sizes the
// reader's document. What each does with an object that passes (build a
// node, or note a slot) and how it follows references (cycles, depth,
// shared objects, keys given twice) stays with it.
//
// A new check of an object's bytes goes here once: a new fault in
// LeafFault (or TrailerFault, ContainerFault), the reader's mapping of it
// to a PlistReadError kind in BinaryPlistReader.cpp, and the scan refuses
// it as it stands. A check that refuses some bytes of the payload of an
// integer of 1 to 8 bytes, a real, a date or data must also keep that
// payload out of the scan's pattern of alike inputs (ScanPattern in
// BinaryPlistScan.cpp), which takes those payloads as refused by no
// check. Not for use outside platform/plist. Header-only; any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "platform/plist/BinaryPlist.h"
#include "platform/plist/BinaryPlistFormat.h"
#include "platform/plist/BinaryPlistText.h"
#include "platform/plist/PlistNodeAccess.h"

namespace binaryplistchecks {

using namespace binaryplistformat;

// The fewest bytes of a binary property list: the header, one object of
// one byte, one offset of one byte and the trailer.
inline constexpr size_t kMinSize = kHeaderSize + 1 + 1 + kTrailerSize;

// The trailer's fields as it states them, and what follows from them.
struct Trailer {
  uint64_t offsetSize = 0;
  uint64_t refSize = 0;
  uint64_t count = 0;
  uint64_t top = 0;
  uint64_t tableOffset = 0;
  size_t tableEnd = 0;     // where the trailer begins
  bool bareFrame = false;  // unused bytes and sort version zero, and a table that fills the room up
                           // to the trailer
};

// What is wrong with the bytes' frame, in the order it is checked.
enum class TrailerFault : uint8_t {
  None,
  NotBinaryPlist,
  TooShort,
  OffsetSize,
  RefSize,
  TableOffset,
  ObjectCount,
  TopObject
};

// Reads and checks the header and the trailer of `size` bytes at `data`;
// the fields read are in `t` whatever the answer (for the fault's text).
// The trailer: five unused bytes and the sort version (ignored here), the
// offset size, the reference size, then three 8-byte fields. The objects
// lie between the header and the offset table, and the table ends where
// the trailer begins or before.
[[gnu::always_inline]] inline TrailerFault readTrailer(const uint8_t* data, size_t size,
                                                       Trailer& t) {
  if (size < kHeaderSize || std::memcmp(data, kMagic, kHeaderSize) != 0)
    return TrailerFault::NotBinaryPlist;
  if (size < kMinSize) return TrailerFault::TooShort;
  const uint8_t* p = data + size - kTrailerSize;
  t.offsetSize = p[6];
  t.refSize = p[7];
  t.count = readBigEndian(p + 8, 8);
  t.top = readBigEndian(p + 16, 8);
  t.tableOffset = readBigEndian(p + 24, 8);
  t.tableEnd = size - kTrailerSize;
  if (t.offsetSize < 1 || t.offsetSize > 8) return TrailerFault::OffsetSize;
  if (t.refSize < 1 || t.refSize > 8) return TrailerFault::RefSize;
  if (t.tableOffset <= kHeaderSize || t.tableOffset > t.tableEnd) return TrailerFault::TableOffset;
  // (A multiply where a division would do: the same test, and cheaper.)
  uint64_t tableBytes = 0;
  if (t.count == 0 || __builtin_mul_overflow(t.count, t.offsetSize, &tableBytes) ||
      tableBytes > t.tableEnd - t.tableOffset)
    return TrailerFault::ObjectCount;
  if (t.top >= t.count) return TrailerFault::TopObject;
  t.bareFrame = (loadBigEndian<uint64_t>(p) >> 16) == 0 && tableBytes == t.tableEnd - t.tableOffset;
  return TrailerFault::None;
}

// The reader's memory budget for an input of `size` bytes (see
// BinaryPlistLimits), without overflow.
inline size_t readBudget(size_t size) {
  constexpr size_t limit = std::numeric_limits<size_t>::max();
  return size > (limit - BinaryPlistLimits::kExpansionSlack) / BinaryPlistLimits::kExpansionFactor
             ? limit
             : size * BinaryPlistLimits::kExpansionFactor + BinaryPlistLimits::kExpansionSlack;
}

// What is wrong with a count that follows a marker.
enum class CountFault : uint8_t { Truncated, NotInteger, Negative };

// The span of the objects, between the header and the offset table.
struct Objects {
  const uint8_t* data;
  size_t end;  // where the offset table begins

  // True when `n` items of `unit` bytes each fit between `pos` and the end
  // of the objects; their bytes in `bytes`. (A multiply where a division
  // would do: the unit is known only at run time, and a division costs
  // more than the rest of a small object's checks.)
  [[gnu::always_inline]] bool span(size_t pos, uint64_t n, size_t unit, uint64_t& bytes) const {
    return pos <= end && !__builtin_mul_overflow(n, uint64_t{unit}, &bytes) && bytes <= end - pos;
  }
  [[gnu::always_inline]] bool fits(size_t pos, uint64_t n, size_t unit) const {
    uint64_t bytes = 0;
    return span(pos, n, unit, bytes);
  }

  // The count of a data, string or container object: the marker's low
  // nibble, or a following integer object of 1 to 8 bytes when the nibble
  // is 0xF (past which `pos` is moved). False for a count that is not
  // there, not such an integer, or negative (countFault tells which).
  [[gnu::always_inline]] bool length(uint8_t low, size_t& pos, uint64_t& n) const {
    if (low != 0xF) {
      n = low;
      return true;
    }
    if (pos >= end) return false;
    const uint8_t marker = data[pos];
    if ((marker & 0xF0) != 0x10 || (marker & 0x0F) > 3) return false;
    const size_t width = size_t{1} << (marker & 0x0F);
    if (!fits(pos + 1, width, 1)) return false;
    n = readBigEndian(data + pos + 1, width);
    if (width == 8 && n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    pos += 1 + width;
    return true;
  }
  // Why length() refused the count at `pos`.
  [[gnu::cold]] CountFault countFault(size_t pos) const {
    if (pos >= end) return CountFault::Truncated;
    const uint8_t marker = data[pos];
    if ((marker & 0xF0) != 0x10 || (marker & 0x0F) > 3) return CountFault::NotInteger;
    if (!fits(pos + 1, size_t{1} << (marker & 0x0F), 1)) return CountFault::Truncated;
    return CountFault::Negative;
  }
};

// Eight bytes at a time, a short tail read in one whole word with the
// bytes past its end masked (the offset table and the trailer follow the
// objects, so the word lies in the input).
[[gnu::always_inline]] inline bool allAscii(const uint8_t* p, size_t n) {
  uint64_t any = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) any |= loadBigEndian<uint64_t>(p + i);
  if (i < n) any |= loadBigEndian<uint64_t>(p + i) & ~(~uint64_t{0} >> (8 * (n - i)));
  return (any & 0x8080808080808080ull) == 0;
}

// The UTF-8 length of `units` UTF-16BE code units at `p`, or npos when a
// surrogate is unpaired (BinaryPlistText.h: eight units a step).
using binaryplisttext::utf8LengthOfUtf16;

// An object with no children, as its checks found it.
struct Leaf {
  enum Kind : uint8_t { kBoolean, kInteger, kReal, kDate, kData, kAscii, kUtf16 };
  Kind kind;
  uint8_t low;       // the marker's low nibble
  size_t pos;        // where the payload begins, past the marker and the count
  uint64_t n;        // data and ASCII bytes, UTF-16 units
  size_t utf8;       // a UTF-16 string's UTF-8 length
  uint64_t bits;     // an integer's (low 64 bits)
  bool nonNegative;  // an integer's sign
  bool above63;      // a 16-byte integer of 2^63 or more
  size_t end;        // where the object's bytes end
};

// What is wrong with an object, in the order the checks meet it.
enum class LeafFault : uint8_t {
  None,
  Unsupported,  // a marker of no type of ours
  Truncated,    // the object or its count runs past the objects
  CountNotInteger,
  CountNegative,
  OutOfRange,     // a 16-byte integer outside -2^63 .. 2^64-1
  NonAscii,       // an ASCII string with a byte of 0x80 or above
  LoneSurrogate,  // a UTF-16 string with an unpaired surrogate
};

[[gnu::always_inline]] inline LeafFault countFault(const Objects& o, size_t pos) {
  switch (o.countFault(pos)) {
    case CountFault::Truncated: return LeafFault::Truncated;
    case CountFault::NotInteger: return LeafFault::CountNotInteger;
    default: return LeafFault::CountNegative;
  }
}

// The checks of an integer whose marker's low nibble is `low` and whose
// bytes begin at `pos`: 1, 2 and 4 bytes are unsigned, 8 is two's
// complement (all within -2^63 .. 2^63-1); 16 bytes are a 128-bit two's
// complement value, of which only -2^63 .. 2^64-1 are ours.
[[gnu::always_inline]] inline LeafFault checkInteger(const Objects& o, uint8_t low, size_t pos,
                                                     Leaf& leaf) {
  if (low > 4) return LeafFault::Unsupported;
  const size_t width = size_t{1} << low;
  if (!o.fits(pos, width, 1)) return LeafFault::Truncated;
  leaf.above63 = false;
  if (width <= 8) {
    leaf.bits = readBigEndian(o.data + pos, width);
    leaf.nonNegative = width < 8 || (leaf.bits >> 63) == 0;
  } else {
    const uint64_t high = readBigEndian(o.data + pos, 8);
    leaf.bits = readBigEndian(o.data + pos + 8, 8);
    if (high == 0) {
      leaf.nonNegative = true;
      leaf.above63 = (leaf.bits >> 63) != 0;
    } else if (high != ~uint64_t{0} || (leaf.bits >> 63) == 0) {
      return LeafFault::OutOfRange;
    } else {
      leaf.nonNegative = false;
    }
  }
  leaf.kind = Leaf::kInteger;
  leaf.end = pos + width;
  return LeafFault::None;
}

// The checks of a string whose count and bytes follow the marker at
// `pos - 1` (`utf16` for marker 0x6, else 0x5).
[[gnu::always_inline]] inline LeafFault checkString(const Objects& o, bool utf16, uint8_t low,
                                                    size_t pos, Leaf& leaf) {
  uint64_t n = 0;
  if (!o.length(low, pos, n)) return countFault(o, pos);
  leaf.pos = pos;
  leaf.n = n;
  if (!utf16) {
    if (!o.fits(pos, n, 1)) return LeafFault::Truncated;
    leaf.kind = Leaf::kAscii;
    leaf.end = pos + static_cast<size_t>(n);
    return allAscii(o.data + pos, static_cast<size_t>(n)) ? LeafFault::None : LeafFault::NonAscii;
  }
  if (!o.fits(pos, n, 2)) return LeafFault::Truncated;
  leaf.utf8 = utf8LengthOfUtf16(o.data + pos, static_cast<size_t>(n));
  if (leaf.utf8 == std::string::npos) return LeafFault::LoneSurrogate;
  leaf.kind = Leaf::kUtf16;
  leaf.end = pos + 2 * static_cast<size_t>(n);
  return LeafFault::None;
}

// The checks of the object with no children at `at`: booleans, integers,
// reals of 4 or 8 bytes, dates, data and strings. Null, fill, UIDs, sets
// and unassigned markers are no values of ours (containers are not met
// here).
[[gnu::always_inline]] inline LeafFault checkLeaf(const Objects& o, size_t at, Leaf& leaf) {
  size_t pos = at + 1;
  const uint8_t marker = o.data[at];
  const uint8_t low = marker & 0x0F;
  leaf.low = low;
  switch (marker >> 4) {
    case 0x0:
      if (marker != 0x08 && marker != 0x09) return LeafFault::Unsupported;
      leaf.kind = Leaf::kBoolean;
      leaf.end = pos;
      return LeafFault::None;
    case 0x1: return checkInteger(o, low, pos, leaf);
    case 0x2:
      if (low != 2 && low != 3) return LeafFault::Unsupported;
      if (!o.fits(pos, size_t{1} << low, 1)) return LeafFault::Truncated;
      leaf.kind = Leaf::kReal;
      leaf.pos = pos;
      leaf.end = pos + (size_t{1} << low);
      return LeafFault::None;
    case 0x3:
      if (marker != 0x33) return LeafFault::Unsupported;
      if (!o.fits(pos, 8, 1)) return LeafFault::Truncated;
      leaf.kind = Leaf::kDate;
      leaf.pos = pos;
      leaf.end = pos + 8;
      return LeafFault::None;
    case 0x4: {
      uint64_t n = 0;
      if (!o.length(low, pos, n)) return countFault(o, pos);
      if (!o.fits(pos, n, 1)) return LeafFault::Truncated;
      leaf.kind = Leaf::kData;
      leaf.pos = pos;
      leaf.n = n;
      leaf.end = pos + static_cast<size_t>(n);
      return LeafFault::None;
    }
    case 0x5: return checkString(o, false, low, pos, leaf);
    case 0x6: return checkString(o, true, low, pos, leaf);
    default: return LeafFault::Unsupported;
  }
}

// A container's head, as its checks found it.
struct ContainerHead {
  bool dictionary;
  uint64_t n;   // its count: items, or entries of a key and a value
  size_t refs;  // where its references begin
  size_t end;   // where its bytes end
};

enum class ContainerFault : uint8_t { None, TooDeep, Truncated, CountNotInteger, CountNegative };

// The checks of the array or dictionary at `at`, reached below
// `depthAbove` containers, whose references are `refWidth` bytes each:
// nesting within kMaxDepth, a count, and its references within the
// objects.
[[gnu::always_inline]] inline ContainerFault checkContainer(const Objects& o, size_t at,
                                                            size_t refWidth, size_t depthAbove,
                                                            ContainerHead& head) {
  size_t pos = at + 1;
  const uint8_t marker = o.data[at];
  head.dictionary = marker >> 4 == 0xD;
  if (depthAbove >= BinaryPlistLimits::kMaxDepth) return ContainerFault::TooDeep;
  uint64_t n = 0;
  if (!o.length(marker & 0x0F, pos, n)) {
    switch (o.countFault(pos)) {
      case CountFault::Truncated: return ContainerFault::Truncated;
      case CountFault::NotInteger: return ContainerFault::CountNotInteger;
      default: return ContainerFault::CountNegative;
    }
  }
  const size_t unit = (head.dictionary ? 2 : 1) * refWidth;
  if (!o.fits(pos, n, unit)) return ContainerFault::Truncated;
  head.n = n;
  head.refs = pos;
  head.end = pos + static_cast<size_t>(n) * unit;
  return ContainerFault::None;
}

// What the reader's first look takes from a marker byte, to size its
// document: whether the object gets a node of its own, whether a count
// follows in the marker's low nibble (or after it), the input bytes of a
// scalar's payload, and for each unit of the count its input bytes
// (`bytes` plus `refs` references) and the document bytes beyond the node
// (`own`).
struct MarkerSize {
  bool node = false;
  bool counted = false;
  uint8_t fixed = 0;
  uint8_t bytes = 0;
  uint8_t refs = 0;
  uint8_t own = 0;
};

constexpr std::array<MarkerSize, 256> makeMarkerSizes() {
  std::array<MarkerSize, 256> table{};
  for (unsigned m = 0; m < 256; ++m) {
    const unsigned low = m & 0x0F;
    MarkerSize& e = table[m];
    switch (m >> 4) {
      case 0x1: e = {true, false, static_cast<uint8_t>(low <= 4 ? 1u << low : 0), 0, 0, 0}; break;
      case 0x2: e = {true, false, static_cast<uint8_t>(1u << (low & 7)), 0, 0, 0}; break;
      case 0x3: e = {true, false, 8, 0, 0, 0}; break;
      case 0x4:
      case 0x5: e = {true, true, 0, 1, 0, 1}; break;
      case 0x6: e = {true, true, 0, 2, 0, 3}; break;  // the most UTF-8 that a unit makes
      case 0xA: e = {true, true, 0, 0, 1, sizeof(const PlistValue*)}; break;
      case 0xD: e = {true, true, 0, 0, 2, sizeof(PlistEntry)}; break;
      default: break;
    }
  }
  return table;
}

inline constexpr std::array<MarkerSize, 256> kMarkerSizes = makeMarkerSizes();

inline constexpr size_t kNodeBytes = sizeof(PlistValue);
inline constexpr size_t kAlign = alignof(PlistValue);
constexpr size_t roundUp(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

// The first look's part for the object at `pos` (an entry's offset within
// the objects), taken as it stands: adds the input bytes it covers to
// `extent` and the document bytes a read lays out for it to `need`. Marks
// of no node (booleans, counted apart, and what a read refuses) and
// counts that cannot be read add nothing.
[[gnu::always_inline]] inline void lookAt(const Objects& o, size_t pos, size_t refSize,
                                          size_t& extent, size_t& need) {
  const uint8_t marker = o.data[pos];
  const MarkerSize& m = kMarkerSizes[marker];
  if (!m.node) return;
  uint64_t n = marker & 0x0F;
  size_t head = 1;  // the marker and the count
  if (m.counted && n == 0xF) {
    size_t at = pos + 1;
    if (!o.length(0xF, at, n)) return;
    head = at - pos;
  }
  // Input bytes after the marker and the count, then document bytes
  // beyond the node.
  uint64_t payload = 0;
  if (!o.span(pos + head, n, m.bytes + m.refs * refSize, payload)) return;
  extent += head + m.fixed + payload;
  need += kNodeBytes + roundUp(n * m.own);
}

}  // namespace binaryplistchecks
