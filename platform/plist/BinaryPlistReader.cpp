// Reader of binary property lists. The input is untrusted bytes from a
// device or a pipe: every offset, count and reference is checked against the
// bytes that are there before it is used, and every allocation is charged
// against a budget proportional to the input's size before it is made.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>

#include "platform/plist/BinaryPlist.h"

namespace {

constexpr size_t kHeaderSize = 8;
constexpr size_t kTrailerSize = 32;
constexpr char kMagic[kHeaderSize] = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};

// What one value node costs: the node with its shared_ptr control block,
// rounded up for the allocator.
constexpr size_t kNodeCost = sizeof(PlistValue) + 32;
// A std::string keeps this many characters without a heap block of its own.
constexpr size_t kInlineString = 15;

uint64_t readBigEndian(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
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
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
}

bool keyLess(const PlistValue::DictEntry& a, const PlistValue::DictEntry& b) {
  return a.first < b.first;
}

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : _data(bytes.data()), _size(bytes.size()) {}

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

  static bool _ascii(const uint8_t* p, size_t n) {
    uint8_t any = 0;
    for (size_t i = 0; i < n; ++i) any |= p[i];
    return any < 0x80;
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
        if (!_charge(kNodeCost)) return nullptr;
        if (marker == 0x08) return PlistValue::boolean(false);
        if (marker == 0x09) return PlistValue::boolean(true);
        return nullptr;  // null, fill and the rest are not values of ours
      case 0x1: return _integer(low, pos);
      case 0x2: {
        if ((low != 2 && low != 3) || !_fits(pos, size_t{1} << low, 1) || !_charge(kNodeCost))
          return nullptr;
        if (low == 2)
          return PlistValue::real(
              std::bit_cast<float>(static_cast<uint32_t>(readBigEndian(_data + pos, 4))));
        return PlistValue::real(std::bit_cast<double>(readBigEndian(_data + pos, 8)));
      }
      case 0x3:
        if (marker != 0x33 || !_fits(pos, 8, 1) || !_charge(kNodeCost)) return nullptr;
        return PlistValue::date(std::bit_cast<double>(readBigEndian(_data + pos, 8)));
      case 0x4: {
        uint64_t n = 0;
        if (!_length(low, pos, n) || !_fits(pos, n, 1) || !_charge(kNodeCost + n)) return nullptr;
        return PlistValue::data(std::span<const uint8_t>(_data + pos, static_cast<size_t>(n)));
      }
      case 0x5: {
        uint64_t n = 0;
        if (!_length(low, pos, n) || !_fits(pos, n, 1) || !_ascii(_data + pos, n) ||
            !_charge(kNodeCost + n + 1))
          return nullptr;
        return PlistValue::string(std::string(reinterpret_cast<const char*>(_data + pos), n));
      }
      case 0x6: {
        uint64_t n = 0;
        std::string s;
        if (!_length(low, pos, n) || !_charge(kNodeCost) || !_utf16(pos, n, s)) return nullptr;
        return PlistValue::string(std::move(s));
      }
      case 0xA: return _array(index, low, pos, depthAbove, height);
      case 0xD: return _dictionary(index, low, pos, depthAbove, height);
      default: return nullptr;  // UIDs, sets and unassigned markers
    }
  }

  Plist _integer(uint8_t low, size_t pos) {
    if (low > 4) return nullptr;
    const size_t width = size_t{1} << low;
    if (!_fits(pos, width, 1) || !_charge(kNodeCost)) return nullptr;
    if (width < 8) return PlistValue::integer(static_cast<int64_t>(readBigEndian(_data + pos, width)));
    if (width == 8) return PlistValue::integer(static_cast<int64_t>(readBigEndian(_data + pos, 8)));
    // 16 bytes: a 128-bit two's-complement value; only those within
    // -2^63 .. 2^64-1 are ours.
    uint64_t high = readBigEndian(_data + pos, 8);
    uint64_t lowHalf = readBigEndian(_data + pos + 8, 8);
    if (high == 0) return PlistValue::unsignedInteger(lowHalf);
    if (high == ~uint64_t{0} && (lowHalf >> 63) != 0)
      return PlistValue::integer(static_cast<int64_t>(lowHalf));
    return nullptr;
  }

  Plist _array(size_t index, uint8_t low, size_t pos, size_t depthAbove, uint32_t& height) {
    uint64_t n = 0;
    if (depthAbove >= BinaryPlistLimits::kMaxDepth) return nullptr;
    if (!_length(low, pos, n) || !_fits(pos, n, _refSize)) return nullptr;
    if (!_charge(kNodeCost) || n > _budget / sizeof(Plist) || !_charge(n * sizeof(Plist)))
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
    return PlistValue::array(std::move(items));
  }

  Plist _dictionary(size_t index, uint8_t low, size_t pos, size_t depthAbove, uint32_t& height) {
    using Entry = PlistValue::DictEntry;
    uint64_t n = 0;
    if (depthAbove >= BinaryPlistLimits::kMaxDepth) return nullptr;
    if (!_length(low, pos, n) || !_fits(pos, n, 2 * _refSize)) return nullptr;
    if (!_charge(kNodeCost) || n > _budget / sizeof(Entry) || !_charge(n * sizeof(Entry)))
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
    if (!std::is_sorted(items.begin(), items.end(), keyLess))
      std::sort(items.begin(), items.end(), keyLess);
    for (size_t i = 1; i < items.size(); ++i)
      if (items[i - 1].first == items[i].first) return nullptr;
    return PlistValue::dictionaryFromSorted(std::move(items));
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
