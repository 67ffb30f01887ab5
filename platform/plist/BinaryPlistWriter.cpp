// Writer of binary property lists. Two passes: the first gives every object
// an id (a value reached twice by pointer, or a string met twice by its
// characters, gets one), checks nesting, cycles and UTF-8, and adds up the
// output's size; the second writes the objects, the offset table and the
// trailer into one reservation.
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/plist/BinaryPlist.h"
#include "platform/plist/PlistNodeAccess.h"
#include "platform/plist/Utf8.h"

namespace {

constexpr size_t kNone = std::numeric_limits<size_t>::max();
constexpr char kMagic[] = "bplist00";

bool isAscii(std::string_view s) {
  unsigned char any = 0;
  for (char c : s) any |= static_cast<unsigned char>(c);
  return any < 0x80;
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

uint64_t load64(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Equal texts. The keys of a read value view one copy of each key object,
// so most keys met again are the very same bytes, known equal at once; the
// short texts of most other keys compare in two word loads each.
bool sameText(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  if (a.data() == b.data() || n == 0) return true;
  if (n >= 8 && n <= 16) {
    return load64(a.data()) == load64(b.data()) && load64(a.data() + n - 8) == load64(b.data() + n - 8);
  }
  return std::memcmp(a.data(), b.data(), n) == 0;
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
        (uint64_t{static_cast<unsigned char>(p[n / 2])} << 8) | static_cast<unsigned char>(p[n - 1]));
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
    const void* key = nullptr;  // the node, in the table of nodes
    uint32_t generation = 0;    // stale unless the table's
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

  void fill(Entry& e, size_t hash, size_t id, const void* key = nullptr) {
    e.hash = hash;
    e.id = id;
    e.key = key;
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
  const PlistValue* node = nullptr;  // null for a string that is only a key
  std::string_view text;             // strings: their UTF-8
  size_t firstRef = 0;               // containers: where their refs begin in refs
  size_t units = 0;                  // strings: their UTF-16 units
  uint32_t height = 0;               // nesting depth of the object itself
  bool ascii = true;
  bool busy = false;                 // containers: being visited now
};

// The tables of one write. Each thread keeps one set from write to write,
// emptied but with its capacity, so that writes of messages of a like size
// allocate nothing for them and never regrow them; a set grown past
// kKeepBytes by a large write is let go after it.
struct Scratch {
  static constexpr size_t kKeepBytes = 1 << 20;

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
    for (uint64_t off : _offsets) _putBigEndian(off, offsetSize);

    // The 32-byte trailer: five unused bytes, the sort version, the two
    // sizes, then the object count, the top object and the table's offset.
    const uint8_t unused[5] = {};
    _put(unused, 5);
    _putByte(0);  // sort version
    _putByte(static_cast<uint8_t>(offsetSize));
    _putByte(static_cast<uint8_t>(_refSize));
    _putBigEndian(count, 8);
    _putBigEndian(0, 8);  // the top object is the first one written
    _putBigEndian(tableOffset, 8);
    _flush();
  }

 private:
  // Gives `node` (reached below `depthAbove` containers) its object id;
  // `mayRecur` tells whether it may be reached more than once.
  bool _visit(const PlistValue* node, bool mayRecur, size_t depthAbove, size_t& id, uint32_t& height) {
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
    if (node->is(PlistType::String)) {
      // Fill the node's entry before _string touches the other table.
      if (!_string(*node->stringValue(), node, id)) return false;
      if (entry) _byNode.fill(*entry, hash, id, node);
      return true;
    }
    const bool container = node->is(PlistType::Array) || node->is(PlistType::Dictionary);
    if (container && depthAbove >= BinaryPlistLimits::kMaxDepth) return false;
    id = _objects.size();
    if (entry) _byNode.fill(*entry, hash, id, node);
    _objects.emplace_back().node = node;
    if (node->is(PlistType::Data)) _payload += node->dataValue()->size();
    if (!container) return true;

    _objects[id].busy = true;
    const size_t n = node->count();
    const size_t firstRef = _refs.size();
    _objects[id].firstRef = firstRef;
    uint32_t maxChild = 0;
    if (const auto* items = node->arrayItems()) {
      const Plist* held = PlistNodeAccess::builtItems(*node);
      _refs.resize(firstRef + n);
      for (size_t i = 0; i < n; ++i) {
        size_t child = 0;
        uint32_t h = 0;
        const PlistValue* item = (*items)[i];
        if (!item) return false;
        const bool again = held ? held[i].use_count() != 1 : PlistNodeAccess::readNodeShared(*item);
        if (!_visit(item, again, depthAbove + 1, child, h)) return false;
        _refs[firstRef + i] = child;
        maxChild = std::max(maxChild, h);
      }
    } else {
      const auto& entries = *node->dictItems();
      const auto* held = PlistNodeAccess::builtEntries(*node);
      _refs.resize(firstRef + 2 * n);
      for (size_t i = 0; i < n; ++i) {
        size_t key = 0;
        size_t child = 0;
        uint32_t h = 0;
        if (!_string(entries[i].key, nullptr, key)) return false;
        const PlistValue* value = entries[i].value;
        if (!value) return false;
        const bool again = held ? held[i].second.use_count() != 1 : PlistNodeAccess::readNodeShared(*value);
        if (!_visit(value, again, depthAbove + 1, child, h)) return false;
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

  // Equal strings, values and keys alike, share one object.
  bool _string(std::string_view text, const PlistValue* node, size_t& id) {
    const size_t hash = hashText(text);
    IdTable::Entry& entry =
        _byText.find(hash, [&](const IdTable::Entry& e) { return sameText(_objects[e.id].text, text); });
    if (entry.id != kNone) {
      id = entry.id;
      return true;
    }
    const bool ascii = isAscii(text);
    const size_t units = ascii ? text.size() : utf8Utf16Units(text);
    if (units == std::string::npos) return false;
    _payload += ascii ? text.size() : 2 * units;
    id = _objects.size();
    _byText.fill(entry, hash, id);
    // Filled in place: a local Object copied in costs more than the rest.
    Object& o = _objects.emplace_back();
    o.node = node;
    o.text = text;
    o.units = units;
    o.ascii = ascii;
    return true;
  }

  // Small writes gather in _buf and reach the output a block at a time;
  // a large run of bytes goes straight in with one copy.
  size_t _written() const { return _out->size() + _pending; }

  void _flush() {
    _out->insert(_out->end(), _buf, _buf + _pending);
    _pending = 0;
  }

  void _putByte(uint8_t b) {
    if (_pending == sizeof _buf) _flush();
    _buf[_pending++] = b;
  }

  void _put(const uint8_t* p, size_t n) {
    if (n <= sizeof _buf - _pending) {
      if (n) std::memcpy(_buf + _pending, p, n);
      _pending += n;
      return;
    }
    _flush();
    _out->insert(_out->end(), p, p + n);
  }

  // REQUIRES: width is 1, 2, 4 or 8.
  void _putBigEndian(uint64_t v, size_t width) {
    if (sizeof _buf - _pending < 8) _flush();
    uint8_t* p = _buf + _pending;
    _pending += width;
    switch (width) {
      case 1: p[0] = static_cast<uint8_t>(v); return;
      case 2:
        p[0] = static_cast<uint8_t>(v >> 8);
        p[1] = static_cast<uint8_t>(v);
        return;
      case 4:
        for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
        return;
      default:
        for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
        return;
    }
  }

  // A marker with a count: in the low nibble when below 15, else 0xF and an
  // integer object after the marker.
  void _putMarker(uint8_t high, size_t n) {
    if (n < 15) {
      _putByte(static_cast<uint8_t>(high | n));
      return;
    }
    _putByte(static_cast<uint8_t>(high | 0x0F));
    const size_t width = widthFor(n);
    _putByte(static_cast<uint8_t>(0x10 | std::countr_zero(width)));
    _putBigEndian(n, width);
  }

  void _putUtf16(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (size_t i = 0; i < s.size();) {
      uint32_t c = p[i];
      size_t len = 1;
      if (c >= 0xF0) {
        c = ((c & 0x07) << 18) | ((p[i + 1] & 0x3Fu) << 12) | ((p[i + 2] & 0x3Fu) << 6) | (p[i + 3] & 0x3Fu);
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
        _putBigEndian(0xD800 + (c >> 10), 2);
        _putBigEndian(0xDC00 + (c & 0x3FF), 2);
      } else {
        _putBigEndian(c, 2);
      }
    }
  }

  void _emitObject(const Object& o) {
    if (!o.node || o.node->is(PlistType::String)) {
      if (o.ascii) {
        _putMarker(0x50, o.text.size());
        _put(reinterpret_cast<const uint8_t*>(o.text.data()), o.text.size());
      } else {
        _putMarker(0x60, o.units);
        _putUtf16(o.text);
      }
      return;
    }
    const PlistValue& v = *o.node;
    switch (v.type()) {
      case PlistType::Boolean: _putByte(*v.boolValue() ? 0x09 : 0x08); return;
      case PlistType::Integer: {
        const PlistValue::Integer i = *v.integerValue();
        if (i.isUnsigned) {
          _putByte(0x14);
          _putBigEndian(0, 8);
          _putBigEndian(i.bits, 8);
        } else if (static_cast<int64_t>(i.bits) < 0) {
          _putByte(0x13);
          _putBigEndian(i.bits, 8);
        } else {
          const size_t width = i.bits > 0xFFFFFFFF ? 8 : widthFor(i.bits);
          _putByte(static_cast<uint8_t>(0x10 | std::countr_zero(width)));
          _putBigEndian(i.bits, width);
        }
        return;
      }
      case PlistType::Real:
        // A real keeps the width it was read or made with.
        if (v.realWidth() == 4) {
          _putByte(0x22);
          _putBigEndian(std::bit_cast<uint32_t>(static_cast<float>(*v.realValue())), 4);
        } else {
          _putByte(0x23);
          _putBigEndian(std::bit_cast<uint64_t>(*v.realValue()), 8);
        }
        return;
      case PlistType::Date:
        _putByte(0x33);
        _putBigEndian(std::bit_cast<uint64_t>(*v.dateValue()), 8);
        return;
      case PlistType::Data: {
        const auto& bytes = *v.dataValue();
        _putMarker(0x40, bytes.size());
        _put(bytes.data(), bytes.size());
        return;
      }
      case PlistType::String: return;  // written above
      case PlistType::Array:
      case PlistType::Dictionary: {
        const bool array = v.is(PlistType::Array);
        const size_t n = v.count();
        _putMarker(array ? 0xA0 : 0xD0, n);
        const size_t refs = array ? n : 2 * n;
        for (size_t i = 0; i < refs; ++i) _putBigEndian(_refs[o.firstRef + i], _refSize);
        return;
      }
    }
  }

  std::vector<Object>& _objects;
  std::vector<size_t>& _refs;
  std::vector<uint64_t>& _offsets;
  IdTable& _byNode;
  IdTable& _byText;
  size_t _payload = 0;
  size_t _refSize = 1;
  std::vector<uint8_t>* _out = nullptr;
  uint8_t _buf[1024];
  size_t _pending = 0;
};

}  // namespace

bool writeBinaryPlist(const PlistValue* value, std::vector<uint8_t>& out) {
  const size_t start = out.size();
  thread_local Scratch kept;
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
    // Not a value that cannot be written: memory ran out.
    plistOutOfMemory(false, out.size() - start);
  }
  scratch.inUse = false;
  // Nothing in the set may point into the value once the write is over.
  scratch.clear();
  if (scratch.capacityBytes() > Scratch::kKeepBytes) scratch = Scratch{};
  return ok;
}

bool writeBinaryPlist(const Plist& value, std::vector<uint8_t>& out) { return writeBinaryPlist(value.get(), out); }

std::optional<std::vector<uint8_t>> writeBinaryPlist(const Plist& value) {
  std::vector<uint8_t> out;
  if (!writeBinaryPlist(value, out)) return std::nullopt;
  return out;
}
