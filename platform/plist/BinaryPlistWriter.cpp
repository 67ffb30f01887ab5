// Writer of binary property lists. Two passes: the first gives every object
// an id (a value reached twice by pointer, or a string met twice by its
// characters, gets one), checks nesting, cycles and UTF-8, and adds up the
// output's size; the second writes the objects, the offset table and the
// trailer into one reservation, through a staging buffer that takes each
// object's small writes after one check of its room.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/plist/BinaryPlist.h"
#include "platform/plist/BinaryPlistText.h"
#include "platform/plist/PlistNodeAccess.h"
#include "platform/plist/Utf8.h"
#include "platform/runtime/ThreadOwned.h"

namespace {

constexpr size_t kNone = std::numeric_limits<size_t>::max();
constexpr char kMagic[] = "bplist00";

uint64_t load64(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

uint32_t load32(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// Eight bytes at a time, the last eight (overlapping) for the rest.
bool isAscii(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  uint64_t any = 0;
  if (n >= 8) {
    for (size_t i = 0; i + 8 <= n; i += 8) any |= load64(p + i);
    any |= load64(p + n - 8);
  } else if (n >= 4) {
    any = load32(p) | load32(p + n - 4);
  } else {
    for (size_t i = 0; i < n; ++i) any |= static_cast<unsigned char>(p[i]);
  }
  return (any & 0x8080808080808080ull) == 0;
}

// The fewest of 1, 2, 4 or 8 bytes that hold `v` unsigned.
size_t widthFor(uint64_t v) {
  if (v <= 0xFF) return 1;
  if (v <= 0xFFFF) return 2;
  if (v <= 0xFFFFFFFF) return 4;
  return 8;
}

size_t hashPointer(const void* p) {
  uint64_t h = reinterpret_cast<uintptr_t>(p) * 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(h ^ (h >> 29));
}

// Equal texts. The keys of a read value view one copy of each key object,
// so most keys met again are the very same bytes, known equal at once; the
// short texts of most other keys compare in two loads each (overlapping
// when the text is shorter than both), without a call.
bool sameText(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  if (x == y || n == 0) return true;
  if (n <= 3) return x[0] == y[0] && x[n / 2] == y[n / 2] && x[n - 1] == y[n - 1];
  if (n <= 8) return load32(x) == load32(y) && load32(x + n - 4) == load32(y + n - 4);
  if (n <= 16) return load64(x) == load64(y) && load64(x + n - 8) == load64(y + n - 8);
  return std::memcmp(x, y, n) == 0;
}

// A hash of text for the table of strings: the keys and values of messages
// are mostly a few bytes, which this takes in one or two word loads where a
// general-purpose byte hash runs a loop and a call. Every byte and the
// length count; the last multiply and shift spread them over the low bits
// that the table's mask keeps.
size_t hashText(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xC2B2AE3D27D4EB4Full);
  auto mix = [&h](uint64_t w) {
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  };
  for (; n > 8; n -= 8, p += 8) mix(load64(p));
  if (n >= 4) {
    // The last 4 to 8 bytes as two overlapping 4-byte loads.
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    mix((uint64_t{a} << 32) | b);
  } else if (n > 0) {
    mix((uint64_t{static_cast<unsigned char>(p[0])} << 16) |
        (uint64_t{static_cast<unsigned char>(p[n / 2])} << 8) |
        static_cast<unsigned char>(p[n - 1]));
  }
  h *= 0xC4CEB9FE1A85EC53ull;
  return static_cast<size_t>(h ^ (h >> 29));
}

// Open-addressing table from a key to an object id. The caller gives the
// hash and the equality test, so one table type serves pointers and texts
// without a heap block for each entry. The table serves one write after
// another: clear() makes every entry stale at once by moving to the next
// generation, so that a large table left by a large write costs a small
// one nothing.
class IdTable {
 public:
  struct Entry {
    size_t hash = 0;
    size_t id = kNone;
    // The node, in the table of nodes; the text's bytes and length in the
    // table of texts (kept here, so that a probe reads no other memory).
    const void* key = nullptr;
    size_t size = 0;
    uint32_t generation = 0;  // stale unless the table's
  };

  // The entry of a key equal by `eq`, or the free entry where it belongs.
  // The reference holds until the next call of find.
  template <class Eq>
  Entry& find(size_t hash, Eq eq) {
    if ((_used + 1) * 2 > _entries.size()) _grow();
    const size_t mask = _entries.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      Entry& e = _entries[i];
      if (e.generation != _generation) {
        e.id = kNone;
        e.generation = _generation;
        return e;
      }
      if (e.id == kNone || (e.hash == hash && eq(e))) return e;
    }
  }

  void clear() {
    _used = 0;
    if (++_generation == 0) {
      _entries.assign(_entries.size(), Entry{});
      _generation = 1;
    }
  }

  size_t capacityBytes() const { return _entries.capacity() * sizeof(Entry); }

  void fill(Entry& e, size_t hash, size_t id, const void* key, size_t size = 0) {
    e.hash = hash;
    e.id = id;
    e.key = key;
    e.size = size;
    ++_used;
  }

 private:
  void _grow() {
    std::vector<Entry> old = std::move(_entries);
    _entries.assign(old.empty() ? 32 : old.size() * 2, Entry{});
    const size_t mask = _entries.size() - 1;
    for (const Entry& e : old) {
      if (e.generation != _generation || e.id == kNone) continue;
      size_t i = e.hash & mask;
      while (_entries[i].id != kNone) i = (i + 1) & mask;
      _entries[i] = e;
    }
  }

  std::vector<Entry> _entries;
  size_t _used = 0;
  uint32_t _generation = 1;
};

struct Object {
  const PlistValue* node = nullptr;  // null for a string (its text below)
  std::string_view text;             // strings: their UTF-8
  size_t firstRef = 0;               // containers: where their refs begin in refs
  size_t units = 0;                  // strings: their UTF-16 units
  uint32_t height = 0;               // nesting depth of the object itself
  bool ascii = true;
  bool busy = false;  // containers: being visited now
};

// The sizes that BinaryPlist.h gives for what a thread keeps.
static_assert(sizeof(void*) != 8 || (sizeof(Object) == 48 && sizeof(IdTable::Entry) == 40));

// The tables of one write. Each thread keeps one set from write to write,
// emptied but with its capacity, so that writes of messages of a like size
// allocate nothing for them and never regrow them; a set grown past
// kKeepBytes by a large write is let go after it.
struct Scratch {
  static constexpr size_t kKeepBytes = 4 << 20;

  std::vector<Object> objects;
  std::vector<size_t> refs;
  std::vector<uint64_t> offsets;
  IdTable byNode;
  IdTable byText;
  bool inUse = false;

  void clear() {
    objects.clear();
    refs.clear();
    offsets.clear();
    byNode.clear();
    byText.clear();
  }

  size_t capacityBytes() const {
    return objects.capacity() * sizeof(Object) + refs.capacity() * sizeof(size_t) +
           offsets.capacity() * sizeof(uint64_t) + byNode.capacityBytes() + byText.capacityBytes();
  }
};

// A word of type T stored big-endian at `p`.
template <class T>
void storeWord(uint8_t* p, T v) {
  if constexpr (std::endian::native == std::endian::little) {
    if constexpr (sizeof v == 2) v = __builtin_bswap16(v);
    if constexpr (sizeof v == 4) v = __builtin_bswap32(v);
    if constexpr (sizeof v == 8) v = __builtin_bswap64(v);
  }
  std::memcpy(p, &v, sizeof v);
}

// Big-endian stores of 1, 2, 4 or 8 bytes at `p`; answer the end.
inline uint8_t* storeBigEndian(uint8_t* p, uint64_t v, size_t width) {
  switch (width) {
    case 1: *p = static_cast<uint8_t>(v); break;
    case 2: storeWord(p, static_cast<uint16_t>(v)); break;
    case 4: storeWord(p, static_cast<uint32_t>(v)); break;
    default: storeWord(p, v); break;
  }
  return p + width;
}

// A marker with a count at `p`: in the low nibble when below 15, else 0xF
// and an integer object after the marker. At most 10 bytes.
inline uint8_t* storeMarker(uint8_t* p, uint8_t high, size_t n) {
  if (n < 15) {
    *p = static_cast<uint8_t>(high | n);
    return p + 1;
  }
  p[0] = static_cast<uint8_t>(high | 0x0F);
  const size_t width = widthFor(n);
  p[1] = static_cast<uint8_t>(0x10 | std::countr_zero(width));
  return storeBigEndian(p + 2, n, width);
}

using Access = PlistNodeAccess;

bool isContainer(PlistType t) { return t == PlistType::Array || t == PlistType::Dictionary; }

class Writer {
 public:
  explicit Writer(Scratch& scratch)
      : _objects(scratch.objects),
        _refs(scratch.refs),
        _offsets(scratch.offsets),
        _byNode(scratch.byNode),
        _byText(scratch.byText) {}

  bool prepare(const PlistValue* top) {
    _objects.reserve(32);
    _refs.reserve(64);
    size_t id = 0;
    uint32_t height = 0;
    // The top may also lie inside itself: it is looked up like any node
    // that may be reached again.
    return _visit(top, true, 0, id, height);
  }

  void emit(std::vector<uint8_t>& out) {
    const size_t start = out.size();
    const size_t count = _objects.size();
    _refSize = widthFor(count - 1);
    // Markers and counts take at most 10 bytes an object, offsets at most 8.
    out.reserve(start + 8 + _payload + count * 18 + _refs.size() * _refSize + 32);
    _out = &out;
    _put(reinterpret_cast<const uint8_t*>(kMagic), 8);

    _offsets.resize(count);
    for (size_t i = 0; i < count; ++i) {
      _offsets[i] = _written() - start;
      _emitObject(_objects[i]);
    }
    const uint64_t tableOffset = _written() - start;
    const size_t offsetSize = widthFor(_offsets.back());
    _putWords(_offsets.data(), count, offsetSize);

    // The 32-byte trailer: five unused bytes, the sort version, the two
    // sizes, then the object count, the top object and the table's offset.
    uint8_t* p = _room(32);
    std::memset(p, 0, 6);  // five unused bytes and the sort version
    p[6] = static_cast<uint8_t>(offsetSize);
    p[7] = static_cast<uint8_t>(_refSize);
    p = storeBigEndian(p + 8, count, 8);
    p = storeBigEndian(p, 0, 8);  // the top object is the first one written
    p = storeBigEndian(p, tableOffset, 8);
    _pending += 32;
    _flush();
  }

 private:
  // The texts that a dictionary's key positions held last, with their ids:
  // the dictionaries of one message mostly repeat one another's keys (the
  // records of a batch), so a key is mostly found here by its length and a
  // load or two (or, in a read value, by its very bytes) before it is
  // hashed and looked up.
  static constexpr size_t kKeyMemo = 16;
  struct KeyMemo {
    const char* data = nullptr;
    size_t size = kNone;
    size_t id = 0;
  };

  // Gives `node` (reached below `depthAbove` containers) its object id;
  // `mayRecur` tells whether it may be reached more than once.
  bool _visit(const PlistValue* node, bool mayRecur, size_t depthAbove, size_t& id,
              uint32_t& height) {
    if (!node) return false;
    height = 0;
    // A node that is certainly reached once (one reference in the input it
    // was read from, or put in one place of a built value) needs no lookup:
    // its parent is visited once. Only the others need the identity table,
    // which also spares hashing a shared string's text at every reference.
    IdTable::Entry* entry = nullptr;
    size_t hash = 0;
    if (mayRecur) {
      hash = hashPointer(node);
      entry = &_byNode.find(hash, [&](const IdTable::Entry& e) { return e.key == node; });
      if (entry->id != kNone) {
        const Object& seen = _objects[entry->id];
        if (seen.busy) return false;  // a cycle
        if (depthAbove + seen.height > BinaryPlistLimits::kMaxDepth) return false;
        id = entry->id;
        height = seen.height;
        return true;
      }
    }
    const PlistType type = node->type();
    if (type == PlistType::String) {
      // Fill the node's entry before _string touches the other table.
      if (!_string(Access::textOf(*node), id, Access::unitsOf(*node))) return false;
      if (entry) _byNode.fill(*entry, hash, id, node);
      return true;
    }
    if (!isContainer(type)) {
      id = _scalar(node, type);
      if (entry) _byNode.fill(*entry, hash, id, node);
      return true;
    }
    if (depthAbove >= BinaryPlistLimits::kMaxDepth) return false;
    id = _objects.size();
    if (entry) _byNode.fill(*entry, hash, id, node);
    _objects.emplace_back().node = node;
    _objects[id].busy = true;
    const size_t firstRef = _refs.size();
    _objects[id].firstRef = firstRef;
    uint32_t maxChild = 0;
    if (type == PlistType::Array) {
      const PlistValue::ItemView items = Access::itemsOf(*node);
      const size_t n = items.size();
      const Plist* held = PlistNodeAccess::builtItems(*node);
      _refs.resize(firstRef + n);
      for (size_t i = 0; i < n; ++i) {
        size_t child = 0;
        uint32_t h = 0;
        const PlistValue* item = items[i];
        if (!item) return false;
        const bool again = held ? held[i].use_count() != 1 : PlistNodeAccess::readNodeShared(*item);
        if (!_child(item, again, depthAbove + 1, child, h)) return false;
        _refs[firstRef + i] = child;
        maxChild = std::max(maxChild, h);
      }
    } else {
      const PlistValue::EntryView entries = Access::entriesOf(*node);
      const size_t n = entries.size();
      const auto* held = PlistNodeAccess::builtEntries(*node);
      _refs.resize(firstRef + 2 * n);
      for (size_t i = 0; i < n; ++i) {
        size_t key = 0;
        size_t child = 0;
        uint32_t h = 0;
        if (!_key(i, entries[i].key, key)) return false;
        const PlistValue* value = entries[i].value;
        if (!value) return false;
        const bool again =
            held ? held[i].second.use_count() != 1 : PlistNodeAccess::readNodeShared(*value);
        if (!_child(value, again, depthAbove + 1, child, h)) return false;
        _refs[firstRef + i] = key;
        _refs[firstRef + n + i] = child;
        maxChild = std::max(maxChild, h);
      }
    }
    _objects[id].busy = false;
    _objects[id].height = maxChild + 1;
    height = maxChild + 1;
    return true;
  }

  // A container's child: one reached once that holds no children of its
  // own is taken here, without the call of a visit.
  bool _child(const PlistValue* node, bool mayRecur, size_t depthAbove, size_t& id,
              uint32_t& height) {
    const PlistType type = node->type();
    if (mayRecur || isContainer(type)) return _visit(node, mayRecur, depthAbove, id, height);
    height = 0;
    if (type == PlistType::String)
      return _string(Access::textOf(*node), id, Access::unitsOf(*node));
    id = _scalar(node, type);
    return true;
  }

  // A new object for a scalar node that is no string.
  size_t _scalar(const PlistValue* node, PlistType type) {
    const size_t id = _objects.size();
    _objects.emplace_back().node = node;
    if (type == PlistType::Data) _payload += Access::bytesOf(*node).size();
    return id;
  }

  // The key at position `i` of a dictionary.
  bool _key(size_t i, std::string_view text, size_t& id) {
    KeyMemo& memo = _keyMemo[i % kKeyMemo];
    if (memo.size == text.size() && sameText(std::string_view(memo.data, memo.size), text)) {
      id = memo.id;
      return true;
    }
    if (!_string(text, id)) return false;
    memo = {text.data(), text.size(), id};
    return true;
  }

  // Equal strings, values and keys alike, share one object.
  // `known`: the text's UTF-16 units when a read string measured them (its
  // text then well-formed), else npos.
  bool _string(std::string_view text, size_t& id, size_t known = std::string::npos) {
    const size_t hash = hashText(text);
    IdTable::Entry& entry = _byText.find(hash, [&](const IdTable::Entry& e) {
      return sameText(std::string_view(static_cast<const char*>(e.key), e.size), text);
    });
    if (entry.id != kNone) {
      id = entry.id;
      return true;
    }
    // Well-formed UTF-8 has as many units as bytes exactly when it is ASCII.
    const bool ascii = known != std::string::npos ? known == text.size() : isAscii(text);
    const size_t units =
        known != std::string::npos ? known : (ascii ? text.size() : utf8Utf16Units(text));
    if (units == std::string::npos) return false;
    _payload += ascii ? text.size() : 2 * units;
    id = _objects.size();
    _byText.fill(entry, hash, id, text.data(), text.size());
    // Filled in place: a local Object copied in costs more than the rest.
    Object& o = _objects.emplace_back();
    o.text = text;
    o.units = units;
    o.ascii = ascii;
    return true;
  }

  // Small writes gather in _buf and reach the output a block at a time;
  // a large run of bytes goes straight in with one copy.
  static constexpr size_t kBuffer = 4096;

  size_t _written() const { return _out->size() + _pending; }

  void _flush() {
    _out->insert(_out->end(), _buf, _buf + _pending);
    _pending = 0;
  }

  // Where `n` bytes (at most kBuffer) may be written; the caller adds what
  // it wrote to _pending.
  uint8_t* _room(size_t n) {
    if (kBuffer - _pending < n) _flush();
    return _buf + _pending;
  }

  void _put(const uint8_t* p, size_t n) {
    if (n <= kBuffer - _pending) {
      uint8_t* to = _buf + _pending;
      _pending += n;
      // The short texts of most keys and values without a call: two
      // overlapping loads and stores.
      const char* from = reinterpret_cast<const char*>(p);
      if (n >= 8 && n <= 16) {
        const uint64_t a = load64(from), b = load64(from + n - 8);
        std::memcpy(to, &a, 8);
        std::memcpy(to + n - 8, &b, 8);
      } else if (n >= 4 && n < 8) {
        const uint32_t a = load32(from), b = load32(from + n - 4);
        std::memcpy(to, &a, 4);
        std::memcpy(to + n - 4, &b, 4);
      } else if (n) {
        std::memcpy(to, p, n);
      }
      return;
    }
    _flush();
    _out->insert(_out->end(), p, p + n);
  }

  // `count` values of `width` bytes each (1, 2, 4 or 8), big-endian: the
  // references of a container, the offset table.
  template <class T>
  void _putWords(const T* values, size_t count, size_t width) {
    constexpr size_t kChunk = kBuffer / 8;
    while (count > 0) {
      const size_t n = std::min(count, kChunk);
      uint8_t* p = _room(n * width);
      switch (width) {
        case 1:
          for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(values[i]);
          break;
        case 2:
          for (size_t i = 0; i < n; ++i) storeBigEndian(p + 2 * i, values[i], 2);
          break;
        case 4:
          for (size_t i = 0; i < n; ++i) storeBigEndian(p + 4 * i, values[i], 4);
          break;
        default:
          for (size_t i = 0; i < n; ++i) storeBigEndian(p + 8 * i, values[i], 8);
          break;
      }
      _pending += n * width;
      values += n;
      count -= n;
    }
  }

  // A string's `units` UTF-16 units: converted straight into the staging
  // buffer after one check of its room, or (a text larger than the buffer)
  // a buffer's worth at a time.
  void _putUtf16(std::string_view s, size_t units) {
    if (2 * units <= kBuffer) {
      binaryplisttext::utf8ToUtf16(s.data(), s.size(), _room(2 * units));
      _pending += 2 * units;
      return;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    constexpr size_t kPiece = kBuffer / 2;  // at most kBuffer bytes of UTF-16
    for (size_t i = 0; i < s.size();) {
      // A piece ends before a lead byte (never inside a code point).
      size_t end = std::min(s.size(), i + kPiece);
      while (end < s.size() && (p[end] & 0xC0) == 0x80) --end;
      const std::string_view piece = s.substr(i, end - i);
      const size_t pieceUnits = utf8Utf16Units(piece);
      binaryplisttext::utf8ToUtf16(piece.data(), piece.size(), _room(2 * pieceUnits));
      _pending += 2 * pieceUnits;
      i = end;
    }
  }

  // Every object starts with at most 17 bytes of marker, count and scalar
  // (a 16-byte integer); its larger parts follow as runs.
  void _emitObject(const Object& o) {
    uint8_t* const start = _room(17);
    uint8_t* p = start;
    if (!o.node) {
      if (o.ascii) {
        _pending += storeMarker(p, 0x50, o.text.size()) - start;
        _put(reinterpret_cast<const uint8_t*>(o.text.data()), o.text.size());
      } else {
        _pending += storeMarker(p, 0x60, o.units) - start;
        _putUtf16(o.text, o.units);
      }
      return;
    }
    const PlistValue& v = *o.node;
    switch (v.type()) {
      case PlistType::Boolean: *p++ = Access::boolOf(v) ? 0x09 : 0x08; break;
      case PlistType::Integer: {
        const uint64_t bits = Access::bitsOf(v);
        if (Access::flags(v) & Access::kUnsigned) {
          *p++ = 0x14;
          p = storeBigEndian(p, 0, 8);
          p = storeBigEndian(p, bits, 8);
        } else if (static_cast<int64_t>(bits) < 0) {
          *p++ = 0x13;
          p = storeBigEndian(p, bits, 8);
        } else {
          const size_t width = bits > 0xFFFFFFFF ? 8 : widthFor(bits);
          *p++ = static_cast<uint8_t>(0x10 | std::countr_zero(width));
          p = storeBigEndian(p, bits, width);
        }
        break;
      }
      case PlistType::Real:
        // A real keeps the width it was read or made with.
        if (Access::flags(v) & Access::kSingle) {
          *p++ = 0x22;
          p = storeBigEndian(p, std::bit_cast<uint32_t>(static_cast<float>(Access::realOf(v))), 4);
        } else {
          *p++ = 0x23;
          p = storeBigEndian(p, std::bit_cast<uint64_t>(Access::realOf(v)), 8);
        }
        break;
      case PlistType::Date:
        *p++ = 0x33;
        p = storeBigEndian(p, std::bit_cast<uint64_t>(Access::realOf(v)), 8);
        break;
      case PlistType::Data: {
        const std::span<const uint8_t> bytes = Access::bytesOf(v);
        _pending += storeMarker(p, 0x40, bytes.size()) - start;
        _put(bytes.data(), bytes.size());
        return;
      }
      case PlistType::String: return;  // strings have no node (above)
      case PlistType::Array:
      case PlistType::Dictionary: {
        const bool array = v.type() == PlistType::Array;
        const size_t n = array ? Access::itemsOf(v).size() : Access::entriesOf(v).size();
        _pending += storeMarker(p, array ? 0xA0 : 0xD0, n) - start;
        _putWords(_refs.data() + o.firstRef, array ? n : 2 * n, _refSize);
        return;
      }
    }
    _pending += p - start;
  }

  std::vector<Object>& _objects;
  std::vector<size_t>& _refs;
  std::vector<uint64_t>& _offsets;
  IdTable& _byNode;
  IdTable& _byText;
  KeyMemo _keyMemo[kKeyMemo];
  size_t _payload = 0;
  size_t _refSize = 1;
  std::vector<uint8_t>* _out = nullptr;
  uint8_t _buf[kBuffer];
  size_t _pending = 0;
};

}  // namespace

bool writeBinaryPlist(const PlistValue* value, std::vector<uint8_t>& out) {
  const size_t start = out.size();
  // Each thread's (not a thread_local object: see ThreadOwned.h).
  static ThreadOwned<Scratch> scratches;
  Scratch& kept = scratches.get();
  // A write never starts another, but should one ever, it gets its own set.
  std::optional<Scratch> own;
  Scratch& scratch = kept.inUse ? own.emplace() : kept;
  scratch.clear();
  scratch.inUse = true;
  bool ok = false;
  try {
    Writer writer(scratch);
    ok = writer.prepare(value);
    if (ok) writer.emit(out);
  } catch (const std::bad_alloc&) {
    // Not a value that cannot be written: memory ran out. The caller is told
    // so; what was written of this value is taken back.
    out.resize(start);
    scratch = Scratch{};
    throw;
  }
  scratch.inUse = false;
  // Nothing in the set may point into the value once the write is over.
  scratch.clear();
  if (scratch.capacityBytes() > Scratch::kKeepBytes) scratch = Scratch{};
  return ok;
}

bool writeBinaryPlist(const Plist& value, std::vector<uint8_t>& out) {
  return writeBinaryPlist(value.get(), out);
}

std::optional<std::vector<uint8_t>> writeBinaryPlist(const Plist& value) {
  std::vector<uint8_t> out;
  if (!writeBinaryPlist(value, out)) return std::nullopt;
  return out;
}
