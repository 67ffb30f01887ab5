// Reader of binary property lists. The input is untrusted bytes from a
// device or a pipe: every offset, count and reference is checked against the
// bytes that are there before it is used, and every allocation is charged
// against a budget proportional to the input's size before it is made.
// The checks of the trailer, of counts and spans and of each object's own
// bytes are those the validating scan makes too (BinaryPlistChecks.h);
// this file maps their faults to the reasons a caller reads
// (PlistReadError) and builds the values.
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
#include "platform/plist/BinaryPlistChecks.h"
#include "platform/plist/BinaryPlistFormat.h"
#include "platform/plist/BinaryPlistText.h"
#include "platform/plist/BinaryPlistFault.h"
#include "platform/plist/PlistNodeAccess.h"
#include "platform/plist/Utf8.h"
#include "platform/runtime/ThreadOwned.h"

namespace {

using namespace binaryplistformat;
using namespace binaryplistchecks;

// kNodeBytes, kAlign and roundUp: BinaryPlistChecks.h, which sizes the
// document for the first look.
static_assert(kAlign >= alignof(PlistEntry) && kAlign >= alignof(const PlistValue*));
static_assert(kAlign == 8, "texts are copied and compared a word at a time");
// The reader's budget and the scan's following of it count nodes of this
// size: a node that grew would change what is accepted.
static_assert(sizeof(void*) != 8 || kNodeBytes == 32);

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
      if (int c = std::memcmp(a.data() + 8, b.data() + 8, std::min(a.size(), b.size()) - 8))
        return c;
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
      std::sort(entries, entries + n, [](const PlistEntry& a, const PlistEntry& b) {
        return textOrder(a.key, b.key) < 0;
      });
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
  TrailingAllocator(const TrailingAllocator<U>& other)
      : extra(other.extra), arena(other.arena) {}  // NOLINT: rebinding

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
  [[gnu::cold, gnu::noinline]] PlistValue* _fail(Kind kind, size_t at, uint64_t a = 0,
                                                 uint64_t b = 0, uint64_t c = 0,
                                                 uint8_t detail = 0) {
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
  // The fault of a count that length() refused at `pos`, for the object at `at`.
  [[gnu::cold, gnu::noinline]] PlistValue* _badCount(size_t at, size_t pos) {
    switch (_objects.countFault(pos)) {
      case CountFault::Truncated: return _fail(Kind::Truncated, at, _objectsEnd);
      case CountFault::NotInteger:
        return _fail(Kind::BadCount, at, _data[pos], 0, 0, BinaryPlistFault::kNotInteger);
      case CountFault::Negative: break;
    }
    return _fail(Kind::BadCount, at, _data[pos], 0, 0, BinaryPlistFault::kNegative);
  }
  // The fault that the shared checks found in the object at `at`.
  // (`pos` and `n`: the leaf's payload and count, as far as the checks got.)
  [[gnu::cold, gnu::noinline]] PlistValue* _leafFault(LeafFault fault, size_t at, size_t pos,
                                                      uint64_t n) {
    switch (fault) {
      case LeafFault::Unsupported: return _fail(Kind::UnsupportedObject, at);
      case LeafFault::Truncated: return _fail(Kind::Truncated, at, _objectsEnd);
      case LeafFault::CountNotInteger:
      case LeafFault::CountNegative: return _badCount(at, at + 1);
      case LeafFault::OutOfRange: return _fail(Kind::IntegerOutOfRange, at);
      case LeafFault::NonAscii: {
        // The reader lays the string out before it looks at its bytes: a
        // budget that refuses the room is the fault met first.
        if (!_carve(kNodeBytes + roundUp(static_cast<size_t>(n)))) return nullptr;
        return _fail(Kind::NonAsciiString, at, pos, n);
      }
      case LeafFault::LoneSurrogate: return _fail(Kind::LoneSurrogate, at, pos, n);
      case LeafFault::None: break;
    }
    return nullptr;
  }
  [[gnu::cold, gnu::noinline]] PlistValue* _containerFault(ContainerFault fault, size_t at) {
    switch (fault) {
      case ContainerFault::TooDeep: return _fail(Kind::TooDeep, at, BinaryPlistLimits::kMaxDepth);
      case ContainerFault::Truncated: return _fail(Kind::Truncated, at, _objectsEnd);
      case ContainerFault::CountNotInteger:
      case ContainerFault::CountNegative: return _badCount(at, at + 1);
      case ContainerFault::None: break;
    }
    return nullptr;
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
    if (static_cast<size_t>(_end - _next) < n) [[unlikely]]
      return _carveMore(n);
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
    Trailer t;
    const TrailerFault fault = readTrailer(_data, _size, t);
    if (fault != TrailerFault::None) [[unlikely]]
      return _trailerFault(fault, t);
    _offsetSize = static_cast<size_t>(t.offsetSize);
    _refSize = static_cast<size_t>(t.refSize);
    _objectsEnd = static_cast<size_t>(t.tableOffset);
    _objects = Objects{_data, _objectsEnd};
    _offsets = _data + _objectsEnd;
    _count = static_cast<size_t>(t.count);
    _top = static_cast<size_t>(t.top);

    _budget = readBudget(_size);
    if (!_charge(_count * sizeof(Slot)))
      return _refuse(Kind::TooLarge, PlistReadError::kNoOffset, _size);
    _table.resize(_count);  // each filled by the first look
    _slots = _table.data();
    return true;
  }

  [[gnu::cold, gnu::noinline]] bool _trailerFault(TrailerFault fault, const Trailer& t) {
    const size_t trailer = _size - kTrailerSize;
    switch (fault) {
      case TrailerFault::NotBinaryPlist:
        return _refuse(Kind::NotBinaryPlist, PlistReadError::kNoOffset);
      case TrailerFault::TooShort:
        return _refuse(Kind::TooShort, PlistReadError::kNoOffset, _size, kMinSize);
      case TrailerFault::OffsetSize:
        return _refuse(Kind::BadTrailer, trailer + 6, t.offsetSize, 0, 0,
                       BinaryPlistFault::kOffsetSize);
      case TrailerFault::RefSize:
        return _refuse(Kind::BadTrailer, trailer + 7, t.refSize, 0, 0, BinaryPlistFault::kRefSize);
      case TrailerFault::TableOffset:
        return _refuse(Kind::BadTrailer, trailer + 24, t.tableOffset, t.tableEnd, 0,
                       BinaryPlistFault::kTableOffset);
      case TrailerFault::ObjectCount:
        return _refuse(Kind::BadTrailer, trailer + 8, t.count,
                       (t.tableEnd - t.tableOffset) / t.offsetSize, 0,
                       BinaryPlistFault::kObjectCount);
      case TrailerFault::TopObject:
        return _refuse(Kind::BadTrailer, trailer + 16, t.top, t.count, 0,
                       BinaryPlistFault::kTopObject);
      case TrailerFault::None: break;
    }
    return false;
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
      lookAt(_objects, pos, _refSize, extent,
             need);  // booleans counted above; what is refused when met adds nothing
    }
    if (extent > _objectsEnd - kHeaderSize) return std::min(_budget, (_count + 2) * kNodeBytes);
    return need;
  }

  size_t _ref(const uint8_t* p, size_t i) const {
    return static_cast<size_t>(readBigEndian(p + i * _refSize, _refSize));
  }

  // The characters of string object `index`, for a dictionary key: the
  // key views the string's node, made once however many keys use it.
  bool _key(size_t index, std::string_view& out) {
    if (index >= _count)
      return _refuse(Kind::BadReference, BinaryPlistFault::kPending, index, _count);
    Slot& slot = _slots[index];
    if (slot.state != Slot::kDone) {
      if (slot.pos == 0)
        return _refuse(Kind::BadObjectOffset, _entryAt(index), index, _offsetOf(index),
                       _objectsEnd);
      if (slot.state == Slot::kBusy)
        return _refuse(Kind::NonStringKey, slot.pos, index, _data[slot.pos]);
      const uint8_t marker = _data[slot.pos];
      const uint8_t kind = marker >> 4;
      if (kind != 0x5 && kind != 0x6) return _refuse(Kind::NonStringKey, slot.pos, index, marker);
      Leaf leaf{};
      const LeafFault fault = checkString(_objects, kind == 0x6, marker & 0x0F, slot.pos + 1, leaf);
      if (fault != LeafFault::None) [[unlikely]] {
        _leafFault(fault, slot.pos, leaf.pos, leaf.n);
        return false;
      }
      PlistValue* value =
          _text(leaf.kind == Leaf::kAscii, leaf.pos, static_cast<size_t>(leaf.n), leaf.utf8);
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

  // Copies `n` bytes of the objects at `p` into `to`, in whole words when
  // they are few (kSmallCopy at most): the words past the end lie in the
  // input all the same (the offset table and the trailer follow the
  // objects), and in the document within what was carved.
  static constexpr size_t kSmallCopy = 64;
  static void _copyBytes(uint8_t* to, const uint8_t* p, size_t n) {
    if (n > kSmallCopy) {
      std::memcpy(to, p, n);
      return;
    }
    for (size_t i = 0; i < n; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      std::memcpy(to + i, &w, 8);
    }
  }

  // A node of `type` whose bytes are `n` bytes at `p` (checked), copied once.
  PlistValue* _copied(PlistType type, const uint8_t* p, size_t n) {
    uint8_t* copy = nullptr;
    PlistValue* v = _nodeWith(type, n, copy);
    if (!v) return nullptr;
    if (n) _copyBytes(copy, p, n);
    if (type == PlistType::Data) {
      PlistNodeAccess::setBytes(*v, copy, n);
    } else {
      // Checked ASCII: as many UTF-16 units as bytes.
      PlistNodeAccess::setMeasuredText(*v, reinterpret_cast<const char*>(copy), n, n);
    }
    return v;
  }

  // The string of a checked leaf: `n` ASCII bytes, or `n` UTF-16 units of
  // `utf8` bytes of UTF-8, at `pos`. (The leaf's fields are passed one by
  // one, so that the leaf itself stays in registers.)
  [[gnu::always_inline]] PlistValue* _text(bool ascii, size_t pos, size_t n, size_t utf8) {
    if (ascii) return _copied(PlistType::String, _data + pos, n);
    return _utf16Text(pos, n, utf8);
  }

  // The string of `n` checked UTF-16 units at `pos`, of `utf8` bytes of
  // UTF-8: out of line, so that the reads of ASCII messages carry none of
  // its conversion.
  [[gnu::noinline]] PlistValue* _utf16Text(size_t pos, size_t n, size_t utf8) {
    const size_t len = utf8;
    uint8_t* bytes = nullptr;
    PlistValue* v = _nodeWith(PlistType::String, len, bytes);
    if (!v) return nullptr;
    auto* text = reinterpret_cast<char*>(bytes);
    if (len) std::memset(text + roundUp(len) - 8, 0, 8);  // the last word's bytes past the end
    binaryplisttext::utf16ToUtf8(_data + pos, n, len, text);
    PlistNodeAccess::setMeasuredText(*v, text, len, n);
    return v;
  }

  // Decodes object `index`, reached below `depthAbove` containers; sets
  // `height` to the nesting depth of the object itself. Null on any fault.
  [[gnu::always_inline]] PlistValue* _object(size_t index, size_t depthAbove, uint32_t& height) {
    if (index >= _count)
      return _fail(Kind::BadReference, BinaryPlistFault::kPending, index, _count);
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
    if (slot.pos == 0)
      return _fail(Kind::BadObjectOffset, _entryAt(index), index, _offsetOf(index), _objectsEnd);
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
  [[gnu::always_inline]] PlistValue* _decode(size_t index, size_t pos, size_t depthAbove,
                                             uint32_t& height) {
    const uint8_t kind = _data[pos] >> 4;
    if (kind == 0xA || kind == 0xD) return _container(index, pos, depthAbove, height);
    height = 0;
    return _leaf(pos);
  }

  [[gnu::noinline]] PlistValue* _container(size_t index, size_t at, size_t depthAbove,
                                           uint32_t& height) {
    ContainerHead head;
    const ContainerFault fault = checkContainer(_objects, at, _refSize, depthAbove, head);
    if (fault != ContainerFault::None) [[unlikely]]
      return _containerFault(fault, at);
    if (head.dictionary) return _dictionary(index, head, depthAbove, height);
    return _array(index, head, depthAbove, height);
  }

  // An object with no children at `pos`, checked by the shared checks and
  // then laid out.
  [[gnu::always_inline]] PlistValue* _leaf(size_t pos) {
    Leaf leaf{};
    const LeafFault fault = checkLeaf(_objects, pos, leaf);
    if (fault != LeafFault::None) [[unlikely]]
      return _leafFault(fault, pos, leaf.pos, leaf.n);
    switch (leaf.kind) {
      case Leaf::kBoolean: return _boolean(_data[pos] == 0x09);
      case Leaf::kInteger: {
        PlistValue* v = _node(PlistType::Integer, leaf.above63 ? PlistNodeAccess::kUnsigned : 0);
        if (v) PlistNodeAccess::setBits(*v, leaf.bits);
        return v;
      }
      case Leaf::kReal: {
        // A real read in 4 bytes remembers it, to be written in 4 again.
        const bool single = leaf.low == 2;
        PlistValue* v = _node(PlistType::Real, single ? PlistNodeAccess::kSingle : 0);
        if (!v) return nullptr;
        PlistNodeAccess::setReal(
            *v, single ? std::bit_cast<float>(loadBigEndian<uint32_t>(_data + leaf.pos))
                       : std::bit_cast<double>(loadBigEndian<uint64_t>(_data + leaf.pos)));
        return v;
      }
      case Leaf::kDate: {
        PlistValue* v = _node(PlistType::Date);
        if (v)
          PlistNodeAccess::setReal(
              *v, std::bit_cast<double>(loadBigEndian<uint64_t>(_data + leaf.pos)));
        return v;
      }
      case Leaf::kData:
        return _copied(PlistType::Data, _data + leaf.pos, static_cast<size_t>(leaf.n));
      case Leaf::kAscii:
      case Leaf::kUtf16:
        return _text(leaf.kind == Leaf::kAscii, leaf.pos, static_cast<size_t>(leaf.n), leaf.utf8);
    }
    return nullptr;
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

  PlistValue* _array(size_t index, const ContainerHead& head, size_t depthAbove, uint32_t& height) {
    const uint64_t n = head.n;
    const size_t pos = head.refs;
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

  [[gnu::always_inline]] PlistValue* _dictionary(size_t index, const ContainerHead& head,
                                                 size_t depthAbove, uint32_t& height) {
    const uint64_t n = head.n;
    const size_t pos = head.refs;
    PlistValue* v = _node(PlistType::Dictionary);
    auto* entries = static_cast<PlistEntry*>(n ? _carve(n * sizeof(PlistEntry)) : nullptr);
    if (!v || (n && !entries)) return nullptr;
    const uint8_t* keyRefs = _data + pos;
    const uint8_t* valueRefs = keyRefs + n * _refSize;
    _slots[index].state = Slot::kBusy;
    uint32_t maxChild = 0;
    if (_sameKeysAsOrdered(keyRefs, n)) {
      // The keys of the last dictionary that passed, referenced in the same
      // order: strings read already (a key met again is neither laid out
      // nor checked again) and distinct; each entry goes straight to its
      // place in their order.
      for (size_t i = 0; i < n; ++i) {
        PlistEntry& entry = entries[_keyRank[i]];
        entry.key = PlistNodeAccess::textOf(*_slots[_ref(keyRefs, i)].value);
        uint32_t h = 0;
        entry.value = _object(_ref(valueRefs, i), depthAbove + 1, h);
        if (!entry.value) return _failedIn(index);
        maxChild = std::max(maxChild, h);
      }
      _slots[index].state = Slot::kFresh;
      height = maxChild + 1;
      PlistNodeAccess::setEntries(*v, entries, n);
      return v;
    }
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
    if (n >= 2 && n <= kKeyOrder) {
      _orderedKeys = keyRefs;
      _orderedCount = n;
      _orderedEntries = entries;
      _orderRanked = false;
    }
    PlistNodeAccess::setEntries(*v, entries, n);
    return v;
  }

  // The records of a batch are dictionaries of one kind, whose keys are
  // the same key objects in the same order: the order into which the last
  // dictionary that passed sorted its keys serves each of them. Whether the
  // `n` key references at `keyRefs` are exactly that dictionary's; the
  // first time one is, the rank of each of its keys in that order is taken
  // from the sorted entries (its keys' texts are views of the key objects'
  // own nodes, told apart by where they lie).
  static constexpr size_t kKeyOrder = 32;
  bool _sameKeysAsOrdered(const uint8_t* keyRefs, size_t n) {
    if (n < 2 || n != _orderedCount || std::memcmp(keyRefs, _orderedKeys, n * _refSize) != 0)
      return false;
    if (!_orderRanked) {
      for (size_t i = 0; i < n; ++i) {
        const char* text = PlistNodeAccess::textOf(*_slots[_ref(keyRefs, i)].value).data();
        size_t j = 0;
        while (_orderedEntries[j].key.data() != text) ++j;
        _keyRank[i] = static_cast<uint8_t>(j);
      }
      _orderRanked = true;
    }
    return true;
  }

  // Dictionary `index` has a key twice: notes which (its entries are sorted
  // up to the pair found, so the search sorts a copy).
  [[gnu::cold, gnu::noinline]] PlistValue* _duplicateKey(size_t index, const PlistEntry* entries,
                                                         size_t n) {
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
  Objects _objects{nullptr,
                   0};  // the bytes between the header and the offset table, for the shared checks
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
  // The last dictionary that passed with 2 to kKeyOrder keys: where its key
  // references lie in the input, their count, its sorted entries, and (once
  // another dictionary had the same keys) the rank of each key in them.
  const uint8_t* _orderedKeys = nullptr;
  size_t _orderedCount = 0;
  const PlistEntry* _orderedEntries = nullptr;
  bool _orderRanked = false;
  uint8_t _keyRank[kKeyOrder];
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
    // that runs out all the same is no fault of the input: the caller is
    // told so, not that the bytes are bad. The kept table is free again.
    if (&slots == &kept.slots) {
      kept.inUse = false;
      std::vector<Slot>().swap(slots);
    }
    throw;
  }
}

Plist readWith(std::span<const uint8_t> bytes, PlistReadError* why) {
  return withReader(bytes, [&](Reader& reader) {
    Plist value = reader.run();
    // The reason is made only for a caller that asked, and only on failure.
    if (why) [[unlikely]]
      *why = value ? PlistReadError{} : describeBinaryPlistFault(reader.fault(), bytes);
    return value;
  });
}

}  // namespace

Plist readBinaryPlist(std::span<const uint8_t> bytes) { return readWith(bytes, nullptr); }

Plist readBinaryPlist(std::span<const uint8_t> bytes, PlistReadError* why) {
  return readWith(bytes, why);
}
