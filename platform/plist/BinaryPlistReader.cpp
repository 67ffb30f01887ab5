// Reader of binary property lists. The input is untrusted bytes from a
// device or a pipe: every offset, count and reference is checked against the
// bytes that are there before it is used, and every allocation is charged
// against a budget proportional to the input's size before it is made.
//
// The values of one read are laid out in one document: its nodes, the
// children of its containers, and its strings and data (copied once) are
// carved out of the block that holds the document itself, sized by a first
// look over the input's objects; only an input that the first look cannot
// size (objects that overlap) makes the document take further blocks.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "platform/plist/BinaryPlist.h"
#include "platform/plist/BinaryPlistFormat.h"
#include "platform/plist/BinaryPlistFault.h"
#include "platform/plist/PlistNodeAccess.h"
#include "platform/plist/Utf8.h"
#include "platform/runtime/ThreadOwned.h"

namespace {

using namespace binaryplistformat;

// The UTF-8 length of `units` UTF-16BE code units at `p`, or npos when a
// surrogate is unpaired.
size_t utf8LengthOfUtf16(const uint8_t* p, size_t units) {
  size_t len = 0;
  for (size_t i = 0; i < units; ++i) {
    uint32_t u = (uint32_t{p[2 * i]} << 8) | p[2 * i + 1];
    if (u < 0x80) {
      len += 1;
    } else if (u < 0x800) {
      len += 2;
    } else if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units) return std::string::npos;
      uint32_t lo = (uint32_t{p[2 * i + 2]} << 8) | p[2 * i + 3];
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

// Writes the UTF-8 form of the units at `p` to `out`.
// REQUIRES: the units were checked by utf8LengthOfUtf16, which gave the room
// that `out` has.
void putUtf16AsUtf8(const uint8_t* p, size_t units, char* out) {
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

constexpr size_t kNodeBytes = sizeof(PlistValue);
constexpr size_t kAlign = alignof(PlistValue);
static_assert(kAlign >= alignof(PlistEntry) && kAlign >= alignof(const PlistValue*));

constexpr size_t roundUp(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }
static_assert(kAlign == 8, "texts are copied and compared a word at a time");

// The texts of a document (keys and string values) are carved in whole
// 8-byte words, and the bytes of their last word past the text's end are
// set (input bytes or zero): so a text's first word may be loaded whole,
// and keys are ordered a word at a time without a call.

// The first 8 bytes of a document text of `n` bytes (1 or more) as a
// big-endian word, the bytes past its end taken as zero.
uint64_t headWord(const char* p, size_t n) {
  const uint64_t w = loadBigEndian<uint64_t>(reinterpret_cast<const uint8_t*>(p));
  return n >= 8 ? w : w & ~(~uint64_t{0} >> (8 * n));
}

// The bytewise order of two document texts (that of std::string_view):
// negative, zero or positive.
int textOrder(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty()) {
    const uint64_t x = headWord(a.data(), a.size());
    const uint64_t y = headWord(b.data(), b.size());
    if (x != y) return x < y ? -1 : 1;
    if (a.size() > 8 && b.size() > 8) {
      if (int c = std::memcmp(a.data() + 8, b.data() + 8, std::min(a.size(), b.size()) - 8)) return c;
    }
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Two keys in order, their first words `ha` and `hb` given.
inline int keyOrder(uint64_t ha, std::string_view a, uint64_t hb, std::string_view b) {
  if (ha != hb) return ha < hb ? -1 : 1;
  return textOrder(a, b);
}

// Sorts a dictionary's entries by key and answers whether every key is
// there once. Writers usually sort their keys, so the order is checked
// first: keys in strictly rising order are sorted and distinct in one
// pass. Dictionaries are mostly small: their keys' first words are taken
// once, and an insertion sort orders them mostly by those; the library's
// sort orders the rest. Kept out of line: its table of words would else
// lie in the frame of every level of a nested read.
[[gnu::noinline]] bool sortDistinct(PlistEntry* entries, size_t n) {
  constexpr size_t kSmall = 32;
  if (n <= 1) return true;
  if (n > kSmall) {
    for (size_t i = 1; i < n; ++i) {
      const int order = textOrder(entries[i - 1].key, entries[i].key);
      if (order < 0) continue;
      if (order == 0) return false;
      std::sort(entries, entries + n,
                [](const PlistEntry& a, const PlistEntry& b) { return textOrder(a.key, b.key) < 0; });
      for (size_t j = 1; j < n; ++j)
        if (textOrder(entries[j - 1].key, entries[j].key) == 0) return false;
      return true;
    }
    return true;
  }
  uint64_t heads[kSmall];
  for (size_t i = 0; i < n; ++i) {
    const std::string_view key = entries[i].key;
    heads[i] = key.empty() ? 0 : headWord(key.data(), key.size());
  }
  size_t i = 1;
  for (; i < n; ++i) {
    const int order = keyOrder(heads[i - 1], entries[i - 1].key, heads[i], entries[i].key);
    if (order == 0) return false;
    if (order > 0) break;
  }
  if (i == n) return true;
  for (; i < n; ++i) {
    const PlistEntry e = entries[i];
    const uint64_t h = heads[i];
    size_t j = i;
    for (; j > 0 && keyOrder(h, e.key, heads[j - 1], entries[j - 1].key) < 0; --j) {
      entries[j] = entries[j - 1];
      heads[j] = heads[j - 1];
    }
    entries[j] = e;
    heads[j] = h;
  }
  for (size_t k = 1; k < n; ++k)
    if (keyOrder(heads[k - 1], entries[k - 1].key, heads[k], entries[k].key) == 0) return false;
  return true;
}

// Hands std::allocate_shared one block for the document with its count and
// `extra` bytes behind them, where the document's first arena lies; the
// arena's start is left in `*arena` for the document's constructor.
template <class T>
struct TrailingAllocator {
  using value_type = T;

  TrailingAllocator(size_t extraBytes, std::byte** arenaOut) : extra(extraBytes), arena(arenaOut) {}
  template <class U>
  TrailingAllocator(const TrailingAllocator<U>& other) : extra(other.extra), arena(other.arena) {}  // NOLINT: rebinding

  T* allocate(size_t n) {
    const size_t head = (n * sizeof(T) + 15) & ~size_t{15};
    auto* raw = static_cast<std::byte*>(::operator new(head + extra));
    *arena = raw + head;
    return reinterpret_cast<T*>(raw);
  }
  void deallocate(T* p, size_t) noexcept { ::operator delete(p); }

  template <class U>
  bool operator==(const TrailingAllocator<U>& other) const {
    return extra == other.extra && arena == other.arena;
  }

  size_t extra;
  std::byte** arena;
};

// The holder of one read's values. Nodes are trivially destructible, so the
// document frees its further blocks and nothing else; the first arena lies
// in the document's own block and goes with it. The reader carves from the
// blocks; the document only keeps them.
class ReadDocument final : public PlistHolder {
 public:
  ReadDocument() = default;
  ~ReadDocument() {
    while (_more) {
      Block* next = _more->next;
      ::operator delete(_more);
      _more = next;
    }
  }
  ReadDocument(const ReadDocument&) = delete;
  ReadDocument& operator=(const ReadDocument&) = delete;

  // A further block of `n` bytes, freed with the document: its start.
  std::byte* addBlock(size_t n) {
    auto* block = static_cast<Block*>(::operator new(sizeof(Block) + n));
    block->next = _more;
    _more = block;
    return reinterpret_cast<std::byte*>(block + 1);
  }

 private:
  struct alignas(16) Block {
    Block* next;
  };

  Block* _more = nullptr;
};

// What the first look over the input's objects takes from a marker byte:
// whether the object gets a node of its own, whether a count follows in
// the marker's low nibble (or after it), the input bytes of a scalar's
// payload, and for each unit of the count its input bytes (`bytes` plus
// `refs` references) and the document bytes beyond the node (`own`).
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

constexpr std::array<MarkerSize, 256> kMarkerSizes = makeMarkerSizes();

// One entry for each object of the input: where the object begins (0 when
// its offset lies outside the objects) until it is decoded, its node once
// it is; the nesting depth below it; and its state: not decoded yet, being
// decoded now (a reference to such an object is a cycle), or decoded.
struct Slot {
  enum State : uint8_t { kFresh, kBusy, kDone };
  union {
    size_t pos;
    PlistValue* value;
  };
  uint32_t height;
  State state;
};
static_assert(sizeof(Slot) == 16);

// The slot table of the thread's reads, kept from read to read so that
// reads of messages of a like size allocate nothing for it; a table grown
// past kKeepSlots by a large read is let go after it.
struct SlotTable {
  static constexpr size_t kKeepSlots = 16384;  // 256 KiB
  std::vector<Slot> slots;
  bool inUse = false;
};

class Reader {
 public:
  Reader(std::span<const uint8_t> bytes, std::vector<Slot>& slots)
      : _data(bytes.data()), _size(bytes.size()), _table(slots) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The first fault of a failed run; read it while the reader lives (a
  // duplicate key views the reader's document).
  const BinaryPlistFault& fault() const { return _fault; }

  Plist run() {
    if (!_readTrailer()) return nullptr;
    size_t arena = std::min(_firstLook(), _budget);
    _charge(arena);
    std::byte* first = nullptr;
    _document = std::allocate_shared<ReadDocument>(TrailingAllocator<ReadDocument>(arena, &first));
    _holder = _document.get();
    _next = first;
    _end = first + arena;
    _lastBlock = arena;
    uint32_t height = 0;
    PlistValue* top = _object(_top, 0, height);
    if (!top) return nullptr;
    return Plist(std::move(_document), top);
  }

 private:
  using Kind = PlistReadError::Kind;

  // The failure paths' one call: notes the fault (the first one met wins)
  // and answers null. Cold and out of line, so that the paths that succeed
  // carry no more than the branch to it; the reason's text is made later,
  // and only for a caller that asks.
  [[gnu::cold, gnu::noinline]] PlistValue* _fail(Kind kind, size_t at, uint64_t a = 0, uint64_t b = 0,
                                                 uint64_t c = 0, uint8_t detail = 0) {
    _fault.note(kind, at, a, b, c, detail);
    return nullptr;
  }
  [[gnu::cold, gnu::noinline]] bool _refuse(Kind kind, size_t at, uint64_t a = 0, uint64_t b = 0,
                                            uint64_t c = 0, uint8_t detail = 0) {
    _fault.note(kind, at, a, b, c, detail);
    return false;
  }
  // A child of container `index` failed: a fault that waited to learn
  // which container referred to its object is placed there (the slot of
  // a container being decoded still holds where it begins).
  [[gnu::cold, gnu::noinline]] PlistValue* _failedIn(size_t index) {
    if (_fault.offset == BinaryPlistFault::kPending) _fault.offset = _slots[index].pos;
    return nullptr;
  }
  // Where object `index`'s offset-table entry lies, and the offset it gives.
  size_t _entryAt(size_t index) const { return _objectsEnd + index * _offsetSize; }
  size_t _offsetOf(size_t index) const {
    return static_cast<size_t>(readBigEndian(_offsets + index * _offsetSize, _offsetSize));
  }
  // The fault of a count that _length refused at `pos`, for the object at `at`.
  [[gnu::cold, gnu::noinline]] PlistValue* _badCount(size_t at, size_t pos) {
    if (pos >= _objectsEnd) return _fail(Kind::Truncated, at, _objectsEnd);
    const uint8_t marker = _data[pos];
    if ((marker & 0xF0) != 0x10 || (marker & 0x0F) > 3)
      return _fail(Kind::BadCount, at, marker, 0, 0, BinaryPlistFault::kNotInteger);
    if (!_fits(pos + 1, size_t{1} << (marker & 0x0F), 1)) return _fail(Kind::Truncated, at, _objectsEnd);
    return _fail(Kind::BadCount, at, marker, 0, 0, BinaryPlistFault::kNegative);
  }
  bool _charge(size_t n) {
    if (n > _budget) return false;
    _budget -= n;
    return true;
  }

  // `n` bytes of the document, aligned for a node; null when the budget
  // refuses them.
  void* _carve(size_t n) {
    n = roundUp(n);
    if (static_cast<size_t>(_end - _next) < n) [[unlikely]] return _carveMore(n);
    void* p = _next;
    _next += n;
    return p;
  }

  // The first look could not size the input: blocks at least as large as
  // the last, each charged whole.
  [[gnu::noinline]] void* _carveMore(size_t n) {
    const size_t block = std::max(n, std::min(std::max(_lastBlock, size_t{4096}), _budget));
    if (!_charge(block)) return _fail(Kind::TooLarge, PlistReadError::kNoOffset, _size);
    _next = _document->addBlock(block);
    _end = _next + block;
    _lastBlock = block;
    void* p = _next;
    _next += n;
    return p;
  }

  PlistValue* _node(PlistType type, uint8_t flags = 0) {
    void* at = _carve(kNodeBytes);
    return at ? PlistNodeAccess::make(at, type, flags, _holder) : nullptr;
  }

  // A node of `type` and `n` bytes behind it (at `*bytes`; null when `n`
  // is 0), carved at once.
  PlistValue* _nodeWith(PlistType type, size_t n, uint8_t*& bytes) {
    auto* at = static_cast<uint8_t*>(_carve(kNodeBytes + roundUp(n)));
    if (!at) return nullptr;
    bytes = n ? at + kNodeBytes : nullptr;
    return PlistNodeAccess::make(at, type, 0, _holder);
  }

  bool _readTrailer() {
    if (_size < kHeaderSize || std::memcmp(_data, kMagic, kHeaderSize) != 0)
      return _refuse(Kind::NotBinaryPlist, PlistReadError::kNoOffset);
    if (_size < kHeaderSize + 1 + 1 + kTrailerSize)
      return _refuse(Kind::TooShort, PlistReadError::kNoOffset, _size, kHeaderSize + 1 + 1 + kTrailerSize);
    // The trailer: five unused bytes and the sort version (both ignored),
    // the offset size, the reference size, then three 8-byte fields.
    const uint8_t* t = _data + _size - kTrailerSize;
    _offsetSize = t[6];
    _refSize = t[7];
    uint64_t count = readBigEndian(t + 8, 8);
    uint64_t top = readBigEndian(t + 16, 8);
    uint64_t tableOffset = readBigEndian(t + 24, 8);
    const size_t trailer = _size - kTrailerSize;
    if (_offsetSize < 1 || _offsetSize > 8)
      return _refuse(Kind::BadTrailer, trailer + 6, _offsetSize, 0, 0, BinaryPlistFault::kOffsetSize);
    if (_refSize < 1 || _refSize > 8)
      return _refuse(Kind::BadTrailer, trailer + 7, _refSize, 0, 0, BinaryPlistFault::kRefSize);
    const size_t tableEnd = _size - kTrailerSize;
    // The objects lie between the header and the offset table, and the table
    // ends where the trailer begins or before.
    if (tableOffset <= kHeaderSize || tableOffset > tableEnd)
      return _refuse(Kind::BadTrailer, trailer + 24, tableOffset, tableEnd, 0, BinaryPlistFault::kTableOffset);
    if (count == 0 || count > (tableEnd - tableOffset) / _offsetSize)
      return _refuse(Kind::BadTrailer, trailer + 8, count, (tableEnd - tableOffset) / _offsetSize, 0,
                     BinaryPlistFault::kObjectCount);
    if (top >= count) return _refuse(Kind::BadTrailer, trailer + 16, top, count, 0, BinaryPlistFault::kTopObject);
    _objectsEnd = static_cast<size_t>(tableOffset);
    _offsets = _data + _objectsEnd;
    _count = static_cast<size_t>(count);
    _top = static_cast<size_t>(top);

    const size_t limit = std::numeric_limits<size_t>::max();
    _budget = _size > (limit - BinaryPlistLimits::kExpansionSlack) / BinaryPlistLimits::kExpansionFactor
                  ? limit
                  : _size * BinaryPlistLimits::kExpansionFactor + BinaryPlistLimits::kExpansionSlack;
    if (!_charge(_count * sizeof(Slot))) return _refuse(Kind::TooLarge, PlistReadError::kNoOffset, _size);
    _table.resize(_count);  // each filled by the first look
    _slots = _table.data();
    return true;
  }

  // The first look: fills the slot of every object with where it begins,
  // and answers what the document needs for every object of the input,
  // each taken as it stands (checked for real when it is decoded).
  // Objects that overlap in the input would count their bytes again for
  // each entry of the offset table that shares them, so such an input is
  // sized for its nodes alone and grows as it is read.
  size_t _firstLook() {
    // The offset table's usual widths read as words of a width known here.
    switch (_offsetSize) {
      case 1: return _firstLookAt<1>();
      case 2: return _firstLookAt<2>();
      case 4: return _firstLookAt<4>();
      default: return _firstLookAt<0>();
    }
  }

  // The first look with offsets of `kWidth` bytes (0: of _offsetSize).
  template <size_t kWidth>
  size_t _firstLookAt() {
    const size_t width = kWidth ? kWidth : _offsetSize;
    size_t need = 2 * kNodeBytes;  // the two booleans
    size_t extent = 0;             // input bytes the objects cover
    for (size_t i = 0; i < _count; ++i) {
      const uint64_t off = readBigEndian(_offsets + i * width, width);
      // 0 for an offset outside the objects.
      const size_t pos = (off >= kHeaderSize && off < _objectsEnd) ? static_cast<size_t>(off) : 0;
      Slot& slot = _slots[i];
      slot.pos = pos;
      slot.height = 0;
      slot.state = Slot::kFresh;
      if (pos == 0 || need > _budget) continue;
      const uint8_t marker = _data[pos];
      const MarkerSize& m = kMarkerSizes[marker];
      if (!m.node) continue;  // booleans counted above; the rest are refused when met
      uint64_t n = marker & 0x0F;
      size_t head = 1;  // the marker and the count
      if (m.counted && n == 0xF) {
        size_t at = pos + 1;
        if (!_length(0xF, at, n)) continue;
        head = at - pos;
      }
      // Input bytes after the marker and the count, then document bytes
      // beyond the node.
      uint64_t payload = 0;
      if (!_span(pos + head, n, m.bytes + m.refs * _refSize, payload)) continue;
      extent += head + m.fixed + payload;
      need += kNodeBytes + roundUp(n * m.own);
    }
    if (extent > _objectsEnd - kHeaderSize) return std::min(_budget, (_count + 2) * kNodeBytes);
    return need;
  }

  size_t _ref(const uint8_t* p, size_t i) const {
    return static_cast<size_t>(readBigEndian(p + i * _refSize, _refSize));
  }

  // True when `n` items of `unit` bytes each fit between `pos` and the end
  // of the objects; their bytes in `bytes`. (A multiply where a division
  // would do: the unit is known only at run time, and a division costs
  // more than the rest of a small object's checks.)
  bool _span(size_t pos, uint64_t n, size_t unit, uint64_t& bytes) const {
    return pos <= _objectsEnd && !__builtin_mul_overflow(n, uint64_t{unit}, &bytes) && bytes <= _objectsEnd - pos;
  }
  bool _fits(size_t pos, uint64_t n, size_t unit) const {
    uint64_t bytes = 0;
    return _span(pos, n, unit, bytes);
  }

  // The count of a data, string or container object: the marker's low
  // nibble, or a following integer object when the nibble is 0xF.
  bool _length(uint8_t low, size_t& pos, uint64_t& n) const {
    if (low != 0xF) {
      n = low;
      return true;
    }
    if (pos >= _objectsEnd) return false;
    uint8_t marker = _data[pos];
    if ((marker & 0xF0) != 0x10 || (marker & 0x0F) > 3) return false;
    size_t width = size_t{1} << (marker & 0x0F);
    if (!_fits(pos + 1, width, 1)) return false;
    n = readBigEndian(_data + pos + 1, width);
    if (width == 8 && n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    pos += 1 + width;
    return true;
  }

  // The characters of string object `index`, for a dictionary key: the
  // key views the string's node, made once however many keys use it.
  bool _key(size_t index, std::string_view& out) {
    if (index >= _count) return _refuse(Kind::BadReference, BinaryPlistFault::kPending, index, _count);
    Slot& slot = _slots[index];
    if (slot.state != Slot::kDone) {
      if (slot.pos == 0) return _refuse(Kind::BadObjectOffset, _entryAt(index), index, _offsetOf(index), _objectsEnd);
      if (slot.state == Slot::kBusy) return _refuse(Kind::NonStringKey, slot.pos, index, _data[slot.pos]);
      size_t pos = slot.pos;
      const uint8_t marker = _data[pos++];
      const uint8_t kind = marker >> 4;
      uint64_t n = 0;
      if (kind != 0x5 && kind != 0x6) return _refuse(Kind::NonStringKey, slot.pos, index, marker);
      if (!_length(marker & 0x0F, pos, n)) {
        _badCount(slot.pos, pos);
        return false;
      }
      PlistValue* value = kind == 0x5 ? _ascii(slot.pos, pos, n) : _utf16(slot.pos, pos, n);
      if (!value) return false;
      slot.value = value;
      slot.state = Slot::kDone;
      out = PlistNodeAccess::textOf(*value);
      return true;
    }
    if (slot.value->type() != PlistType::String) {
      const size_t at = _offsetOf(index);
      return _refuse(Kind::NonStringKey, at, index, _data[at]);
    }
    out = PlistNodeAccess::textOf(*slot.value);
    return true;
  }

  // Eight bytes at a time, the rest one by one.
  static bool _allAscii(const uint8_t* p, size_t n) {
    uint64_t any = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) any |= loadBigEndian<uint64_t>(p + i);
    for (; i < n; ++i) any |= p[i];
    return (any & 0x8080808080808080ull) == 0;
  }

  // Copies `n` bytes of the objects at `p` into `to`, in whole words when
  // they are few (kSmallCopy at most): the words past the end lie in the
  // input all the same (the offset table and the trailer follow the
  // objects), and in the document within what was carved. Answers every
  // copied byte or-ed together, for the ASCII check of a small copy.
  static constexpr size_t kSmallCopy = 64;
  static uint64_t _copyBytes(uint8_t* to, const uint8_t* p, size_t n) {
    if (n > kSmallCopy) {
      std::memcpy(to, p, n);
      return 0;
    }
    uint64_t any = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      std::memcpy(to + i, &w, 8);
      any |= w;
    }
    if (i < n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      std::memcpy(to + i, &w, 8);
      // Only the bytes within the copy count (the word is read in memory
      // order, so on a big-endian machine the first bytes are the high ones).
      const size_t keep = 8 * (n - i);
      any |= std::endian::native == std::endian::little ? w & ((uint64_t{1} << keep) - 1)
                                                        : w & ~(~uint64_t{0} >> keep);
    }
    return any;
  }

  // A node of `type` whose bytes are `n` bytes at `p`, copied once, for the
  // object at `at`. Null for a string when a byte is not ASCII.
  PlistValue* _copied(PlistType type, const uint8_t* p, size_t n, size_t at) {
    uint8_t* copy = nullptr;
    PlistValue* v = _nodeWith(type, n, copy);
    if (!v) return nullptr;
    if (type == PlistType::Data) {
      if (n) _copyBytes(copy, p, n);
      PlistNodeAccess::setBytes(*v, copy, n);
      return v;
    }
    if (n) {
      const uint64_t any = _copyBytes(copy, p, n);
      if (n > kSmallCopy ? !_allAscii(p, n) : (any & 0x8080808080808080ull) != 0)
        return _fail(Kind::NonAsciiString, at, static_cast<size_t>(p - _data), n);
    }
    PlistNodeAccess::setText(*v, reinterpret_cast<const char*>(copy), n);
    return v;
  }

  // The string object at `at` whose `n` bytes or units begin at `pos`.
  PlistValue* _ascii(size_t at, size_t pos, uint64_t n) {
    if (!_fits(pos, n, 1)) return _fail(Kind::Truncated, at, _objectsEnd);
    return _copied(PlistType::String, _data + pos, n, at);
  }

  PlistValue* _utf16(size_t at, size_t pos, uint64_t units) {
    if (!_fits(pos, units, 2)) return _fail(Kind::Truncated, at, _objectsEnd);
    const size_t len = utf8LengthOfUtf16(_data + pos, units);
    if (len == std::string::npos) return _fail(Kind::LoneSurrogate, at, pos, units);
    uint8_t* bytes = nullptr;
    PlistValue* v = _nodeWith(PlistType::String, len, bytes);
    if (!v) return nullptr;
    auto* text = reinterpret_cast<char*>(bytes);
    if (len) std::memset(text + roundUp(len) - 8, 0, 8);  // the last word's bytes past the end
    putUtf16AsUtf8(_data + pos, units, text);
    PlistNodeAccess::setText(*v, text, len);
    return v;
  }

  // Decodes object `index`, reached below `depthAbove` containers; sets
  // `height` to the nesting depth of the object itself. Null on any fault.
  [[gnu::always_inline]] PlistValue* _object(size_t index, size_t depthAbove, uint32_t& height) {
    if (index >= _count) return _fail(Kind::BadReference, BinaryPlistFault::kPending, index, _count);
    Slot& slot = _slots[index];
    if (slot.state == Slot::kDone) {
      // A shared object: it was checked where it was first met, but the
      // nesting through this path must stay within bounds too.
      if (depthAbove + slot.height > BinaryPlistLimits::kMaxDepth)
        return _fail(Kind::TooDeep, _offsetOf(index), BinaryPlistLimits::kMaxDepth);
      height = slot.height;
      PlistNodeAccess::markShared(*slot.value);
      return slot.value;
    }
    if (slot.state == Slot::kBusy) return _fail(Kind::Cycle, BinaryPlistFault::kPending, index);
    if (slot.pos == 0) return _fail(Kind::BadObjectOffset, _entryAt(index), index, _offsetOf(index), _objectsEnd);
    PlistValue* value = _decode(index, slot.pos, depthAbove, height);
    if (value) {
      slot.value = value;  // the slot table never grows, so `slot` is still good
      slot.height = height;
      slot.state = Slot::kDone;
    }
    return value;
  }

  // Decodes object `index` at `pos`, reached below `depthAbove` containers,
  // and sets `height`. Objects with no children are decoded in line, in
  // the loop over their container's children; only containers take a call
  // (and the recursion) of their own.
  [[gnu::always_inline]] PlistValue* _decode(size_t index, size_t pos, size_t depthAbove, uint32_t& height) {
    const uint8_t kind = _data[pos] >> 4;
    if (kind == 0xA || kind == 0xD) return _container(index, pos, depthAbove, height);
    height = 0;
    return _leaf(pos);
  }

  [[gnu::noinline]] PlistValue* _container(size_t index, size_t pos, size_t depthAbove, uint32_t& height) {
    const uint8_t marker = _data[pos++];
    const uint8_t low = marker & 0x0F;
    if (marker >> 4 == 0xA) return _array(index, low, pos, depthAbove, height);
    return _dictionary(index, low, pos, depthAbove, height);
  }

  // An object with no children at `pos`.
  [[gnu::always_inline]] PlistValue* _leaf(size_t pos) {
    const size_t at = pos;
    const uint8_t marker = _data[pos++];
    const uint8_t low = marker & 0x0F;
    switch (marker >> 4) {
      case 0x0:
        if (marker == 0x08 || marker == 0x09) return _boolean(marker == 0x09);
        return _fail(Kind::UnsupportedObject, at);  // null, fill and the rest are not values of ours
      case 0x1: return _integer(at, low, pos);
      case 0x2: {
        if (low != 2 && low != 3) return _fail(Kind::UnsupportedObject, at);
        if (!_fits(pos, size_t{1} << low, 1)) return _fail(Kind::Truncated, at, _objectsEnd);
        // A real read in 4 bytes remembers it, to be written in 4 again.
        PlistValue* v = _node(PlistType::Real, low == 2 ? PlistNodeAccess::kSingle : 0);
        if (!v) return nullptr;
        PlistNodeAccess::setReal(*v, low == 2 ? std::bit_cast<float>(loadBigEndian<uint32_t>(_data + pos))
                                              : std::bit_cast<double>(loadBigEndian<uint64_t>(_data + pos)));
        return v;
      }
      case 0x3: {
        if (marker != 0x33) return _fail(Kind::UnsupportedObject, at);
        if (!_fits(pos, 8, 1)) return _fail(Kind::Truncated, at, _objectsEnd);
        PlistValue* v = _node(PlistType::Date);
        if (v) PlistNodeAccess::setReal(*v, std::bit_cast<double>(loadBigEndian<uint64_t>(_data + pos)));
        return v;
      }
      case 0x4: {
        uint64_t n = 0;
        if (!_length(low, pos, n)) return _badCount(at, pos);
        if (!_fits(pos, n, 1)) return _fail(Kind::Truncated, at, _objectsEnd);
        return _copied(PlistType::Data, _data + pos, n, at);
      }
      case 0x5: {
        uint64_t n = 0;
        if (!_length(low, pos, n)) return _badCount(at, pos);
        return _ascii(at, pos, n);
      }
      case 0x6: {
        uint64_t n = 0;
        if (!_length(low, pos, n)) return _badCount(at, pos);
        return _utf16(at, pos, n);
      }
      // UIDs, sets and unassigned markers (containers are not met here)
      default: return _fail(Kind::UnsupportedObject, at);
    }
  }

  // Every boolean of one input is one of two nodes: the nodes never change,
  // so sharing them is unseen but for the memory it spares.
  PlistValue* _boolean(bool value) {
    PlistValue*& node = value ? _true : _false;
    if (node) {
      PlistNodeAccess::markShared(*node);
      return node;
    }
    node = _node(PlistType::Boolean);
    if (node) PlistNodeAccess::setBool(*node, value);
    return node;
  }

  PlistValue* _integer(size_t at, uint8_t low, size_t pos) {
    if (low > 4) return _fail(Kind::UnsupportedObject, at);
    const size_t width = size_t{1} << low;
    if (!_fits(pos, width, 1)) return _fail(Kind::Truncated, at, _objectsEnd);
    uint64_t bits = 0;
    uint8_t flags = 0;
    if (width <= 8) {
      // Up to 8 bytes: 1, 2 and 4 are unsigned, 8 is two's complement; all
      // within -2^63 .. 2^63-1.
      bits = readBigEndian(_data + pos, width);
    } else {
      // 16 bytes: a 128-bit two's-complement value; only those within
      // -2^63 .. 2^64-1 are ours.
      const uint64_t high = readBigEndian(_data + pos, 8);
      bits = readBigEndian(_data + pos + 8, 8);
      if (high == 0) {
        if (bits >> 63) flags = PlistNodeAccess::kUnsigned;
      } else if (high != ~uint64_t{0} || (bits >> 63) == 0) {
        return _fail(Kind::IntegerOutOfRange, at);
      }
    }
    PlistValue* v = _node(PlistType::Integer, flags);
    if (v) PlistNodeAccess::setBits(*v, bits);
    return v;
  }

  PlistValue* _array(size_t index, uint8_t low, size_t pos, size_t depthAbove, uint32_t& height) {
    uint64_t n = 0;
    const size_t at = pos - 1;
    if (depthAbove >= BinaryPlistLimits::kMaxDepth) return _fail(Kind::TooDeep, at, BinaryPlistLimits::kMaxDepth);
    if (!_length(low, pos, n)) return _badCount(at, pos);
    if (!_fits(pos, n, _refSize)) return _fail(Kind::Truncated, at, _objectsEnd);
    PlistValue* v = _node(PlistType::Array);
    auto** items = static_cast<const PlistValue**>(n ? _carve(n * sizeof(PlistValue*)) : nullptr);
    if (!v || (n && !items)) return nullptr;
    const uint8_t* refs = _data + pos;
    _slots[index].state = Slot::kBusy;
    uint32_t maxChild = 0;
    for (size_t i = 0; i < n; ++i) {
      uint32_t h = 0;
      items[i] = _object(_ref(refs, i), depthAbove + 1, h);
      if (!items[i]) return _failedIn(index);
      maxChild = std::max(maxChild, h);
    }
    _slots[index].state = Slot::kFresh;
    height = maxChild + 1;
    PlistNodeAccess::setItems(*v, items, n);
    return v;
  }

  PlistValue* _dictionary(size_t index, uint8_t low, size_t pos, size_t depthAbove, uint32_t& height) {
    uint64_t n = 0;
    const size_t at = pos - 1;
    if (depthAbove >= BinaryPlistLimits::kMaxDepth) return _fail(Kind::TooDeep, at, BinaryPlistLimits::kMaxDepth);
    if (!_length(low, pos, n)) return _badCount(at, pos);
    if (!_fits(pos, n, 2 * _refSize)) return _fail(Kind::Truncated, at, _objectsEnd);
    PlistValue* v = _node(PlistType::Dictionary);
    auto* entries = static_cast<PlistEntry*>(n ? _carve(n * sizeof(PlistEntry)) : nullptr);
    if (!v || (n && !entries)) return nullptr;
    const uint8_t* keyRefs = _data + pos;
    const uint8_t* valueRefs = keyRefs + n * _refSize;
    _slots[index].state = Slot::kBusy;
    uint32_t maxChild = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!_key(_ref(keyRefs, i), entries[i].key)) return _failedIn(index);
      uint32_t h = 0;
      entries[i].value = _object(_ref(valueRefs, i), depthAbove + 1, h);
      if (!entries[i].value) return _failedIn(index);
      maxChild = std::max(maxChild, h);
    }
    _slots[index].state = Slot::kFresh;
    height = maxChild + 1;
    // A key given twice is refused: which of the values was meant is
    // unknowable.
    if (!sortDistinct(entries, n)) return _duplicateKey(index, entries, n);
    PlistNodeAccess::setEntries(*v, entries, n);
    return v;
  }

  // Dictionary `index` has a key twice: notes which (its entries are sorted
  // up to the pair found, so the search sorts a copy).
  [[gnu::cold, gnu::noinline]] PlistValue* _duplicateKey(size_t index, const PlistEntry* entries, size_t n) {
    const size_t at = _slots[index].pos;
    std::vector<std::string_view> keys(n);
    for (size_t i = 0; i < n; ++i) keys[i] = entries[i].key;
    std::sort(keys.begin(), keys.end());
    const auto twice = std::adjacent_find(keys.begin(), keys.end());
    if (_fault.note(Kind::DuplicateKey, at, n) && twice != keys.end()) {
      _fault.keyData = twice->data();
      _fault.keySize = twice->size();
    }
    return nullptr;
  }

  const uint8_t* const _data;
  const size_t _size;
  std::vector<Slot>& _table;
  Slot* _slots = nullptr;  // _table's, once sized (it never grows during a read)
  size_t _objectsEnd = 0;
  const uint8_t* _offsets = nullptr;
  size_t _offsetSize = 0;
  size_t _refSize = 0;
  size_t _count = 0;
  size_t _top = 0;
  size_t _budget = 0;
  std::shared_ptr<ReadDocument> _document;
  PlistHolder* _holder = nullptr;  // _document's
  std::byte* _next = nullptr;      // what is left of the block being carved
  std::byte* _end = nullptr;
  size_t _lastBlock = 0;
  PlistValue* _true = nullptr;
  PlistValue* _false = nullptr;
  BinaryPlistFault _fault;
};

}  // namespace

namespace {
// Each thread's (not a thread_local object: see ThreadOwned.h).
SlotTable& threadKeptSlots() {
  static ThreadOwned<SlotTable> tables;
  return tables.get();
}

// Runs `read` with a reader of `bytes` on the thread's kept slot table, and
// lets a table grown past kKeepSlots go after it. A read never starts
// another, but should one ever, it gets its own table.
template <class Read>
auto withReader(std::span<const uint8_t> bytes, Read read) {
  SlotTable& kept = threadKeptSlots();
  std::vector<Slot> own;
  std::vector<Slot>& slots = kept.inUse ? own : kept.slots;
  kept.inUse = true;
  try {
    Reader reader(bytes, slots);
    auto value = read(reader);
    if (&slots == &kept.slots) {
      kept.inUse = false;
      if (slots.capacity() > SlotTable::kKeepSlots) std::vector<Slot>().swap(slots);
    }
    return value;
  } catch (const std::bad_alloc&) {
    // The budget keeps the reader's needs in proportion to its input; memory
    // that runs out all the same is no fault of the input.
    plistOutOfMemory(true, bytes.size());
  }
}

Plist readWith(std::span<const uint8_t> bytes, PlistReadError* why) {
  return withReader(bytes, [&](Reader& reader) {
    Plist value = reader.run();
    // The reason is made only for a caller that asked, and only on failure.
    if (why) [[unlikely]] *why = value ? PlistReadError{} : describeBinaryPlistFault(reader.fault(), bytes);
    return value;
  });
}

}  // namespace

Plist readBinaryPlist(std::span<const uint8_t> bytes) { return readWith(bytes, nullptr); }

Plist readBinaryPlist(std::span<const uint8_t> bytes, PlistReadError* why) { return readWith(bytes, why); }
