// A property-list value: a dictionary with string keys, an array, a string,
// an integer, a real, a boolean, a date or byte data.
//
// Values are reference-counted and shared, never copied: a `Plist` is a
// std::shared_ptr, containers hold `Plist`s, and two holders of one value see
// the same object. Scalars never change once made; arrays and dictionaries
// may be changed by whoever holds them, and every holder sees the change.
// Thread: a value is used by one thread at a time; handing it to another
// thread through a posted task orders the writes before the reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

enum class PlistType : uint8_t { Boolean, Integer, Real, Date, Data, String, Array, Dictionary };

class PlistValue;
using Plist = std::shared_ptr<PlistValue>;

class PlistValue {
  struct Tag {};  // keeps construction to the factories below

 public:
  using Bytes = std::vector<uint8_t>;
  using ArrayItems = std::vector<Plist>;
  using DictEntry = std::pair<std::string, Plist>;
  // A dictionary's entries, sorted by key (bytewise) with every key once.
  using DictItems = std::vector<DictEntry>;

  // An integer holds any value from -2^63 to 2^64-1. `bits` is the value's
  // two's-complement pattern; `isUnsigned` is set exactly when the value is
  // above 2^63-1, so that each value has one representation.
  struct Integer {
    uint64_t bits = 0;
    bool isUnsigned = false;
    bool operator==(const Integer&) const = default;
  };
  // Seconds since 2001-01-01 00:00:00 UTC, as the binary format stores it.
  struct Date {
    double seconds = 0;
  };
  // A real, kept apart from Date so that the variant can tell them apart.
  struct Real {
    double value = 0;
  };

  static Plist boolean(bool value);
  static Plist integer(int64_t value);
  static Plist unsignedInteger(uint64_t value);
  static Plist integer(Integer value);
  static Plist real(double value);
  static Plist date(double secondsSince2001);
  static Plist data(Bytes bytes);
  static Plist data(std::span<const uint8_t> bytes);
  static Plist string(std::string utf8);
  static Plist array(ArrayItems items = {});
  static Plist dictionary();
  // Later duplicates of a key replace earlier ones.
  static Plist dictionary(std::initializer_list<std::pair<std::string, Plist>> entries);
  // REQUIRES: `entries` sorted by key, each key once (the reader's path).
  static Plist dictionaryFromSorted(DictItems entries);
  // A node holding `content` (one of the alternatives below, as the other
  // factories would make it: a dictionary sorted, an Integer with
  // `isUnsigned` exactly when above 2^63-1), its memory taken from `alloc`
  // through std::allocate_shared: for a reader that carves the nodes of one
  // value out of larger blocks.
  template <class Alloc, class Content>
  static Plist allocated(const Alloc& alloc, Content content) {
    return std::allocate_shared<PlistValue>(alloc, Tag{}, std::move(content));
  }

  PlistType type() const { return static_cast<PlistType>(_v.index()); }
  bool is(PlistType t) const { return type() == t; }

  // Typed reads. Each answers null / nullopt when the value is of another type.
  std::optional<bool> boolValue() const;
  std::optional<Integer> integerValue() const;
  std::optional<int64_t> int64Value() const;    // nullopt also above 2^63-1
  std::optional<uint64_t> uint64Value() const;  // nullopt also below 0
  std::optional<double> realValue() const;
  std::optional<double> dateValue() const;
  const Bytes* dataValue() const;
  const std::string* stringValue() const;
  const ArrayItems* arrayItems() const;
  ArrayItems* arrayItems();
  const DictItems* dictItems() const;

  // Dictionary operations; each is a no-op (or null) on other types.
  Plist get(std::string_view key) const;
  void set(std::string key, Plist value);  // a null value removes the key
  bool remove(std::string_view key);
  // Array operation; a no-op on other types.
  void append(Plist value);
  // Entries of a dictionary or an array, 0 for scalars.
  size_t count() const;

  // Deep equality: same types and values, dictionaries by key. Reals and
  // dates compare by value, NaN equal to NaN. Shared sub-values are compared
  // once, so a value that multiplies when followed compares quickly.
  bool operator==(const PlistValue& other) const;

  // The readable text form, at most about `limit` bytes: longer forms end in
  // "...". Strings inside containers are quoted; a top-level string is its
  // own characters. Byte data is hex in <>, long data shortened.
  std::string describe(size_t limit = 16 * 1024) const;

  PlistValue(Tag, bool v) : _v(v) {}
  PlistValue(Tag, Integer v) : _v(v) {}
  PlistValue(Tag, Real v) : _v(v) {}
  PlistValue(Tag, Date v) : _v(v) {}
  PlistValue(Tag, Bytes v) : _v(std::move(v)) {}
  PlistValue(Tag, std::string v) : _v(std::move(v)) {}
  PlistValue(Tag, ArrayItems v) : _v(std::move(v)) {}
  PlistValue(Tag, DictItems v) : _v(std::move(v)) {}

 private:
  // Alternatives in the order of PlistType.
  std::variant<bool, Integer, Real, Date, Bytes, std::string, ArrayItems, DictItems> _v;
};

// Equality of two possibly-null values: two nulls are equal.
bool plistEqual(const Plist& a, const Plist& b);
// The text form of a possibly-null value; null is "(null)".
std::string plistDescribe(const Plist& value, size_t limit = 16 * 1024);
