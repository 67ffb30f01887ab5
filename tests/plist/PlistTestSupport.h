// Helpers of the property-list tests: short builders of values, a canonical
// text form that tells every type and bit apart and shows shared containers,
// and an assembler of binary property lists byte by byte, for inputs that our
// writer would never make.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/plist/BinaryPlist.h"
#include "platform/plist/PlistValue.h"

namespace plisttest {

using Bytes = std::vector<uint8_t>;

inline Plist B(bool v) { return PlistValue::boolean(v); }
inline Plist I(int64_t v) { return PlistValue::integer(v); }
inline Plist U(uint64_t v) { return PlistValue::unsignedInteger(v); }
inline Plist R(double v) { return PlistValue::real(v); }
inline Plist T(double secondsSince2001) { return PlistValue::date(secondsSince2001); }
inline Plist X(Bytes v) { return PlistValue::data(std::move(v)); }
inline Plist S(std::string v) { return PlistValue::string(std::move(v)); }
inline MutablePlist A(std::vector<Plist> items) { return PlistValue::array(std::move(items)); }
inline MutablePlist D(std::initializer_list<std::pair<std::string, Plist>> entries) {
  return PlistValue::dictionary(entries);
}

inline std::string hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}
inline std::string hex(std::string_view s) {
  return hex(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
inline std::string bitsHex(double d) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx",
                static_cast<unsigned long long>(std::bit_cast<uint64_t>(d)));
  return buf;
}

// The canonical form that tests/plist/plistlib_bridge.py prints too:
// true/false, i<decimal>, r<bits>, t<bits>, x<hex>, s<hex of UTF-8>,
// [a,b], {keyhex:value,...} in key order, and #k for the k-th container
// (in order of first appearance) when it is met again.
class Canon {
 public:
  std::string operator()(const PlistValue* v) {
    _seen.clear();
    std::string out;
    _put(v, out);
    return out;
  }

 private:
  void _put(const PlistValue* v, std::string& out) {
    if (!v) {
      out += "null";
      return;
    }
    switch (v->type()) {
      case PlistType::Boolean: out += *v->boolValue() ? "true" : "false"; return;
      case PlistType::Integer: {
        auto i = *v->integerValue();
        out += 'i';
        out += i.isUnsigned ? std::to_string(i.bits) : std::to_string(static_cast<int64_t>(i.bits));
        return;
      }
      case PlistType::Real: out += 'r' + bitsHex(*v->realValue()); return;
      case PlistType::Date: out += 't' + bitsHex(*v->dateValue()); return;
      case PlistType::Data:
        out += 'x' + hex(v->dataValue()->data(), v->dataValue()->size());
        return;
      case PlistType::String: out += 's' + hex(*v->stringValue()); return;
      case PlistType::Array:
      case PlistType::Dictionary: break;
    }
    auto [it, fresh] = _seen.emplace(v, _seen.size());
    if (!fresh) {
      out += '#' + std::to_string(it->second);
      return;
    }
    if (const auto* items = v->arrayItems()) {
      out += '[';
      for (size_t i = 0; i < items->size(); ++i) {
        if (i) out += ',';
        _put((*items)[i], out);
      }
      out += ']';
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& [key, item] : *v->dictItems()) {
      if (!first) out += ',';
      first = false;
      out += hex(key) + ':';
      _put(item, out);
    }
    out += '}';
  }

  std::map<const PlistValue*, size_t> _seen;
};

inline std::string canon(const Plist& v) { return Canon{}(v.get()); }

inline Bytes encode(const Plist& v) {
  auto bytes = writeBinaryPlist(v);
  return bytes ? *bytes : Bytes{};
}
inline Plist decode(const Bytes& b) { return readBinaryPlist(b); }

inline void putBigEndian(Bytes& out, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i)
    out.push_back(static_cast<uint8_t>(v >> (8 * (width - 1 - i))));
}

// Assembles a binary property list from raw objects. Every field of the
// trailer can be set, and every object is exactly the bytes given.
struct RawPlist {
  std::vector<Bytes> objects;
  size_t offsetSize = 1;
  size_t refSize = 1;
  uint64_t top = 0;
  // Overrides of what the trailer would say.
  std::optional<uint64_t> count;
  std::optional<uint64_t> tableOffset;
  std::map<size_t, uint64_t> offsetOverride;  // object index -> offset written

  size_t add(Bytes object) {
    objects.push_back(std::move(object));
    return objects.size() - 1;
  }

  // A marker with a count, as a writer would put it (0xF and an int object
  // from 15 on).
  static Bytes marker(uint8_t high, uint64_t n) {
    Bytes out;
    if (n < 15) {
      out.push_back(static_cast<uint8_t>(high | n));
    } else {
      out.push_back(static_cast<uint8_t>(high | 0x0F));
      size_t w = n <= 0xFF ? 1 : n <= 0xFFFF ? 2 : n <= 0xFFFFFFFF ? 4 : 8;
      out.push_back(static_cast<uint8_t>(0x10 | std::countr_zero(w)));
      putBigEndian(out, n, w);
    }
    return out;
  }
  static Bytes ascii(const std::string& s) {
    Bytes out = marker(0x50, s.size());
    out.insert(out.end(), s.begin(), s.end());
    return out;
  }
  static Bytes utf16(std::initializer_list<uint16_t> units) {
    Bytes out = marker(0x60, units.size());
    for (uint16_t u : units) putBigEndian(out, u, 2);
    return out;
  }
  static Bytes int8(uint8_t v) { return {0x10, v}; }
  Bytes array(std::initializer_list<uint64_t> refs) const {
    Bytes out = marker(0xA0, refs.size());
    for (uint64_t r : refs) putBigEndian(out, r, refSize);
    return out;
  }
  Bytes dict(std::initializer_list<std::pair<uint64_t, uint64_t>> entries) const {
    Bytes out = marker(0xD0, entries.size());
    for (const auto& e : entries) putBigEndian(out, e.first, refSize);
    for (const auto& e : entries) putBigEndian(out, e.second, refSize);
    return out;
  }

  Bytes bytes() const {
    Bytes out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<uint64_t> offsets;
    for (const Bytes& o : objects) {
      offsets.push_back(out.size());
      out.insert(out.end(), o.begin(), o.end());
    }
    uint64_t table = out.size();
    for (size_t i = 0; i < offsets.size(); ++i) {
      auto it = offsetOverride.find(i);
      putBigEndian(out, it == offsetOverride.end() ? offsets[i] : it->second, offsetSize);
    }
    out.insert(out.end(), 5, 0);  // unused
    out.push_back(0);             // sort version
    out.push_back(static_cast<uint8_t>(offsetSize));
    out.push_back(static_cast<uint8_t>(refSize));
    putBigEndian(out, count.value_or(objects.size()), 8);
    putBigEndian(out, top, 8);
    putBigEndian(out, tableOffset.value_or(table), 8);
    return out;
  }
};

// A small valid input: ["a", 5, {"k": "a"}], objects 0 to 4 in that order
// of first appearance (the array, "a", 5, "k", the dictionary).
inline RawPlist small() {
  RawPlist p;
  p.add({});
  p.add(RawPlist::ascii("a"));
  p.add(RawPlist::int8(5));
  p.add(RawPlist::ascii("k"));
  p.add(p.dict({{3, 1}}));
  p.objects[0] = p.array({1, 2, 4});
  return p;
}

// Sixty arrays, each holding two references to the next; the last holds
// two references to one integer. Followed as a tree it has 2^60 leaves.
inline RawPlist sharedChain(size_t levels) {
  RawPlist p;
  for (size_t i = 0; i < levels; ++i) p.add(p.array({i + 1, i + 1}));
  p.add(RawPlist::int8(7));
  return p;
}

}  // namespace plisttest
