/*
 * Builds property-list values in memory, lets containers be filled, and reads, compares and
 * describes values. A factory allocates a holder with one node inside, moves the payload into the
 * holder's store, points the node at it and hands out a pointer to the node that shares the
 * holder's count. Built arrays and dictionaries keep an owning list beside a view of raw pointers,
 * and the node shows readers the view, so a change to the owning list must reach the view and then
 * the node. Lookup, comparison and description go through the node alone and so treat read and
 * built values alike.
 */
#include "platform/plist/PlistValue.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <set>
#include <variant>

#include "platform/plist/PlistNodeAccess.h"

// The holder of a built value: its node and what the node points into.
// Made once by a factory and never moved, so the node's pointers into it
// hold; containers refresh them whenever they change.
class PlistBuiltValue final : public PlistHolder {
 public:
  // `view[i]` is `owned[i].get()`: both lists have the same length and order. `owned` keeps the
  // items alive, `view` is the memory the node's span covers.
  struct Array {
    PlistValue::ArrayItems owned;
    std::vector<const PlistValue*> view;
  };
  struct Dict {
    PlistValue::DictItems owned;
    std::vector<PlistEntry> view;
  };

  // The node gets kBuilt together with this object's address as its holder; `of` relies on that
  // pair for its downcast.
  PlistBuiltValue(PlistType type, uint8_t flags) : node(type, flags | PlistValue::kBuilt, this) {}

  // The built value that `node` belongs to, or null for a read node.
  static PlistBuiltValue* of(const PlistValue& node) {
    return (node._flags & PlistValue::kBuilt) ? static_cast<PlistBuiltValue*>(node._holder)
                                              : nullptr;
  }

  // Leaves the node without its payload: the caller points it at the store afterwards, once the
  // payload has its final address.
  template <class Store, class... Args>
  static std::shared_ptr<PlistBuiltValue> make(PlistType type, uint8_t flags, Args&&... args) {
    auto built = std::make_shared<PlistBuiltValue>(type, flags);
    built->store.emplace<Store>(std::forward<Args>(args)...);
    return built;
  }

  // Expects `view` to be up to date already and only hands its address and size to the node again,
  // since a push_back may have moved the buffer.
  void refreshArray() {
    auto& a = std::get<Array>(store);
    PlistNodeAccess::setItems(node, a.view.data(), a.view.size());
  }

  // Rebuilds the whole view, because its keys point into the strings of `owned`, and an insert or
  // erase there can move those strings. The cost is linear per change, so filling n keys one at a
  // time is quadratic, while dictionaryFromSorted refreshes once.
  void refreshDict() {
    auto& d = std::get<Dict>(store);
    d.view.resize(d.owned.size());
    for (size_t i = 0; i < d.owned.size(); ++i)
      d.view[i] = {d.owned[i].first, d.owned[i].second.get()};
    PlistNodeAccess::setEntries(node, d.view.data(), d.view.size());
  }

  PlistValue node;
  // Stays monostate for scalars, whose value lies in the node itself.
  std::variant<std::monostate, std::string, PlistValue::Bytes, Array, Dict> store;
};

// The owning pointers in the order of the node's items, or null for a read node or another type.
// An empty array may give null too, as an empty vector's data() can be null. The next append may
// invalidate the pointer.
const Plist* PlistNodeAccess::builtItems(const PlistValue& array) {
  const PlistBuiltValue* built = PlistBuiltValue::of(array);
  const auto* a = built ? std::get_if<PlistBuiltValue::Array>(&built->store) : nullptr;
  return a ? a->owned.data() : nullptr;
}

const std::pair<std::string, Plist>* PlistNodeAccess::builtEntries(const PlistValue& dictionary) {
  const PlistBuiltValue* built = PlistBuiltValue::of(dictionary);
  const auto* d = built ? std::get_if<PlistBuiltValue::Dict>(&built->store) : nullptr;
  return d ? d->owned.data() : nullptr;
}

namespace {

using Built = PlistBuiltValue;

// Uses shared_ptr's aliasing constructor: the result points at the node but counts for the holder,
// so the last one released destroys the node and its store together. `Ptr` decides whether the
// caller gets a const or a mutable node.
template <class Ptr = Plist>
Ptr shareBuilt(const std::shared_ptr<Built>& built) {
  return Ptr(built, &built->node);
}

// A signed value comes as its two's-complement pattern: -1 has the same bits as 2^64-1, and the
// kUnsigned flag alone tells them apart.
Plist scalar(PlistType type, uint8_t flags, uint64_t bits) {
  auto built = Built::make<std::monostate>(type, flags);
  PlistNodeAccess::setBits(built->node, bits);
  return shareBuilt(built);
}

// Both orders must agree, since find searches the view and set the owning list. string_view
// compares characters as unsigned bytes, so a key starting with 0xC3 sorts after every ASCII key.
bool entryLess(const PlistEntry& e, std::string_view key) { return e.key < key; }
bool ownedLess(const std::pair<std::string, Plist>& e, std::string_view key) {
  return e.first < key;
}

// The first test also makes 0.0 and -0.0 equal.
bool sameReal(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Deep comparison. `memo` holds container pairs already proven equal or being
// compared now: a pair met again is taken as equal, which makes shared
// sub-values cost once and keeps cycles from recursing for ever.
constexpr int kMaxCompareDepth = 4096;

// Taking a pair under comparison as equal is sound because the first mismatch anywhere makes the
// whole result false, so a wrong assumption can't survive into a true answer.
bool equalValues(const PlistValue& a, const PlistValue& b,
                 std::set<std::pair<const void*, const void*>>& memo, int depth) {
  if (&a == &b) return true;
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case PlistType::Boolean: return *a.boolValue() == *b.boolValue();
    // Compares bits and flag together, so -1 differs from 2^64-1.
    case PlistType::Integer: return *a.integerValue() == *b.integerValue();
    case PlistType::Real: return sameReal(*a.realValue(), *b.realValue());
    case PlistType::Date: return sameReal(*a.dateValue(), *b.dateValue());
    case PlistType::Data: return std::ranges::equal(*a.dataValue(), *b.dataValue());
    case PlistType::String: return *a.stringValue() == *b.stringValue();
    case PlistType::Array:
    case PlistType::Dictionary: break;
  }
  // The loops below index both sides by the size of the first, so the counts must match first.
  if (a.count() != b.count()) return false;
  // Bounds the stack: with the root at depth 0, two distinct containers met at depth 4096 count as
  // unequal without a look inside.
  if (depth >= kMaxCompareDepth) return false;
  if (!memo.emplace(&a, &b).second) return true;
  // An array can hold null items, and a null matches only another null.
  auto childEqual = [&](const PlistValue* x, const PlistValue* y) {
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
  // Both sides are sorted with unique keys, so equal dictionaries have the same key at each index:
  // {a, b} against {a, c} fails at index 1.
  const auto& xd = *a.dictItems();
  const auto& yd = *b.dictItems();
  for (size_t i = 0; i < xd.size(); ++i)
    if (xd[i].key != yd[i].key || !childEqual(xd[i].value, yd[i].value)) return false;
  return true;
}

// Text form, bounded: stops adding once `limit` is passed.
constexpr int kMaxDescribeDepth = 64;

struct Describer {
  std::string out;
  size_t limit;
  // A number, a date or a top-level string begun below the limit is added whole, so `out` can grow
  // past it; describe cuts the surplus.
  bool full() const { return out.size() >= limit; }

  void quoted(std::string_view s) {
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
          // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative and
          // be escaped as a control character. Byte 0x1b becomes \x1b.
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

  // to_chars gives the shortest text that reads back as the same double, whatever the locale, so
  // 1.0 comes out as "1". It writes no terminating null, hence the append by length.
  void number(double d) {
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, d);
    out.append(buf, res.ptr);
  }

  void date(double seconds) {
    // Floor rounds towards the past, also before 2001: -0.5 becomes -1 and shows as 2000-12-31
    // 23:59:59.
    double unixSeconds = std::floor(seconds) + 978307200.0;
    // Written as a negation so that NaN, which fails both comparisons, is caught here too and
    // never reaches the cast to time_t.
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

  // Shows 64 bytes at most, high digit first: 100 bytes give 128 hex digits followed by "... (100
  // bytes)".
  void data(std::span<const uint8_t> bytes) {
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

  // `top` is true for the root alone, which is why a string there goes unquoted. The depth bound
  // also ends the walk through a container that holds itself.
  void value(const PlistValue* v, int depth, bool top) {
    if (full()) return;
    if (!v) {
      out += "(null)";
      return;
    }
    switch (v->type()) {
      case PlistType::Boolean: out += *v->boolValue() ? "true" : "false"; return;
      case PlistType::Integer: {
        auto i = *v->integerValue();
        // With all 64 bits set this prints 18446744073709551615 when flagged and -1 when not.
        out += i.isUnsigned ? std::to_string(i.bits) : std::to_string(static_cast<int64_t>(i.bits));
        return;
      }
      case PlistType::Real: number(*v->realValue()); return;
      case PlistType::Date: date(*v->dateValue()); return;
      case PlistType::Data: data(*v->dataValue()); return;
      case PlistType::String:
        if (top)
          out += *v->stringValue();
        else
          quoted(*v->stringValue());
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
    // Every entry ends in "; ", the last one too, as in {"a" = 1; "b" = 2; }, whereas array items
    // are only separated.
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

// boolValue reads the union's `_bool`, so the value is stored with setBool and not as the 64 bits
// that `scalar` writes.
Plist PlistValue::boolean(bool value) {
  auto built = Built::make<std::monostate>(PlistType::Boolean, 0);
  PlistNodeAccess::setBool(built->node, value);
  return shareBuilt(built);
}
Plist PlistValue::integer(int64_t value) {
  return scalar(PlistType::Integer, 0, static_cast<uint64_t>(value));
}
// Flags only what int64_t can't hold, so 5 made here equals 5 made by integer().
Plist PlistValue::unsignedInteger(uint64_t value) {
  const bool above = value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return scalar(PlistType::Integer, above ? kUnsigned : 0, value);
}
// Passing through unsignedInteger normalizes the flag: bits 5 marked unsigned come out unflagged.
Plist PlistValue::integer(Integer value) {
  return value.isUnsigned ? unsignedInteger(value.bits) : integer(static_cast<int64_t>(value.bits));
}
Plist PlistValue::real(double value) {
  auto built = Built::make<std::monostate>(PlistType::Real, 0);
  PlistNodeAccess::setReal(built->node, value);
  return shareBuilt(built);
}
// Widening to double is exact, so 0.1f reads back as about 0.10000000149 and differs from
// real(0.1). kSingle records the width for realWidth.
Plist PlistValue::real32(float value) {
  auto built = Built::make<std::monostate>(PlistType::Real, kSingle);
  PlistNodeAccess::setReal(built->node, value);
  return shareBuilt(built);
}
Plist PlistValue::date(double secondsSince2001) {
  auto built = Built::make<std::monostate>(PlistType::Date, 0);
  PlistNodeAccess::setReal(built->node, secondsSince2001);
  return shareBuilt(built);
}
Plist PlistValue::data(Bytes bytes) {
  auto built = Built::make<Bytes>(PlistType::Data, 0, std::move(bytes));
  const auto& b = std::get<Bytes>(built->store);
  PlistNodeAccess::setBytes(built->node, b.data(), b.size());
  return shareBuilt(built);
}
Plist PlistValue::data(std::span<const uint8_t> bytes) {
  return data(Bytes(bytes.begin(), bytes.end()));
}
Plist PlistValue::string(std::string utf8) {
  auto built = Built::make<std::string>(PlistType::String, 0, std::move(utf8));
  // The address is taken from the stored string, not the argument: a short string may keep its
  // characters inside the string object, so they move with it.
  const auto& s = std::get<std::string>(built->store);
  PlistNodeAccess::setText(built->node, s.data(), s.size());
  return shareBuilt(built);
}
MutablePlist PlistValue::array(ArrayItems items) {
  auto built = Built::make<Built::Array>(PlistType::Array, 0);
  auto& a = std::get<Built::Array>(built->store);
  a.view.reserve(items.size());
  // Must run before `items` is moved away. The pointers name nodes, not vector slots, so they stay
  // good after the move. A null item is kept as null.
  for (const Plist& item : items) a.view.push_back(item.get());
  a.owned = std::move(items);
  built->refreshArray();
  return shareBuilt<MutablePlist>(built);
}
MutablePlist PlistValue::dictionary() {
  auto built = Built::make<Built::Dict>(PlistType::Dictionary, 0);
  built->refreshDict();
  return shareBuilt<MutablePlist>(built);
}
MutablePlist PlistValue::dictionary(std::initializer_list<std::pair<std::string, Plist>> entries) {
  MutablePlist d = dictionary();
  // Goes through set, so entries may come in any order, and a null value removes an earlier entry
  // of the same key.
  for (const auto& [key, value] : entries) d->set(key, value);
  return d;
}
MutablePlist PlistValue::dictionaryFromSorted(DictItems entries) {
  auto built = Built::make<Built::Dict>(PlistType::Dictionary, 0);
  // Nothing is sorted here: with keys out of order, the binary searches in find, set and remove
  // could miss a key that is present.
  std::get<Built::Dict>(built->store).owned = std::move(entries);
  built->refreshDict();
  return shareBuilt<MutablePlist>(built);
}
MutablePlist PlistValue::dictionaryCopy(const PlistValue& dictionary) {
  const EntryView* entries = dictionary.dictItems();
  if (!entries) return nullptr;
  DictItems copy;
  copy.reserve(entries->size());
  // The view is already in key order, so the copy can skip sorting. Sharing a value keeps its own
  // holder alive, which for a value from a read document is the whole block.
  for (const PlistEntry& e : *entries) copy.emplace_back(std::string(e.key), e.value->share());
  return dictionaryFromSorted(std::move(copy));
}

std::optional<bool> PlistValue::boolValue() const {
  if (_type != PlistType::Boolean) return std::nullopt;
  return _bool;
}
std::optional<PlistValue::Integer> PlistValue::integerValue() const {
  if (_type != PlistType::Integer) return std::nullopt;
  return Integer{_bits, (_flags & kUnsigned) != 0};
}
std::optional<int64_t> PlistValue::int64Value() const {
  if (_type != PlistType::Integer || (_flags & kUnsigned)) return std::nullopt;
  return static_cast<int64_t>(_bits);
}
// -1 answers through int64Value alone, 2^63 through this one alone, and 5 through both.
std::optional<uint64_t> PlistValue::uint64Value() const {
  if (_type != PlistType::Integer || (!(_flags & kUnsigned) && static_cast<int64_t>(_bits) < 0))
    return std::nullopt;
  return _bits;
}
std::optional<double> PlistValue::realValue() const {
  if (_type != PlistType::Real) return std::nullopt;
  return _real;
}
size_t PlistValue::realWidth() const {
  if (_type != PlistType::Real) return 0;
  return (_flags & kSingle) ? 4 : 8;
}
std::optional<double> PlistValue::dateValue() const {
  if (_type != PlistType::Date) return std::nullopt;
  return _real;
}
// Empty data gives a pointer to an empty span, so null means another type and nothing else.
const std::span<const uint8_t>* PlistValue::dataValue() const {
  return _type == PlistType::Data ? &_bytes : nullptr;
}
const std::string_view* PlistValue::stringValue() const {
  return _type == PlistType::String ? &_text : nullptr;
}
const PlistValue::ItemView* PlistValue::arrayItems() const {
  return _type == PlistType::Array ? &_items : nullptr;
}
const PlistValue::EntryView* PlistValue::dictItems() const {
  return _type == PlistType::Dictionary ? &_entries : nullptr;
}

const PlistValue* PlistValue::find(std::string_view key) const {
  if (_type != PlistType::Dictionary) return nullptr;
  // lower_bound stops at the first key not less than `key`, so equality must still be tested:
  // looking for b among a and c lands on c.
  auto it = std::lower_bound(_entries.begin(), _entries.end(), key, entryLess);
  return (it != _entries.end() && it->key == key) ? it->value : nullptr;
}

Plist PlistValue::get(std::string_view key) const {
  const PlistValue* value = find(key);
  return value ? value->share() : nullptr;
}

// shared_from_this needs a holder already owned by a shared_ptr, and throws bad_weak_ptr
// otherwise.
Plist PlistValue::share() const { return Plist(_holder->shared_from_this(), this); }

size_t PlistValue::count() const {
  if (_type == PlistType::Array) return _items.size();
  if (_type == PlistType::Dictionary) return _entries.size();
  return 0;
}

// On a read node this does nothing, as `of` answers null there.
void PlistValue::set(std::string key, Plist value) {
  Built* built = Built::of(*this);
  if (!built || _type != PlistType::Dictionary) return;
  if (!value) {
    remove(key);
    return;
  }
  auto& owned = std::get<Built::Dict>(built->store).owned;
  // Finds the existing entry or the place where a new one keeps the order: b goes in before c.
  auto it = std::lower_bound(owned.begin(), owned.end(), std::string_view(key), ownedLess);
  if (it != owned.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    owned.emplace(it, std::move(key), std::move(value));
  }
  // Needed after a replacement as well, since the view still points at the old value.
  built->refreshDict();
}

// `key` may be a view of this dictionary's own key, because it isn't used after the erase.
bool PlistValue::remove(std::string_view key) {
  Built* built = Built::of(*this);
  if (!built || _type != PlistType::Dictionary) return false;
  auto& owned = std::get<Built::Dict>(built->store).owned;
  auto it = std::lower_bound(owned.begin(), owned.end(), key, ownedLess);
  if (it == owned.end() || it->first != key) return false;
  owned.erase(it);
  built->refreshDict();
  return true;
}

void PlistValue::append(Plist value) {
  Built* built = Built::of(*this);
  if (!built || _type != PlistType::Array) return;
  auto& a = std::get<Built::Array>(built->store);
  // The raw pointer is taken first, since the move below leaves `value` null. A null value is
  // appended as a null item.
  a.view.push_back(value.get());
  a.owned.push_back(std::move(value));
  built->refreshArray();
}

// The caller must hold a reference of its own: if an array contains itself, emptying `owned` drops
// a count on this very holder, which the next steps still use. Scalars match neither branch and
// stay as they are.
void PlistValue::clear() {
  Built* built = Built::of(*this);
  if (!built) return;
  if (auto* a = std::get_if<Built::Array>(&built->store)) {
    a->owned.clear();
    a->view.clear();
    built->refreshArray();
  } else if (auto* d = std::get_if<Built::Dict>(&built->store)) {
    d->owned.clear();
    built->refreshDict();
  }
}

bool PlistValue::operator==(const PlistValue& other) const {
  std::set<std::pair<const void*, const void*>> memo;
  return equalValues(*this, other, memo, 0);
}

std::string PlistValue::describe(size_t limit) const {
  Describer d{{}, limit};
  d.value(this, 0, true);
  // Being longer than `limit` makes out[limit] valid to read. If that byte continues a UTF-8
  // character, the cut moves back to the character's start: "café!" with limit 4 becomes "caf...".
  // The dots come on top of the limit.
  if (d.out.size() > limit) {
    while (limit > 0 && (static_cast<unsigned char>(d.out[limit]) & 0xC0) == 0x80) --limit;
    d.out.resize(limit);
    d.out += "...";
  }
  return d.out;
}

bool plistEqual(const PlistValue* a, const PlistValue* b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

bool plistEqual(const Plist& a, const Plist& b) { return plistEqual(a.get(), b.get()); }

std::string plistDescribe(const Plist& value, size_t limit) {
  return value ? value->describe(limit) : std::string("(null)");
}
