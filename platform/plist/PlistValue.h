// A property-list value: a dictionary with string keys, an array, a string,
// an integer, a real, a boolean, a date or byte data.
//
// A value is a node held by a holder, and a `Plist` is a std::shared_ptr to
// the node that shares its holder's count: whoever holds a `Plist` keeps the
// node and everything below it alive. Two kinds of holder exist:
//  - a read document (readBinaryPlist): every node of one read laid out in
//    one block, its strings and data copied into that block once, its
//    containers spans of that block; any `Plist` into it keeps the whole
//    block alive;
//  - a built value (the factories below): one node and what it owns.
// `Plist` points to a const node: a value never changes once read, and no
// holder can change one through it. Containers made by the factories come
// as `MutablePlist` and may be filled (set, append, remove) until they are
// handed on; after that they are to be treated as read-only like any other.
// Thread: any number of threads may read one value at once and hand it on;
// a container being filled belongs to the thread filling it.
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
#include <vector>

enum class PlistType : uint8_t { Boolean, Integer, Real, Date, Data, String, Array, Dictionary };

class PlistValue;
using Plist = std::shared_ptr<const PlistValue>;
using MutablePlist = std::shared_ptr<PlistValue>;

// One entry of a dictionary: its key and its value, both borrowed from the
// dictionary's holder (alive while the dictionary is).
struct PlistEntry {
  std::string_view key;
  const PlistValue* value;
};

// What keeps nodes alive; see the kinds above. Only the library makes them.
class PlistHolder : public std::enable_shared_from_this<PlistHolder> {
 protected:
  PlistHolder() = default;
  ~PlistHolder() = default;
};

class PlistValue {
 public:
  using Bytes = std::vector<uint8_t>;
  // What array() and dictionaryFromSorted() take.
  using ArrayItems = std::vector<Plist>;
  using DictItems = std::vector<std::pair<std::string, Plist>>;
  // What arrayItems() and dictItems() show: borrowed from the value's
  // holder, valid while the value is held (and, for a container being
  // filled, until it is changed). Entries are sorted by key (bytewise),
  // each key once.
  using ItemView = std::span<const PlistValue* const>;
  using EntryView = std::span<const PlistEntry>;

  // An integer holds any value from -2^63 to 2^64-1. `bits` is the value's
  // two's-complement pattern; `isUnsigned` is set exactly when the value is
  // above 2^63-1, so that each value has one representation.
  struct Integer {
    uint64_t bits = 0;
    bool isUnsigned = false;
    bool operator==(const Integer&) const = default;
  };

  static Plist boolean(bool value);
  static Plist integer(int64_t value);
  static Plist unsignedInteger(uint64_t value);
  static Plist integer(Integer value);
  // A real written in 8 bytes; real32 one written in 4 (as a real read in 4
  // bytes is written again).
  static Plist real(double value);
  static Plist real32(float value);
  static Plist date(double secondsSince2001);
  static Plist data(Bytes bytes);
  static Plist data(std::span<const uint8_t> bytes);
  static Plist string(std::string utf8);
  static MutablePlist array(ArrayItems items = {});
  static MutablePlist dictionary();
  // Later duplicates of a key replace earlier ones.
  static MutablePlist dictionary(std::initializer_list<std::pair<std::string, Plist>> entries);
  // REQUIRES: `entries` sorted by key, each key once.
  static MutablePlist dictionaryFromSorted(DictItems entries);
  // A dictionary to be filled that starts with the entries of `dictionary`
  // (their values shared, not copied); null when it is no dictionary.
  static MutablePlist dictionaryCopy(const PlistValue& dictionary);

  PlistValue(const PlistValue&) = delete;
  PlistValue& operator=(const PlistValue&) = delete;
  ~PlistValue() = default;

  PlistType type() const { return _type; }
  bool is(PlistType t) const { return _type == t; }

  // Typed reads. Each answers nullopt (or null) when the value is of another
  // type. Strings are UTF-8; the views of characters, bytes, items and
  // entries are the node's own, borrowed like what they show.
  std::optional<bool> boolValue() const;
  std::optional<Integer> integerValue() const;
  std::optional<int64_t> int64Value() const;    // nullopt also above 2^63-1
  std::optional<uint64_t> uint64Value() const;  // nullopt also below 0
  std::optional<double> realValue() const;
  // The bytes a real takes in the binary form: 4 or 8; 0 for other types.
  size_t realWidth() const;
  std::optional<double> dateValue() const;
  const std::span<const uint8_t>* dataValue() const;
  const std::string_view* stringValue() const;
  const ItemView* arrayItems() const;
  const EntryView* dictItems() const;

  // The value under `key` of a dictionary: `find` borrows it, `get` shares
  // it. Null when absent or for other types.
  const PlistValue* find(std::string_view key) const;
  Plist get(std::string_view key) const;
  // A `Plist` for this node, sharing its holder: for a node reached
  // through a view or `find`.
  Plist share() const;
  // Entries of a dictionary or an array, 0 for scalars.
  size_t count() const;

  // Filling a container made by the factories; each is a no-op (or false)
  // on other types. REQUIRES: no other thread reads the container.
  void set(std::string key, Plist value);  // a null value removes the key
  bool remove(std::string_view key);
  void append(Plist value);
  // Empties an array or a dictionary (and so breaks a cycle that filling
  // a container with itself made).
  void clear();

  // Deep equality: same types and values, dictionaries by key. Reals and
  // dates compare by value (a 4-byte real equal to the 8-byte one of its
  // value), NaN equal to NaN. Shared sub-values are compared once, so a
  // value that multiplies when followed compares quickly.
  bool operator==(const PlistValue& other) const;

  // The readable text form, at most about `limit` bytes: longer forms end in
  // "...". Strings inside containers are quoted; a top-level string is its
  // own characters. Byte data is hex in <>, long data shortened.
  std::string describe(size_t limit = 16 * 1024) const;

 private:
  friend struct PlistNodeAccess;  // the reader and the writer
  friend class PlistBuiltValue;   // the holder of a built value

  // Flags: an integer above 2^63-1; a real of 4 bytes; a node of a read
  // document that several references of its input share; a built node.
  static constexpr uint8_t kUnsigned = 1;
  static constexpr uint8_t kSingle = 2;
  static constexpr uint8_t kShared = 4;
  static constexpr uint8_t kBuilt = 8;
  // A string whose UTF-16 length is known (a read one): `_units` holds it,
  // and its text is well-formed UTF-8.
  static constexpr uint8_t kMeasured = 16;

  PlistValue(PlistType type, uint8_t flags, PlistHolder* holder)
      : _type(type), _flags(flags), _holder(holder), _bits(0) {}

  PlistType _type;
  uint8_t _flags;
  uint32_t _units;  // set with kMeasured, read only then (in room the layout has anyway)
  PlistHolder* _holder;
  // Scalars keep their value; strings, data and containers view their
  // holder's memory.
  union {
    bool _bool;
    uint64_t _bits;
    double _real;
    std::string_view _text;
    std::span<const uint8_t> _bytes;
    ItemView _items;
    EntryView _entries;
  };
};

// Equality of two possibly-null values: two nulls are equal.
bool plistEqual(const Plist& a, const Plist& b);
bool plistEqual(const PlistValue* a, const PlistValue* b);
// The text form of a possibly-null value; null is "(null)".
std::string plistDescribe(const Plist& value, size_t limit = 16 * 1024);
