// Reader of binary property lists. The input is untrusted bytes from a
// device or a pipe: every offset, count and reference is checked against the
// bytes that are there before it is used, and every allocation is charged
// against a budget proportional to the input's size before it is made.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "platform/plist/BinaryPlist.h"
#include "platform/plist/Utf8.h"

namespace {

constexpr size_t kHeaderSize = 8;
constexpr size_t kTrailerSize = 32;
constexpr char kMagic[kHeaderSize] = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};

// A std::string keeps this many characters without a heap block of its own.
constexpr size_t kInlineString = 15;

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
uint64_t readBigEndian(const uint8_t* p, size_t n) {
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

// REQUIRES: the units were checked by utf8LengthOfUtf16.
void appendUtf16AsUtf8(const uint8_t* p, size_t units, std::string& out) {
  for (size_t i = 0; i < units; ++i) {
    uint32_t c = (uint32_t{p[2 * i]} << 8) | p[2 * i + 1];
    if (c >= 0xD800 && c <= 0xDBFF) {
      uint32_t lo = (uint32_t{p[2 * i + 2]} << 8) | p[2 * i + 3];
      c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
      ++i;
    }
    appendUtf8(out, c);
  }
}

bool keyLess(const PlistValue::DictEntry& a, const PlistValue::DictEntry& b) {
  return a.first < b.first;
}

// Whole chunks that the nodes of earlier reads left free, kept on the
// thread that freed them for its next reads. Without them every read of a
// large message hands its chunks back to the heap, which returns the memory
// to the system and takes it again (a page fault each 4 KiB) on the next
// read. At most kKept chunks (256 KiB) a thread. Plain data, so that a node
// released while the thread ends, after the closer below, still finds it.
struct ChunkShelf {
  static constexpr size_t kKept = 64;
  void* chunks[kKept];
  size_t count;
  bool closed;  // the thread is ending: free chunks go to the heap
};
thread_local ChunkShelf tShelf{};

// Hands the shelf's chunks back to the heap when the thread ends.
struct ShelfCloser {
  ShelfCloser() = default;
  ShelfCloser(const ShelfCloser&) = delete;
  ShelfCloser& operator=(const ShelfCloser&) = delete;
  ~ShelfCloser() {
    tShelf.closed = true;
    while (tShelf.count > 0) ::operator delete(tShelf.chunks[--tShelf.count]);
  }
};

void* takeShelvedChunk() { return tShelf.count > 0 ? tShelf.chunks[--tShelf.count] : nullptr; }

bool shelveChunk(void* chunk) {
  if (tShelf.closed || tShelf.count == ChunkShelf::kKept) return false;
  thread_local ShelfCloser closer;  // made on the first chunk shelved
  tShelf.chunks[tShelf.count++] = chunk;
  return true;
}

// The nodes of one read are carved out of chunks of a few kilobytes rather
// than taking a heap block each, so that a tree of thousands of values costs
// a few dozen blocks. A chunk lives while any node in it does: a value kept
// from a message keeps at most one chunk. Nodes may be released on any
// thread, so the chunk's count of live nodes is atomic; while the reader
// still carves from a chunk, it alone touches the rest of it.
class alignas(16) NodeChunk {
 public:
  // One node with its shared_ptr control block and allocator (checked where
  // the node is allocated), and the most nodes a chunk holds.
  static constexpr size_t kSlotBytes = 64;
  static constexpr size_t kMaxSlots = 64;

  static size_t bytesFor(size_t slots) { return sizeof(NodeChunk) + slots * kSlotBytes; }

  // A chunk of `slots` slots, held by the reader until seal().
  static NodeChunk* open(size_t slots) {
    void* raw = slots == kMaxSlots ? takeShelvedChunk() : nullptr;
    if (!raw) raw = ::operator new(bytesFor(slots));
    return new (raw) NodeChunk(slots);
  }

  bool full() const { return _used == _slots; }

  void* take() {
    if (full()) throw std::bad_alloc();  // the reader opens a chunk before
    return reinterpret_cast<unsigned char*>(this + 1) + kSlotBytes * _used++;
  }

  // The reader is done carving: from now on the chunk lives exactly as long
  // as the nodes in it that are still live.
  void seal() {
    const uint64_t change = uint64_t{_used} - kReaderHold;
    if (_refs.fetch_add(change, std::memory_order_acq_rel) + change == 0) _free();
  }

  // A node in the chunk is gone.
  void release() {
    if (_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) _free();
  }

 private:
  // Until seal() the count stands this far above the live nodes, so that
  // nodes released during the read (a failed read frees what it built)
  // cannot bring it to zero; seal() replaces the hold by the nodes made.
  static constexpr uint64_t kReaderHold = uint64_t{1} << 62;

  explicit NodeChunk(size_t slots) : _slots(static_cast<uint32_t>(slots)) {}

  void _free() {
    const bool shelvable = _slots == kMaxSlots;
    this->~NodeChunk();
    if (!shelvable || !shelveChunk(this)) ::operator delete(this);
  }

  std::atomic<uint64_t> _refs{kReaderHold};
  const uint32_t _slots;
  uint32_t _used = 0;
};

// Hands std::allocate_shared one slot of a chunk; every node remembers its
// chunk through the allocator that its control block keeps.
template <class T>
struct ChunkAllocator {
  using value_type = T;

  explicit ChunkAllocator(NodeChunk* c) : chunk(c) {}
  template <class U>
  ChunkAllocator(const ChunkAllocator<U>& other) : chunk(other.chunk) {}  // NOLINT: rebinding

  T* allocate(size_t n) {
    static_assert(sizeof(T) <= NodeChunk::kSlotBytes && alignof(T) <= alignof(NodeChunk),
                  "a node with its control block must fit one slot");
    if (n != 1) throw std::bad_alloc();
    return static_cast<T*>(chunk->take());
  }
  void deallocate(T*, size_t) noexcept { chunk->release(); }

  template <class U>
  bool operator==(const ChunkAllocator<U>& other) const {
    return chunk == other.chunk;
  }

  NodeChunk* chunk;
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : _data(bytes.data()), _size(bytes.size()) {}
  ~Reader() {
    if (_chunk) _chunk->seal();
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  Plist run() {
    if (!_readTrailer()) return nullptr;
    uint32_t height = 0;
    return _object(_top, 0, height);
  }

 private:
  // One entry for each object of the input: its value once decoded, the
  // nesting depth below it, and whether it is being decoded now (a reference
  // to such an object is a cycle).
  struct Slot {
    Plist value;
    uint32_t height = 0;
    bool busy = false;
  };

  bool _charge(size_t n) {
    if (n > _budget) return false;
    _budget -= n;
    return true;
  }

  // A node for `content`, from the current chunk or a new one. Each object
  // of the input makes one node at most, so a new chunk is sized for the
  // objects not yet decoded, and charged whole.
  template <class Content>
  Plist _node(Content content) {
    if (!_chunk || _chunk->full()) {
      const size_t left = _nodes < _count ? _count - _nodes : 1;
      const size_t slots = std::min(NodeChunk::kMaxSlots, left);
      if (!_charge(NodeChunk::bytesFor(slots))) return nullptr;
      NodeChunk* fresh = NodeChunk::open(slots);
      if (_chunk) _chunk->seal();
      _chunk = fresh;
    }
    ++_nodes;
    return PlistValue::allocated(ChunkAllocator<PlistValue>(_chunk), std::move(content));
  }

  bool _readTrailer() {
    if (_size < kHeaderSize + 1 + 1 + kTrailerSize) return false;
    if (std::memcmp(_data, kMagic, kHeaderSize) != 0) return false;
    // The trailer: five unused bytes and the sort version (both ignored),
    // the offset size, the reference size, then three 8-byte fields.
    const uint8_t* t = _data + _size - kTrailerSize;
    _offsetSize = t[6];
    _refSize = t[7];
    uint64_t count = readBigEndian(t + 8, 8);
    uint64_t top = readBigEndian(t + 16, 8);
    uint64_t tableOffset = readBigEndian(t + 24, 8);
    if (_offsetSize < 1 || _offsetSize > 8 || _refSize < 1 || _refSize > 8) return false;
    const size_t tableEnd = _size - kTrailerSize;
    // The objects lie between the header and the offset table, and the table
    // ends where the trailer begins or before.
    if (tableOffset <= kHeaderSize || tableOffset > tableEnd) return false;
    if (count == 0 || count > (tableEnd - tableOffset) / _offsetSize) return false;
    if (top >= count) return false;
    _objectsEnd = static_cast<size_t>(tableOffset);
    _offsets = _data + _objectsEnd;
    _count = static_cast<size_t>(count);
    _top = static_cast<size_t>(top);

    const size_t limit = std::numeric_limits<size_t>::max();
    _budget = _size > (limit - BinaryPlistLimits::kExpansionSlack) / BinaryPlistLimits::kExpansionFactor
                  ? limit
                  : _size * BinaryPlistLimits::kExpansionFactor + BinaryPlistLimits::kExpansionSlack;
    if (!_charge(_count * sizeof(Slot))) return false;
    _slots.resize(_count);
    return true;
  }

  // Where object `index` begins, or 0 when the offset is outside the objects.
  size_t _offsetOf(size_t index) const {
    uint64_t off = readBigEndian(_offsets + index * _offsetSize, _offsetSize);
    return (off >= kHeaderSize && off < _objectsEnd) ? static_cast<size_t>(off) : 0;
  }

  size_t _ref(const uint8_t* p, size_t i) const {
    return static_cast<size_t>(readBigEndian(p + i * _refSize, _refSize));
  }

  // True when `n` items of `unit` bytes each fit between `pos` and the end
  // of the objects.
  bool _fits(size_t pos, uint64_t n, size_t unit) const {
    return pos <= _objectsEnd && n <= (_objectsEnd - pos) / unit;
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

  // Reads string object `index` straight into `out`, for a dictionary key:
  // keys are copied into their entries, so no node is made for them.
  bool _keyString(size_t index, std::string& out) {
    if (index >= _count) return false;
    const Slot& slot = _slots[index];
    if (slot.value) {
      const std::string* s = slot.value->stringValue();
      if (!s || (s->size() > kInlineString && !_charge(s->size() + 1))) return false;
      out = *s;
      return true;
    }
    size_t pos = _offsetOf(index);
    if (pos == 0) return false;
    uint8_t marker = _data[pos++];
    uint64_t n = 0;
    if (!_length(marker & 0x0F, pos, n)) return false;
    if ((marker & 0xF0) == 0x50) {
      if (!_fits(pos, n, 1) || !_ascii(_data + pos, n)) return false;
      if (n > kInlineString && !_charge(n + 1)) return false;
      out.assign(reinterpret_cast<const char*>(_data + pos), n);
      return true;
    }
    if ((marker & 0xF0) == 0x60) return _utf16(pos, n, out);
    return false;
  }

  // Eight bytes at a time, the rest one by one.
  static bool _ascii(const uint8_t* p, size_t n) {
    uint64_t any = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) any |= loadBigEndian<uint64_t>(p + i);
    for (; i < n; ++i) any |= p[i];
    return (any & 0x8080808080808080ull) == 0;
  }

  bool _utf16(size_t pos, uint64_t units, std::string& out) {
    if (!_fits(pos, units, 2)) return false;
    size_t len = utf8LengthOfUtf16(_data + pos, units);
    if (len == std::string::npos) return false;
    if (len > kInlineString && !_charge(len + 1)) return false;
    out.clear();
    out.reserve(len);
    appendUtf16AsUtf8(_data + pos, units, out);
    return true;
  }

  // Decodes object `index`, reached below `depthAbove` containers; sets
  // `height` to the nesting depth of the object itself. Null on any fault.
  Plist _object(size_t index, size_t depthAbove, uint32_t& height) {
    if (index >= _count) return nullptr;
    Slot& slot = _slots[index];
    if (slot.busy) return nullptr;  // a cycle
    if (slot.value) {
      // A shared object: it was checked where it was first met, but the
      // nesting through this path must stay within bounds too.
      if (depthAbove + slot.height > BinaryPlistLimits::kMaxDepth) return nullptr;
      height = slot.height;
      return slot.value;
    }
    size_t pos = _offsetOf(index);
    if (pos == 0) return nullptr;
    Plist value = _decode(index, pos, depthAbove, height);
    if (value) {
      slot.value = value;  // the slot vector never grows, so `slot` is still good
      slot.height = height;
    }
    return value;
  }

  Plist _decode(size_t index, size_t pos, size_t depthAbove, uint32_t& height) {
    height = 0;
    const uint8_t marker = _data[pos++];
    const uint8_t low = marker & 0x0F;
    switch (marker >> 4) {
      case 0x0:
        if (marker == 0x08 || marker == 0x09) return _boolean(marker == 0x09);
        return nullptr;  // null, fill and the rest are not values of ours
      case 0x1: return _integer(low, pos);
      case 0x2: {
        if ((low != 2 && low != 3) || !_fits(pos, size_t{1} << low, 1)) return nullptr;
        if (low == 2)
          return _node(PlistValue::Real{std::bit_cast<float>(loadBigEndian<uint32_t>(_data + pos))});
        return _node(PlistValue::Real{std::bit_cast<double>(loadBigEndian<uint64_t>(_data + pos))});
      }
      case 0x3:
        if (marker != 0x33 || !_fits(pos, 8, 1)) return nullptr;
        return _node(PlistValue::Date{std::bit_cast<double>(loadBigEndian<uint64_t>(_data + pos))});
      case 0x4: {
        uint64_t n = 0;
        if (!_length(low, pos, n) || !_fits(pos, n, 1) || !_charge(n)) return nullptr;
        return _node(PlistValue::Bytes(_data + pos, _data + pos + n));
      }
      case 0x5: {
        uint64_t n = 0;
        if (!_length(low, pos, n) || !_fits(pos, n, 1) || !_ascii(_data + pos, n) ||
            !_charge(n + 1))
          return nullptr;
        return _node(std::string(reinterpret_cast<const char*>(_data + pos), n));
      }
      case 0x6: {
        uint64_t n = 0;
        std::string s;
        if (!_length(low, pos, n) || !_utf16(pos, n, s)) return nullptr;
        return _node(std::move(s));
      }
      case 0xA: return _array(index, low, pos, depthAbove, height);
      case 0xD: return _dictionary(index, low, pos, depthAbove, height);
      default: return nullptr;  // UIDs, sets and unassigned markers
    }
  }

  // Every boolean of one input is one of two nodes: scalars never change,
  // so sharing them is unseen but for the heap blocks it spares.
  Plist _boolean(bool value) {
    Plist& node = value ? _true : _false;
    if (!node) node = _node(value);
    return node;
  }

  Plist _integer(uint8_t low, size_t pos) {
    if (low > 4) return nullptr;
    const size_t width = size_t{1} << low;
    using Integer = PlistValue::Integer;
    if (!_fits(pos, width, 1)) return nullptr;
    // Up to 8 bytes: 1, 2 and 4 are unsigned, 8 is two's complement; all
    // within -2^63 .. 2^63-1.
    if (width <= 8) return _node(Integer{readBigEndian(_data + pos, width), false});
    // 16 bytes: a 128-bit two's-complement value; only those within
    // -2^63 .. 2^64-1 are ours.
    uint64_t high = readBigEndian(_data + pos, 8);
    uint64_t lowHalf = readBigEndian(_data + pos + 8, 8);
    if (high == 0) return _node(Integer{lowHalf, (lowHalf >> 63) != 0});
    if (high == ~uint64_t{0} && (lowHalf >> 63) != 0) return _node(Integer{lowHalf, false});
    return nullptr;
  }

  Plist _array(size_t index, uint8_t low, size_t pos, size_t depthAbove, uint32_t& height) {
    uint64_t n = 0;
    if (depthAbove >= BinaryPlistLimits::kMaxDepth) return nullptr;
    if (!_length(low, pos, n) || !_fits(pos, n, _refSize)) return nullptr;
    if (n > _budget / sizeof(Plist) || !_charge(n * sizeof(Plist)))
      return nullptr;
    PlistValue::ArrayItems items;
    items.reserve(n);
    const uint8_t* refs = _data + pos;
    _slots[index].busy = true;
    uint32_t maxChild = 0;
    for (size_t i = 0; i < n; ++i) {
      uint32_t h = 0;
      Plist child = _object(_ref(refs, i), depthAbove + 1, h);
      if (!child) return nullptr;
      maxChild = std::max(maxChild, h);
      items.push_back(std::move(child));
    }
    _slots[index].busy = false;
    height = maxChild + 1;
    return _node(std::move(items));
  }

  Plist _dictionary(size_t index, uint8_t low, size_t pos, size_t depthAbove, uint32_t& height) {
    using Entry = PlistValue::DictEntry;
    uint64_t n = 0;
    if (depthAbove >= BinaryPlistLimits::kMaxDepth) return nullptr;
    if (!_length(low, pos, n) || !_fits(pos, n, 2 * _refSize)) return nullptr;
    if (n > _budget / sizeof(Entry) || !_charge(n * sizeof(Entry)))
      return nullptr;
    PlistValue::DictItems items(n);
    const uint8_t* keyRefs = _data + pos;
    const uint8_t* valueRefs = keyRefs + n * _refSize;
    _slots[index].busy = true;
    uint32_t maxChild = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!_keyString(_ref(keyRefs, i), items[i].first)) return nullptr;
      uint32_t h = 0;
      items[i].second = _object(_ref(valueRefs, i), depthAbove + 1, h);
      if (!items[i].second) return nullptr;
      maxChild = std::max(maxChild, h);
    }
    _slots[index].busy = false;
    height = maxChild + 1;
    // Writers usually sort their keys; sort only when they did not. A key
    // given twice is refused: which of the values was meant is unknowable.
    // Keys in strictly rising order are sorted and distinct in one pass.
    for (size_t i = 1; i < items.size(); ++i) {
      const int order = items[i - 1].first.compare(items[i].first);
      if (order < 0) continue;
      if (order == 0) return nullptr;
      std::sort(items.begin(), items.end(), keyLess);
      for (size_t j = 1; j < items.size(); ++j)
        if (items[j - 1].first == items[j].first) return nullptr;
      break;
    }
    return _node(std::move(items));
  }

  const uint8_t* const _data;
  const size_t _size;
  size_t _objectsEnd = 0;
  const uint8_t* _offsets = nullptr;
  size_t _offsetSize = 0;
  size_t _refSize = 0;
  size_t _count = 0;
  size_t _top = 0;
  size_t _budget = 0;
  std::vector<Slot> _slots;
  Plist _true;
  Plist _false;
  NodeChunk* _chunk = nullptr;  // the chunk that nodes are carved from now
  size_t _nodes = 0;            // nodes made so far
};

}  // namespace

Plist readBinaryPlist(std::span<const uint8_t> bytes) {
  try {
    return Reader(bytes).run();
  } catch (...) {
    // Allocation failures: the budget keeps them rare, but none may escape.
    return nullptr;
  }
}
