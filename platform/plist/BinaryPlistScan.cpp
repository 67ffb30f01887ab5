// The validating scan of a binary property list: every check that the
// reader (BinaryPlistReader.cpp) makes, in the order it makes them, without
// building a value. The checks of the trailer, of counts and spans and of
// each object's own bytes, and the first look at the objects, are the
// reader's own (BinaryPlistChecks.h); what is here is the walk over the
// references (cycles, depth, shared objects, keys given twice), the
// reader's memory budget followed without allocating, whether the bytes
// hold nothing but their values, and the keys a caller asks for. What it
// keeps is a table of one entry per object of the
// input, stamped with the number of the scan that last touched it, so that
// a scan clears nothing and reads only the offsets of the objects that are
// referenced.
//
// The reader refuses an input as soon as any check fails, and a refusal is
// the whole answer; so a scan that walks the objects in the reader's order
// and makes the same checks answers the same, whichever check of an object
// it makes first. The one check that depends on more than the object at
// hand is the reader's memory budget; see _carve and _overlapping below.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plist/BinaryPlist.h"
#include "platform/plist/BinaryPlistChecks.h"
#include "platform/plist/BinaryPlistFormat.h"
#include "platform/plist/PlistNodeAccess.h"
#include "platform/runtime/ThreadOwned.h"

namespace {

using namespace binaryplistformat;
using namespace binaryplistchecks;

// What the reader lays out in its document for each object (its node, an
// array's references, a dictionary's entries), so that the budget it
// charges can be followed here, and the sizes of its own entries.
constexpr size_t kItemBytes = sizeof(const PlistValue*);
constexpr size_t kEntryBytes = sizeof(PlistEntry);
constexpr size_t kReaderSlotBytes = 16;  // the reader's slot of an object, charged to its budget

// What the scan knows of one object of the input. An entry whose stamp is
// not this scan's has not been met in it; one that has is being scanned
// (kBusy: a container whose children are) or was (kDone), and then holds
// what the key checks and the visitor of the top dictionary need: for a string where its
// characters begin, their count in input units (bytes, or UTF-16 units) and
// its first word (see Scanner::_asciiHead); for a container where its
// references begin and its count; for an integer its bits in `head` and in
// `size` whether it is 0 or above.
struct ScanSlot {
  enum State : uint8_t { kUnmet, kBusy, kDone };
  enum Kind : uint8_t { kOther, kInteger, kData, kAscii, kUtf16, kArray, kDictionary };
  size_t at;
  uint64_t size;
  uint64_t head;
  uint32_t stamp;  // the scan that last met the object
  uint16_t height;
  State state;
  Kind kind;
};
static_assert(BinaryPlistLimits::kMaxDepth <= std::numeric_limits<uint16_t>::max());

// The last small input a thread's scan accepted, as a pattern for the next
// ones: a device sends one kind of message again and again, the frames
// alike but for their numbers. Where a frame equals the pattern in every
// byte but the payloads of its integers of 1 to 8 bytes, reals, dates and
// data (values that no check refuses, whatever their bytes), every check
// of the scan meets exactly what it met in the pattern, and the answer is
// the pattern's with those values read again. Only a pattern whose every
// byte belongs to one value (valuesOnly) is kept, so that no payload is
// also part of another object; strings, markers, counts, references,
// offsets and the trailer stay as they were. A pattern is made when two
// inputs of one size follow each other (costing a scan of messages that
// differ nothing).
struct ScanPattern {
  static constexpr size_t kMaxBytes = 1024;
  static constexpr size_t kMaxRuns = 32;  // payloads of a pattern, at most
  size_t size = 0;                        // 0: no pattern
  size_t lastSize = 0;                    // of the last input accepted
  BinaryPlistScan out;
  // What the scan was asked of the top dictionary, and what it found;
  // an integer found there is read again at `integerAt` (`integerWidth`
  // bytes; 0 when it is of 16), an ASCII text is `asciiAt` into the input.
  bool withKeys = false;
  size_t nameCount = 0;
  BinaryPlistKeyName names[BinaryPlistTopKeys::kMaxNames] = {
      BinaryPlistKeyName("-"), BinaryPlistKeyName("-"), BinaryPlistKeyName("-"),
      BinaryPlistKeyName("-")};
  BinaryPlistTopKeys keys;
  size_t integerAt[BinaryPlistTopKeys::kMaxNames] = {};
  uint8_t integerWidth[BinaryPlistTopKeys::kMaxNames] = {};
  size_t asciiAt[BinaryPlistTopKeys::kMaxNames] = {};
  // The input with the payloads' bytes cleared, and a mask that clears
  // them (0xFF for every byte that must stay).
  alignas(8) uint8_t bytes[kMaxBytes];
  alignas(8) uint8_t mask[kMaxBytes];
};

// The payloads a scan of a small input met, for its pattern.
struct PayloadRuns {
  size_t at[ScanPattern::kMaxRuns];
  size_t size[ScanPattern::kMaxRuns];
  size_t count = 0;
  bool full = false;
  void add(size_t pos, size_t n) {
    if (count == ScanPattern::kMaxRuns) {
      full = true;
      return;
    }
    at[count] = pos;
    size[count] = n;
    ++count;
  }
};

// The thread's tables, kept from scan to scan: the slots (let go after a
// scan that grew them past kKeepSlots) and the keys of a large dictionary
// being checked for a key given twice.
struct ScanTables {
  static constexpr size_t kKeepSlots = 16384;  // 512 KiB
  std::vector<ScanSlot> slots;
  std::vector<const ScanSlot*> keys;
  // Where each object ends, and where the objects begin, sorted, for an
  // offset table not in the order of its objects' bytes (see
  // Scanner::_valuesOnly).
  std::vector<uint64_t> ends;
  std::vector<size_t> starts;
  uint32_t stamp = 0;
  ScanPattern pattern;
};

// Each thread's (not a thread_local object: see ThreadOwned.h).
ScanTables& threadScanTables() {
  static ThreadOwned<ScanTables> tables;
  return tables.get();
}

// kRef and kOff: the reference and offset sizes when the input is known to
// use them (the usual ones read as words of a width known here: references
// of 1 or 2 bytes, offsets of 1, 2 or 4, as a batch of more than 64 KiB
// has), 0 for any size.
template <size_t kRef, size_t kOff>
class Scanner {
 public:
  Scanner(std::span<const uint8_t> bytes, ScanTables& tables, PayloadRuns* runs)
      : _data(bytes.data()), _size(bytes.size()), _tables(tables), _runs(runs) {}
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  bool run(BinaryPlistScan& out, BinaryPlistTopKeys* keys) {
    if (!_readTrailer()) return false;
    uint32_t height = 0;
    if (!_object(_top, 0, height)) return false;
    if (_overBudget && !_overlapping()) _overBudget = false;
    if (_overBudget) return false;
    const ScanSlot& top = _slots[_top];
    out.dictionary = top.kind == ScanSlot::kDictionary;
    out.valuesOnly = _valuesOnly();
    const size_t othersBefore = keys ? keys->others : 0;
    if (out.dictionary && keys) _findKeys(top, *keys);
    if (_runs && out.valuesOnly && !_runs->full) _makePattern(out, keys, othersBefore, top);
    return true;
  }

 private:
  bool _readTrailer() {
    Trailer t;
    if (readTrailer(_data, _size, t) != TrailerFault::None) return false;
    _offsetSize = static_cast<size_t>(t.offsetSize);
    _refSize = static_cast<size_t>(t.refSize);
    // What only a body that holds nothing but its values has (see
    // _valuesOnly).
    _bareFrame = t.bareFrame;
    _objectsEnd = static_cast<size_t>(t.tableOffset);
    _objects = Objects{_data, _objectsEnd};
    _offsets = _data + _objectsEnd;
    _count = static_cast<size_t>(t.count);
    _top = static_cast<size_t>(t.top);

    // The reader's budget, less its slot table (which always fits: there
    // are fewer objects than input bytes, at 16 bytes each).
    size_t budget = readBudget(_size);
    if (_count * kReaderSlotBytes > budget) return false;
    budget -= _count * kReaderSlotBytes;
    _budget = budget;
    // The reader's first arena when its first look finds objects that
    // overlap (see _overlapping), the rest of the budget left for blocks.
    const size_t arena = std::min(budget, (_count + 2) * kNodeBytes);
    _free = arena;
    _lastBlock = arena;
    _left = budget - arena;

    std::vector<ScanSlot>& slots = _tables.slots;
    if (slots.size() < _count)
      slots.resize(_count, ScanSlot{0, 0, 0, 0, 0, ScanSlot::kUnmet, ScanSlot::kOther});
    if (_tables.ends.size() < _count) _tables.ends.resize(_count);
    if (++_tables.stamp == 0) {
      // The stamps went round: every entry is made unmet once.
      for (ScanSlot& s : slots) s.stamp = 0;
      std::fill(_tables.ends.begin(), _tables.ends.end(), 0);
      _tables.stamp = 1;
    }
    _stamp = _tables.stamp;
    _slots = slots.data();
    _ends = _tables.ends.data();
    return true;
  }

  // Where object `index` (below _count) begins, or 0 when its offset lies
  // outside the objects. An entry of this scan's stamp has been met in this
  // scan, and is being scanned (a container whose children are) or was.
  [[gnu::always_inline]] size_t _start(size_t index) const {
    const uint64_t off = _offsetAt(index);
    return (off >= kHeaderSize && off < _objectsEnd) ? static_cast<size_t>(off) : 0;
  }

  // The memory budget. The reader sizes its first arena by a first look
  // over every entry of the offset table. When that look finds the objects'
  // bytes within the span of the objects (no two entries share bytes), its
  // arena is the sum, over the entries, of a node and the bytes beyond it
  // that the object at each would need; a read lays out at most that
  // (each object once, and no object more than the look counted for it),
  // so it never needs a further block. That sum is below the budget: an
  // entry whose object covers e input bytes (e >= 1) is counted at most
  // kNodeBytes * e (a node for the marker, and per unit of a count at most
  // kEntryBytes for 2 reference bytes, kItemBytes for 1, 3 for 2 UTF-16
  // bytes and 1 for a byte, rounded up by less than kAlign), so the sum is
  // below 2 * kNodeBytes + kNodeBytes * size, which the budget less the
  // slot table exceeds (the asserts below). Such an input is never refused
  // for memory.
  //
  // When the look finds objects that overlap, the reader's arena is a node
  // for each entry (at most the budget), and whatever a read lays out
  // beyond it comes from further blocks, each charged whole. This follows
  // exactly that: every piece the reader carves, in the order it carves
  // them, with its rule for the size of a further block. An input that runs
  // out here is refused when the look (_overlapping, made only then) finds
  // overlapping objects.
  static_assert(kNodeBytes + kReaderSlotBytes <= BinaryPlistLimits::kExpansionFactor);
  static_assert(2 * kNodeBytes <= BinaryPlistLimits::kExpansionSlack);
  static_assert(kEntryBytes + kAlign - 1 <= 2 * kNodeBytes &&
                kItemBytes + kAlign - 1 <= kNodeBytes && 3 + kAlign - 1 <= 2 * kNodeBytes &&
                1 + kAlign - 1 <= kNodeBytes);
  static_assert(kEntryBytes % kAlign == 0 && kItemBytes % kAlign == 0);

  [[gnu::always_inline]] void _carve(size_t n) {
    n = roundUp(n);
    if (_free >= n) [[likely]] {
      _free -= n;
      return;
    }
    _carveMore(n);
  }

  [[gnu::noinline]] void _carveMore(size_t n) {
    const size_t block = std::max(n, std::min(std::max(_lastBlock, size_t{4096}), _left));
    if (block > _left) {
      _overBudget = true;
      _free = std::numeric_limits<size_t>::max();  // nothing more to follow
      return;
    }
    _left -= block;
    _free = block - n;
    _lastBlock = block;
  }

  // The reader's first look, as far as its choice of arena goes: whether
  // the input bytes of the objects at every entry of the offset table,
  // summed, exceed the span of the objects. (The look stops adding once its
  // sum of document bytes passes the budget; by the bound above that
  // happens only after the input bytes passed the span.)
  [[gnu::noinline]] bool _overlapping() const {
    size_t need = 2 * kNodeBytes;
    size_t extent = 0;
    for (size_t i = 0; i < _count; ++i) {
      const uint64_t off = _offsetAt(i);
      if (off < kHeaderSize || off >= _objectsEnd || need > _budget) continue;
      lookAt(_objects, static_cast<size_t>(off), _refWidth(), extent, need);
    }
    return extent > _objectsEnd - kHeaderSize;
  }

  // References of 1 and 2 bytes (what writers pick for messages) are read
  // without the general case's dispatch.
  [[gnu::always_inline]] size_t _ref(const uint8_t* p, size_t i) const {
    if constexpr (kRef == 1) return p[i];
    if constexpr (kRef == 2) return loadBigEndian<uint16_t>(p + 2 * i);
    return static_cast<size_t>(readBigEndian(p + i * _refSize, _refSize));
  }
  size_t _refWidth() const { return kRef ? kRef : _refSize; }
  [[gnu::always_inline]] uint64_t _offsetAt(size_t i) const {
    if constexpr (kOff == 1) return _offsets[i];
    if constexpr (kOff == 2) return loadBigEndian<uint16_t>(_offsets + 2 * i);
    if constexpr (kOff == 4) return loadBigEndian<uint32_t>(_offsets + 4 * i);
    return readBigEndian(_offsets + i * _offsetSize, _offsetSize);
  }

  // Object `index`, reached below `depthAbove` containers; sets `height` to
  // its own nesting depth. False on any fault.
  [[gnu::always_inline]] bool _object(size_t index, size_t depthAbove, uint32_t& height) {
    if (index >= _count) return false;
    ScanSlot& slot = _slots[index];
    if (slot.stamp == _stamp) {
      // Met before: a shared object, or one being scanned (a cycle).
      if (slot.state != ScanSlot::kDone || depthAbove + slot.height > BinaryPlistLimits::kMaxDepth)
        return false;
      height = slot.height;
      return true;
    }
    const size_t at = _start(index);
    if (at == 0) return false;
    const uint8_t kind = _data[at] >> 4;
    if (kind == 0xA || kind == 0xD) {
      if (!_container(index, slot, at, depthAbove, height)) return false;
      slot.height = static_cast<uint16_t>(height);
    } else {
      height = 0;
      size_t end = 0;
      if (!_leaf(slot, at, end)) return false;
      _noteEnd(index, end);
      slot.stamp = _stamp;
      slot.height = 0;
    }
    slot.state = ScanSlot::kDone;
    return true;
  }

  // A string object's slot, for a dictionary key.
  [[gnu::always_inline]] bool _key(size_t index) {
    if (index >= _count) return false;
    ScanSlot& slot = _slots[index];
    if (slot.stamp == _stamp)
      return slot.state == ScanSlot::kDone &&
             (slot.kind == ScanSlot::kAscii || slot.kind == ScanSlot::kUtf16);
    const size_t at = _start(index);
    if (at == 0) return false;
    const uint8_t marker = _data[at];
    const uint8_t kind = marker >> 4;
    Leaf leaf{};
    if ((kind != 0x5 && kind != 0x6) ||
        checkString(_objects, kind == 0x6, marker & 0x0F, at + 1, leaf) != LeafFault::None)
      return false;
    _string(slot, leaf);
    _noteEnd(index, leaf.end);
    slot.stamp = _stamp;
    slot.height = 0;
    slot.state = ScanSlot::kDone;
    return true;
  }

  // A key's first word: its first 8 characters (zero past the end) when its
  // text is ASCII, whichever form it came in; else its first 4 UTF-16 units
  // with the top bit set, which no ASCII text has. Two keys of the same
  // text have the same first word and count.
  static uint64_t _asciiHead(const uint8_t* p, size_t n) {
    const uint64_t w = loadBigEndian<uint64_t>(p);
    return n >= 8 ? w : (n == 0 ? 0 : w & ~(~uint64_t{0} >> (8 * n)));
  }

  // A checked string's slot: its characters, their count in input units,
  // and its first word.
  [[gnu::always_inline]] void _string(ScanSlot& slot, const Leaf& leaf) {
    const uint8_t* p = _data + leaf.pos;
    const uint64_t units = leaf.n;
    slot.at = leaf.pos;
    slot.size = units;
    if (leaf.kind == Leaf::kAscii) {
      _carve(kNodeBytes + roundUp(static_cast<size_t>(units)));
      slot.kind = ScanSlot::kAscii;
      slot.head = _asciiHead(p, static_cast<size_t>(units));
      return;
    }
    _carve(kNodeBytes + roundUp(leaf.utf8));
    slot.kind = ScanSlot::kUtf16;
    if (leaf.utf8 == units) {  // every unit below 0x80: ASCII text
      uint64_t head = 0;
      for (size_t i = 0; i < 8; ++i) head = (head << 8) | (i < units ? p[2 * i + 1] : 0);
      slot.head = head;
    } else {
      // The first four units in one load (the offset table and the trailer
      // follow every object), those past the end cleared; a text that is
      // not ASCII has at least one unit.
      const uint64_t w = loadBigEndian<uint64_t>(p);
      slot.head = (units >= 4 ? w : w & ~(~uint64_t{0} >> (16 * units))) | uint64_t{1} << 63;
    }
  }

  // An object with no children, checked by the shared checks; `end` is
  // where its bytes end.
  [[gnu::always_inline]] bool _leaf(ScanSlot& slot, size_t at, size_t& end) {
    Leaf leaf{};
    if (checkLeaf(_objects, at, leaf) != LeafFault::None) return false;
    end = leaf.end;
    slot.kind = ScanSlot::kOther;  // booleans, reals and dates (the rest set their own)
    switch (leaf.kind) {
      case Leaf::kBoolean: {
        bool& seen = _data[at] == 0x09 ? _trueSeen : _falseSeen;
        if (!seen) _carve(kNodeBytes);  // each of the two values is one node of a read
        seen = true;
        return true;
      }
      case Leaf::kInteger:
        _carve(kNodeBytes);
        slot.kind = ScanSlot::kInteger;
        slot.head = leaf.bits;
        slot.size = leaf.nonNegative;
        slot.at = at + 1;  // its payload, for a pattern
        // Integers of 1 to 8 bytes take any bytes; those of 16 a range.
        if (_runs && leaf.low <= 3) _runs->add(at + 1, size_t{1} << leaf.low);
        return true;
      case Leaf::kReal:
      case Leaf::kDate:
        _carve(kNodeBytes);
        if (_runs) _runs->add(leaf.pos, leaf.end - leaf.pos);
        return true;
      case Leaf::kData:
        _carve(kNodeBytes + roundUp(static_cast<size_t>(leaf.n)));  // readBinaryPlist copies data
        slot.kind = ScanSlot::kData;
        if (_runs) _runs->add(leaf.pos, leaf.end - leaf.pos);
        return true;
      case Leaf::kAscii:
      case Leaf::kUtf16: _string(slot, leaf); return true;
    }
    return false;
  }

  [[gnu::noinline]] bool _container(size_t index, ScanSlot& slot, size_t at, size_t depthAbove,
                                    uint32_t& height) {
    ContainerHead head;
    if (checkContainer(_objects, at, _refWidth(), depthAbove, head) != ContainerFault::None)
      return false;
    const bool dictionary = head.dictionary;
    const uint64_t n = head.n;
    const size_t pos = head.refs;
    _noteEnd(index, head.end);
    _carve(kNodeBytes);
    if (n) _carve(n * (dictionary ? kEntryBytes : kItemBytes));
    const uint8_t* refs = _data + pos;
    slot.stamp = _stamp;
    slot.state = ScanSlot::kBusy;
    slot.at = pos;  // where its references begin, for the visitor
    slot.size = n;
    uint32_t maxChild = 0;
    if (dictionary) {
      const size_t refBytes = n * _refWidth();
      const uint8_t* valueRefs = refs + refBytes;
      // Records of one kind reference the same key objects in the same
      // order: keys referenced exactly as the last dictionary that passed
      // referenced them are scanned strings and distinct already (and a
      // key met again is neither laid out again nor checked again by the
      // reader either).
      if (n && n == _checkedKeyCount && std::memcmp(refs, _checkedKeys, refBytes) == 0) {
        for (size_t i = 0; i < n; ++i) {
          uint32_t h = 0;
          if (!_object(_ref(valueRefs, i), depthAbove + 1, h)) return false;
          maxChild = std::max(maxChild, h);
        }
      } else {
        for (size_t i = 0; i < n; ++i) {
          uint32_t h = 0;
          if (!_key(_ref(refs, i)) || !_object(_ref(valueRefs, i), depthAbove + 1, h)) return false;
          maxChild = std::max(maxChild, h);
        }
        if (!_distinctKeys(refs, n)) return false;
        _checkedKeys = refs;
        _checkedKeyCount = n;
      }
      slot.kind = ScanSlot::kDictionary;
    } else {
      for (size_t i = 0; i < n; ++i) {
        uint32_t h = 0;
        if (!_object(_ref(refs, i), depthAbove + 1, h)) return false;
        maxChild = std::max(maxChild, h);
      }
      slot.kind = ScanSlot::kArray;
    }
    height = maxChild + 1;
    return true;
  }

  // The order of two scanned keys: by first word, then by their characters
  // (code points; a key's form does not matter), then by count. A total
  // order in which two keys are equal exactly when their UTF-8 is.
  int _keyOrder(const ScanSlot& a, const ScanSlot& b) const {
    if (a.head != b.head) return a.head < b.head ? -1 : 1;
    const size_t n = static_cast<size_t>(std::min(a.size, b.size));
    const uint8_t* p = _data + a.at;
    const uint8_t* q = _data + b.at;
    if (a.kind == b.kind) {
      if (int c = std::memcmp(p, q, a.kind == ScanSlot::kAscii ? n : 2 * n)) return c;
    } else {
      // An ASCII key and a UTF-16 one of ASCII text (the first words agree).
      const bool asciiFirst = a.kind == ScanSlot::kAscii;
      const uint8_t* bytes = asciiFirst ? p : q;
      const uint8_t* units = asciiFirst ? q : p;
      for (size_t i = 0; i < n; ++i) {
        const unsigned x = bytes[i];
        const unsigned y = (unsigned{units[2 * i]} << 8) | units[2 * i + 1];
        if (x != y) return (x < y) == asciiFirst ? -1 : 1;
      }
    }
    return a.size < b.size ? -1 : (a.size > b.size ? 1 : 0);
  }

  bool _sameKey(const ScanSlot& a, const ScanSlot& b) const {
    return &a == &b || (a.head == b.head && a.size == b.size && _keyOrder(a, b) == 0);
  }

  // Whether the `n` keys referenced at `refs` (all scanned strings) are
  // each there once. Small dictionaries compare every pair by first word
  // and count; large ones are checked for rising order first (writers
  // usually sort their keys), else sorted in the thread's key table.
  [[gnu::always_inline]] bool _distinctKeys(const uint8_t* refs, size_t n) {
    constexpr size_t kSmall = 16;
    if (n <= 1) return true;
    if (n == 2) {
      const ScanSlot& a = _slots[_ref(refs, 0)];
      const ScanSlot& b = _slots[_ref(refs, 1)];
      return a.head != b.head || !_sameKey(a, b);
    }
    if (n <= kSmall) {
      // Two keys of one text have the same first word: only keys whose
      // first words match are compared further (and few are, as keys of
      // at most 8 characters differ in it).
      uint64_t heads[kSmall];
      for (size_t i = 0; i < n; ++i) heads[i] = _slots[_ref(refs, i)].head;
      bool any = false;  // without a branch in the loop, which the compiler may then widen
      for (size_t i = 1; i < n; ++i)
        for (size_t j = 0; j < i; ++j) any |= heads[i] == heads[j];
      if (!any) [[likely]]
        return true;
      for (size_t i = 1; i < n; ++i)
        for (size_t j = 0; j < i; ++j)
          if (heads[i] == heads[j] && _sameKey(_slots[_ref(refs, i)], _slots[_ref(refs, j)]))
            return false;
      return true;
    }
    return _distinctLargeKeys(refs, n);
  }

  // The same for more than kSmall keys; kept out of line, as its sort would
  // else lie in the frame of every level of a nested scan.
  [[gnu::noinline]] bool _distinctLargeKeys(const uint8_t* refs, size_t n) {
    size_t i = 1;
    const ScanSlot* last = &_slots[_ref(refs, 0)];
    for (; i < n; ++i) {
      const ScanSlot* key = &_slots[_ref(refs, i)];
      if (key == last) return false;
      const int order = _keyOrder(*last, *key);
      if (order == 0) return false;
      if (order > 0) break;
      last = key;
    }
    if (i == n) return true;
    std::vector<const ScanSlot*>& keys = _tables.keys;
    keys.clear();
    for (size_t k = 0; k < n; ++k) keys.push_back(&_slots[_ref(refs, k)]);
    std::sort(keys.begin(), keys.end(),
              [this](const ScanSlot* a, const ScanSlot* b) { return _keyOrder(*a, *b) < 0; });
    for (size_t k = 1; k < n; ++k)
      if (_keyOrder(*keys[k - 1], *keys[k]) == 0) return false;
    return true;
  }

  // Where the object at `pos`, which the scan accepted, ends: the shared
  // checks tell it as they did when the object was met.
  size_t _endOf(size_t pos) const {
    const uint8_t kind = _data[pos] >> 4;
    if (kind == 0xA || kind == 0xD) {
      ContainerHead head;
      checkContainer(_objects, pos, _refWidth(), 0, head);
      return head.end;
    }
    Leaf leaf{};
    checkLeaf(_objects, pos, leaf);
    return leaf.end;
  }

  // Object `index`, met for the first time in this scan, ends at `end`:
  // noted with the scan's stamp, so that an entry left from an earlier
  // scan never passes for this one's.
  [[gnu::always_inline]] void _noteEnd(size_t index, size_t end) { _ends[index] = _tagged(end); }
  uint64_t _tagged(uint64_t at) const { return (uint64_t{_stamp} << 32) | at; }

  // Whether the input holds its values and nothing else: the trailer's
  // unused bytes zero, the offset table filling the room up to the
  // trailer, every entry of it reached from the top, and the objects of
  // the entries covering the bytes between the header and the table, each
  // byte once (no gap, no overlap). What every usual writer makes; any
  // other input would carry bytes that no value holds (a sender's stray
  // memory, say), so a relay writes its values again instead of its bytes.
  // Writers put the objects one after the other in the order of the
  // offset table: each entry's object ends where the next entry's begins.
  // The scan noted where each object it met ends, with its stamp (an entry
  // without it was not met), so that this is one walk over two tables; a
  // table in another order is sorted. (Inputs of 4 GiB or more, whose
  // offsets the tags cannot hold, are written again.)
  [[gnu::noinline]] bool _valuesOnly() {
    if (!_bareFrame || _objectsEnd >= (uint64_t{1} << 32)) return false;
    const uint64_t* const ends = _ends;
    const size_t last = _count - 1;
    uint64_t misses = (_offsetAt(0) ^ kHeaderSize) | (ends[last] ^ _tagged(_objectsEnd));
    for (size_t i = 0; i < last; ++i) misses |= ends[i] ^ _tagged(_offsetAt(i + 1));
    if (misses == 0) return true;
    for (size_t i = 0; i < _count; ++i)
      if (ends[i] >> 32 != _stamp) return false;  // an entry that nothing references
    return _coversInAnyOrder();
  }

  [[gnu::noinline]] bool _coversInAnyOrder() {
    std::vector<size_t>& starts = _tables.starts;
    starts.clear();
    for (size_t k = 0; k < _count; ++k) starts.push_back(static_cast<size_t>(_offsetAt(k)));
    std::sort(starts.begin(), starts.end());
    size_t next = kHeaderSize;
    for (const size_t at : starts) {
      if (at != next) return false;
      next = _endOf(at);
    }
    return next == _objectsEnd;
  }

  // Keeps this accepted input as the thread's pattern (see ScanPattern).
  [[gnu::noinline]] void _makePattern(const BinaryPlistScan& out, const BinaryPlistTopKeys* keys,
                                      size_t othersBefore, const ScanSlot& top) {
    ScanPattern& pattern = _tables.pattern;
    pattern.size = 0;
    std::memcpy(pattern.bytes, _data, _size);
    std::memset(pattern.mask, 0xFF, _size);
    for (size_t r = 0; r < _runs->count; ++r) {
      std::memset(pattern.bytes + _runs->at[r], 0, _runs->size[r]);
      std::memset(pattern.mask + _runs->at[r], 0, _runs->size[r]);
    }
    pattern.out = out;
    pattern.withKeys = keys != nullptr;
    if (keys) {
      pattern.nameCount = std::min(keys->count, BinaryPlistTopKeys::kMaxNames);
      for (size_t k = 0; k < pattern.nameCount; ++k) pattern.names[k] = keys->names[k];
      // What the scan added: the others it counted, the names it found.
      pattern.keys = BinaryPlistTopKeys{};
      pattern.keys.others = keys->others - othersBefore;
      for (size_t k = 0; k < BinaryPlistTopKeys::kMaxNames; ++k) {
        pattern.integerWidth[k] = 0;
        if (!out.dictionary || k >= pattern.nameCount || !keys->present[k]) continue;
        pattern.keys.present[k] = true;
        pattern.keys.values[k] = keys->values[k];
        const BinaryPlistScanValue& value = keys->values[k];
        if (value.asciiData)
          pattern.asciiAt[k] =
              static_cast<size_t>(reinterpret_cast<const uint8_t*>(value.asciiData) - _data);
        if (value.kind == BinaryPlistScanValue::Kind::Integer) {
          const ScanSlot& slot = _slots[_valueOf(top, k, *keys)];
          const uint8_t low = _data[slot.at - 1] & 0x0F;
          if (low <= 3) {
            pattern.integerAt[k] = slot.at;
            pattern.integerWidth[k] = static_cast<uint8_t>(1u << low);
          }
        }
      }
    }
    pattern.size = _size;
  }

  // The object of the value of name `k` in the top dictionary (present).
  size_t _valueOf(const ScanSlot& top, size_t k, const BinaryPlistTopKeys& keys) const {
    const size_t n = static_cast<size_t>(top.size);
    const uint8_t* keyRefs = _data + top.at;
    const uint8_t* valueRefs = keyRefs + n * _refWidth();
    for (size_t i = 0; i < n; ++i) {
      const ScanSlot& key = _slots[_ref(keyRefs, i)];
      if (key.head == keys.names[k].head && key.size == keys.names[k].size)
        return _ref(valueRefs, i);
    }
    return 0;  // not reached: the name is present
  }

  // What `keys` asks of the top dictionary `top` (scanned whole): each
  // entry's key is told by its first word and count (see _asciiHead).
  void _findKeys(const ScanSlot& top, BinaryPlistTopKeys& keys) const {
    using Kind = BinaryPlistScanValue::Kind;
    static constexpr Kind kKinds[] = {Kind::Other,       Kind::Integer,     Kind::Data,
                                      Kind::AsciiString, Kind::Utf16String, Kind::Array,
                                      Kind::Dictionary};
    const size_t n = static_cast<size_t>(top.size);
    const size_t names = std::min(keys.count, BinaryPlistTopKeys::kMaxNames);
    // The names, copied out so that they stay in registers while the
    // values are written; the places of names not given hold a count that
    // no key has.
    static_assert(BinaryPlistTopKeys::kMaxNames == 4);
    uint64_t heads[4] = {0, 0, 0, 0};
    uint64_t sizes[4] = {~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}};
    for (size_t k = 0; k < names; ++k) {
      heads[k] = keys.names[k].head;
      sizes[k] = keys.names[k].size;
    }
    const uint8_t* keyRefs = _data + top.at;
    const uint8_t* valueRefs = keyRefs + n * _refWidth();
    for (size_t i = 0; i < n; ++i) {
      const ScanSlot& key = _slots[_ref(keyRefs, i)];
      // Each key against all four names at once, without a branch on which
      // it is (a loop that stops at the match costs a mispredicted branch
      // for most keys of a message).
      const unsigned match =
          static_cast<unsigned>((key.head == heads[0]) & (key.size == sizes[0])) |
          static_cast<unsigned>((key.head == heads[1]) & (key.size == sizes[1])) << 1 |
          static_cast<unsigned>((key.head == heads[2]) & (key.size == sizes[2])) << 2 |
          static_cast<unsigned>((key.head == heads[3]) & (key.size == sizes[3])) << 3;
      if (match == 0) {
        ++keys.others;
        continue;
      }
      const size_t k = static_cast<size_t>(__builtin_ctz(match));
      const ScanSlot& value = _slots[_ref(valueRefs, i)];
      BinaryPlistScanValue& found = keys.values[k];
      keys.present[k] = true;
      const bool integer = value.kind == ScanSlot::kInteger;
      const bool ascii = value.kind == ScanSlot::kAscii;
      found.kind = kKinds[value.kind];
      found.nonNegative = integer && value.size != 0;
      found.integerBits = integer ? value.head : 0;
      found.asciiData = ascii ? reinterpret_cast<const char*>(_data + value.at) : nullptr;
      found.asciiSize = ascii ? static_cast<size_t>(value.size) : 0;
    }
  }

  const uint8_t* const _data;
  const size_t _size;
  ScanTables& _tables;
  PayloadRuns* const _runs;  // the payloads met, for a pattern (null: no pattern is made)
  ScanSlot* _slots = nullptr;
  uint32_t _stamp = 0;
  size_t _objectsEnd = 0;
  Objects _objects{nullptr,
                   0};  // the bytes between the header and the offset table, for the shared checks
  const uint8_t* _offsets = nullptr;
  size_t _offsetSize = 0;
  size_t _refSize = 0;
  size_t _count = 0;
  size_t _top = 0;
  // The reader's budget as it would stand: all of it (less the slot table),
  // what is free of its current block, the size of that block, and what is
  // left for further blocks.
  size_t _budget = 0;
  size_t _free = 0;
  size_t _lastBlock = 0;
  size_t _left = 0;
  bool _overBudget = false;
  // The key references of the last dictionary whose keys passed.
  const uint8_t* _checkedKeys = nullptr;
  size_t _checkedKeyCount = 0;
  bool _trueSeen = false;
  bool _falseSeen = false;
  // For _valuesOnly: the trailer's part of it, and where each object met
  // ends.
  bool _bareFrame = false;
  uint64_t* _ends = nullptr;  // the thread's table: where each object met ends, tagged
};

}  // namespace

namespace {

// Whether `bytes` fit the thread's pattern and what `keys` asks is what it
// was asked; if so, the pattern's answer with the values found in the top
// dictionary read from `bytes`.
bool fitsPattern(const ScanPattern& pattern, std::span<const uint8_t> bytes, BinaryPlistScan& out,
                 BinaryPlistTopKeys* keys) {
  const size_t size = bytes.size();
  // A pattern made without keys cannot tell them; one made with them
  // answers a scan without.
  if (size == 0 || pattern.size != size || (keys && !pattern.withKeys)) return false;
  const uint8_t* p = bytes.data();
  uint64_t misses = 0;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t w, m, b;
    std::memcpy(&w, p + i, 8);
    std::memcpy(&m, pattern.mask + i, 8);
    std::memcpy(&b, pattern.bytes + i, 8);
    misses |= (w & m) ^ b;
  }
  for (; i < size; ++i) misses |= (p[i] & pattern.mask[i]) ^ pattern.bytes[i];
  if (misses) return false;
  const size_t names = keys ? std::min(keys->count, BinaryPlistTopKeys::kMaxNames) : 0;
  if (names != pattern.nameCount && keys) return false;
  for (size_t k = 0; k < names; ++k)
    if (keys->names[k].head != pattern.names[k].head ||
        keys->names[k].size != pattern.names[k].size)
      return false;
  // What the scan fills, as it fills it: the names found, and the count of
  // the other keys added.
  if (keys && pattern.out.dictionary) {
    keys->others += pattern.keys.others;
    for (size_t k = 0; k < names; ++k) {
      if (!pattern.keys.present[k]) continue;
      keys->present[k] = true;
      BinaryPlistScanValue& value = keys->values[k];
      value = pattern.keys.values[k];
      if (value.asciiData) value.asciiData = reinterpret_cast<const char*>(p + pattern.asciiAt[k]);
      if (const size_t width = pattern.integerWidth[k]) {
        value.integerBits = readBigEndian(p + pattern.integerAt[k], width);
        value.nonNegative = width < 8 || (value.integerBits >> 63) == 0;
      }
    }
  }
  out = pattern.out;
  return true;
}

}  // namespace

bool scanBinaryPlist(std::span<const uint8_t> bytes, BinaryPlistScan& out,
                     BinaryPlistTopKeys* keys) {
  out = BinaryPlistScan{};
  ScanTables& tables = threadScanTables();
  ScanPattern& pattern = tables.pattern;
  if (fitsPattern(pattern, bytes, out, keys)) return true;
  // A pattern is made of a small input of the size of the last one.
  PayloadRuns runs;
  // (A scan without keys leaves a pattern with keys as it is.)
  PayloadRuns* const noteRuns = bytes.size() <= ScanPattern::kMaxBytes &&
                                        bytes.size() == pattern.lastSize &&
                                        (keys || !pattern.withKeys || pattern.size == 0)
                                    ? &runs
                                    : nullptr;
  bool ok = false;
  try {
    // The sizes that the trailer gives (checked when it is read) pick the
    // scanner.
    const size_t offsetSize = bytes.size() >= kTrailerSize ? bytes[bytes.size() - 26] : 0;
    const size_t refSize = bytes.size() >= kTrailerSize ? bytes[bytes.size() - 25] : 0;
    if (refSize == 1 && offsetSize == 1) {
      ok = Scanner<1, 1>(bytes, tables, noteRuns).run(out, keys);
    } else if (refSize == 1 && offsetSize == 2) {
      ok = Scanner<1, 2>(bytes, tables, noteRuns).run(out, keys);
    } else if (refSize == 2 && offsetSize == 2) {
      ok = Scanner<2, 2>(bytes, tables, noteRuns).run(out, keys);
    } else if (refSize == 2 && offsetSize == 4) {
      ok = Scanner<2, 4>(bytes, tables, noteRuns).run(out, keys);
    } else {
      ok = Scanner<0, 0>(bytes, tables, noteRuns).run(out, keys);
    }
  } catch (const std::bad_alloc&) {
    // Only the thread's tables are allocated, in proportion to the input;
    // memory that runs out all the same is no fault of the input: the caller
    // is told so, not that the bytes are bad.
    tables = ScanTables{};
    out = BinaryPlistScan{};
    throw;
  }
  if (tables.slots.capacity() > ScanTables::kKeepSlots) std::vector<ScanSlot>().swap(tables.slots);
  if (tables.keys.capacity() > ScanTables::kKeepSlots)
    std::vector<const ScanSlot*>().swap(tables.keys);
  if (tables.ends.capacity() > ScanTables::kKeepSlots) std::vector<uint64_t>().swap(tables.ends);
  if (tables.starts.capacity() > ScanTables::kKeepSlots) std::vector<size_t>().swap(tables.starts);
  if (!ok) {
    out = BinaryPlistScan{};
  } else {
    pattern.lastSize = bytes.size();
  }
  return ok;
}
