#include "platform/plist/PlistValue.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <set>

namespace {

bool keyLess(const PlistValue::DictEntry& e, std::string_view key) { return e.first < key; }

PlistValue::DictItems::const_iterator findKey(const PlistValue::DictItems& items,
                                              std::string_view key) {
  auto it = std::lower_bound(items.begin(), items.end(), key, keyLess);
  return (it != items.end() && it->first == key) ? it : items.end();
}

bool sameReal(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Deep comparison. `memo` holds container pairs already proven equal or being
// compared now: a pair met again is taken as equal, which makes shared
// sub-values cost once and keeps cycles from recursing for ever.
constexpr int kMaxCompareDepth = 4096;

bool equalValues(const PlistValue& a, const PlistValue& b,
                 std::set<std::pair<const void*, const void*>>& memo, int depth) {
  if (&a == &b) return true;
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case PlistType::Boolean: return *a.boolValue() == *b.boolValue();
    case PlistType::Integer: return *a.integerValue() == *b.integerValue();
    case PlistType::Real: return sameReal(*a.realValue(), *b.realValue());
    case PlistType::Date: return sameReal(*a.dateValue(), *b.dateValue());
    case PlistType::Data: return *a.dataValue() == *b.dataValue();
    case PlistType::String: return *a.stringValue() == *b.stringValue();
    case PlistType::Array:
    case PlistType::Dictionary: break;
  }
  if (a.count() != b.count()) return false;
  if (depth >= kMaxCompareDepth) return false;
  if (!memo.emplace(&a, &b).second) return true;
  auto childEqual = [&](const Plist& x, const Plist& y) {
    if (!x || !y) return !x && !y;
    return equalValues(*x, *y, memo, depth + 1);
  };
  if (a.type() == PlistType::Array) {
    const auto& xa = *a.arrayItems();
    const auto& ya = *b.arrayItems();
    for (size_t i = 0; i < xa.size(); ++i)
      if (!childEqual(xa[i], ya[i])) return false;
    return true;
  }
  const auto& xd = *a.dictItems();
  const auto& yd = *b.dictItems();
  for (size_t i = 0; i < xd.size(); ++i)
    if (xd[i].first != yd[i].first || !childEqual(xd[i].second, yd[i].second)) return false;
  return true;
}

// Text form, bounded: stops adding once `limit` is passed.
constexpr int kMaxDescribeDepth = 64;

struct Describer {
  std::string out;
  size_t limit;
  bool full() const { return out.size() >= limit; }

  void quoted(const std::string& s) {
    out += '"';
    for (char c : s) {
      if (full()) return;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
            out += buf;
          } else {
            out += c;
          }
      }
    }
    out += '"';
  }

  void number(double d) {
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, d);
    out.append(buf, res.ptr);
  }

  void date(double seconds) {
    double unixSeconds = std::floor(seconds) + 978307200.0;
    if (!(unixSeconds > -6.7e10 && unixSeconds < 2.5e11)) {  // outside years 0..9999
      out += "date(";
      number(seconds);
      out += ')';
      return;
    }
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    char buf[64];
    if (gmtime_r(&t, &tm) && std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm)) {
      out += buf;
    } else {
      number(seconds);
    }
  }

  void data(const PlistValue::Bytes& bytes) {
    static const char hex[] = "0123456789abcdef";
    constexpr size_t kShown = 64;
    out += '<';
    size_t n = std::min(bytes.size(), kShown);
    for (size_t i = 0; i < n; ++i) {
      out += hex[bytes[i] >> 4];
      out += hex[bytes[i] & 15];
    }
    if (bytes.size() > kShown) out += "... (" + std::to_string(bytes.size()) + " bytes)";
    out += '>';
  }

  void value(const Plist& v, int depth, bool top) {
    if (full()) return;
    if (!v) {
      out += "(null)";
      return;
    }
    switch (v->type()) {
      case PlistType::Boolean: out += *v->boolValue() ? "true" : "false"; return;
      case PlistType::Integer: {
        auto i = *v->integerValue();
        out += i.isUnsigned ? std::to_string(i.bits) : std::to_string(static_cast<int64_t>(i.bits));
        return;
      }
      case PlistType::Real: number(*v->realValue()); return;
      case PlistType::Date: date(*v->dateValue()); return;
      case PlistType::Data: data(*v->dataValue()); return;
      case PlistType::String:
        if (top) out += *v->stringValue();
        else quoted(*v->stringValue());
        return;
      case PlistType::Array:
      case PlistType::Dictionary: break;
    }
    if (depth >= kMaxDescribeDepth) {
      out += "...";
      return;
    }
    if (v->is(PlistType::Array)) {
      out += '(';
      bool first = true;
      for (const auto& item : *v->arrayItems()) {
        if (full()) return;
        if (!first) out += ", ";
        first = false;
        value(item, depth + 1, false);
      }
      out += ')';
      return;
    }
    out += '{';
    for (const auto& [key, item] : *v->dictItems()) {
      if (full()) return;
      quoted(key);
      out += " = ";
      value(item, depth + 1, false);
      out += "; ";
    }
    out += '}';
  }
};

}  // namespace

Plist PlistValue::boolean(bool value) { return std::make_shared<PlistValue>(Tag{}, value); }
Plist PlistValue::integer(int64_t value) {
  return std::make_shared<PlistValue>(Tag{}, Integer{static_cast<uint64_t>(value), false});
}
Plist PlistValue::unsignedInteger(uint64_t value) {
  return std::make_shared<PlistValue>(
      Tag{}, Integer{value, value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())});
}
Plist PlistValue::integer(Integer value) {
  return value.isUnsigned ? unsignedInteger(value.bits) : integer(static_cast<int64_t>(value.bits));
}
Plist PlistValue::real(double value) { return std::make_shared<PlistValue>(Tag{}, Real{value}); }
Plist PlistValue::date(double secondsSince2001) {
  return std::make_shared<PlistValue>(Tag{}, Date{secondsSince2001});
}
Plist PlistValue::data(Bytes bytes) { return std::make_shared<PlistValue>(Tag{}, std::move(bytes)); }
Plist PlistValue::data(std::span<const uint8_t> bytes) {
  return data(Bytes(bytes.begin(), bytes.end()));
}
Plist PlistValue::string(std::string utf8) {
  return std::make_shared<PlistValue>(Tag{}, std::move(utf8));
}
Plist PlistValue::array(ArrayItems items) {
  return std::make_shared<PlistValue>(Tag{}, std::move(items));
}
Plist PlistValue::dictionary() { return std::make_shared<PlistValue>(Tag{}, DictItems{}); }
Plist PlistValue::dictionary(std::initializer_list<std::pair<std::string, Plist>> entries) {
  Plist d = dictionary();
  for (const auto& [key, value] : entries) d->set(key, value);
  return d;
}
Plist PlistValue::dictionaryFromSorted(DictItems entries) {
  return std::make_shared<PlistValue>(Tag{}, std::move(entries));
}

std::optional<bool> PlistValue::boolValue() const {
  if (auto p = std::get_if<bool>(&_v)) return *p;
  return std::nullopt;
}
std::optional<PlistValue::Integer> PlistValue::integerValue() const {
  if (auto p = std::get_if<Integer>(&_v)) return *p;
  return std::nullopt;
}
std::optional<int64_t> PlistValue::int64Value() const {
  auto p = std::get_if<Integer>(&_v);
  if (!p || p->isUnsigned) return std::nullopt;
  return static_cast<int64_t>(p->bits);
}
std::optional<uint64_t> PlistValue::uint64Value() const {
  auto p = std::get_if<Integer>(&_v);
  if (!p || (!p->isUnsigned && static_cast<int64_t>(p->bits) < 0)) return std::nullopt;
  return p->bits;
}
std::optional<double> PlistValue::realValue() const {
  if (auto p = std::get_if<Real>(&_v)) return p->value;
  return std::nullopt;
}
std::optional<double> PlistValue::dateValue() const {
  if (auto p = std::get_if<Date>(&_v)) return p->seconds;
  return std::nullopt;
}
const PlistValue::Bytes* PlistValue::dataValue() const { return std::get_if<Bytes>(&_v); }
const std::string* PlistValue::stringValue() const { return std::get_if<std::string>(&_v); }
const PlistValue::ArrayItems* PlistValue::arrayItems() const { return std::get_if<ArrayItems>(&_v); }
PlistValue::ArrayItems* PlistValue::arrayItems() { return std::get_if<ArrayItems>(&_v); }
const PlistValue::DictItems* PlistValue::dictItems() const { return std::get_if<DictItems>(&_v); }

Plist PlistValue::get(std::string_view key) const {
  auto items = std::get_if<DictItems>(&_v);
  if (!items) return nullptr;
  auto it = findKey(*items, key);
  return it == items->end() ? nullptr : it->second;
}

void PlistValue::set(std::string key, Plist value) {
  auto items = std::get_if<DictItems>(&_v);
  if (!items) return;
  if (!value) {
    remove(key);
    return;
  }
  auto it = std::lower_bound(items->begin(), items->end(), std::string_view(key), keyLess);
  if (it != items->end() && it->first == key) {
    it->second = std::move(value);
  } else {
    items->emplace(it, std::move(key), std::move(value));
  }
}

bool PlistValue::remove(std::string_view key) {
  auto items = std::get_if<DictItems>(&_v);
  if (!items) return false;
  auto it = std::lower_bound(items->begin(), items->end(), key, keyLess);
  if (it == items->end() || it->first != key) return false;
  items->erase(it);
  return true;
}

void PlistValue::append(Plist value) {
  if (auto items = std::get_if<ArrayItems>(&_v)) items->push_back(std::move(value));
}

size_t PlistValue::count() const {
  if (auto a = std::get_if<ArrayItems>(&_v)) return a->size();
  if (auto d = std::get_if<DictItems>(&_v)) return d->size();
  return 0;
}

bool PlistValue::operator==(const PlistValue& other) const {
  std::set<std::pair<const void*, const void*>> memo;
  return equalValues(*this, other, memo, 0);
}

std::string PlistValue::describe(size_t limit) const {
  Describer d{{}, limit};
  // A non-owning alias lets the describer treat the top value like a child.
  Plist self(Plist{}, const_cast<PlistValue*>(this));
  d.value(self, 0, true);
  if (d.out.size() > limit) {
    while (limit > 0 && (static_cast<unsigned char>(d.out[limit]) & 0xC0) == 0x80) --limit;
    d.out.resize(limit);
    d.out += "...";
  }
  return d.out;
}

bool plistEqual(const Plist& a, const Plist& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

std::string plistDescribe(const Plist& value, size_t limit) {
  return value ? value->describe(limit) : std::string("(null)");
}
