// The message shapes that the benchmarks carry, one definition for all of
// them so that their figures speak of the same messages, and a small writer
// of binary property lists of the benchmarks' own that turns them into
// bytes. The shapes do not go through our codec: every benchmark (ours,
// the general-purpose C library's, Python's plistlib, tqh end to end) reads
// the same bytes, and a change of our value type leaves the shapes alone.
//
// Shapes, with their frame sizes: "tiny" (a Ping, 77 B), "small" (126 B),
// "typical" (527 B, a dozen parameters of every type), "batch1000" (1,000
// records of five fields, all ASCII, 57 KB), "records1000" (1,000 records
// as a sync carries them: names, notes and places in international text,
// about half of its characters outside ASCII, with dates, integers,
// booleans and data; about 232 KB), "blob4KiB", "blob64KiB", "blob1MiB",
// "blob16MiB" (one data value of that size) and "blob64MiB" (one data
// value as large as a frame's body may be, 64 MiB in all).
//
// Plain values and functions; any thread.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

// A property-list value as the benchmarks build it.
struct BenchValue {
  enum class Kind { Boolean, Integer, Integer64, Real, Date, Data, String, Array, Dictionary };
  Kind kind = Kind::Boolean;
  int64_t number = 0;  // Boolean (0/1), Integer, Integer64
  double real = 0;     // Real, Date
  std::string text;    // Data bytes, String (UTF-8; written as UTF-16 where it is not all ASCII)
  std::vector<BenchValue> items;  // Array items, Dictionary values
  std::vector<std::string> keys;  // Dictionary keys, beside `items`

  static BenchValue boolean(bool v) { return scalar(Kind::Boolean, v ? 1 : 0, 0); }
  static BenchValue integer(int64_t v) { return scalar(Kind::Integer, v, 0); }
  // Always written in 8 bytes, so that a frame can be patched in place.
  static BenchValue integer64(int64_t v) { return scalar(Kind::Integer64, v, 0); }
  static BenchValue real64(double v) { return scalar(Kind::Real, 0, v); }
  static BenchValue date(double secondsSince2001) {
    return scalar(Kind::Date, 0, secondsSince2001);
  }
  static BenchValue data(std::string bytes) { return blob(Kind::Data, std::move(bytes)); }
  static BenchValue string(std::string ascii) { return blob(Kind::String, std::move(ascii)); }
  static BenchValue array(std::vector<BenchValue> items) {
    BenchValue v;
    v.kind = Kind::Array;
    v.items = std::move(items);
    return v;
  }
  static BenchValue dictionary(std::vector<std::pair<std::string, BenchValue>> entries) {
    BenchValue v;
    v.kind = Kind::Dictionary;
    for (auto& [key, value] : entries) {
      v.keys.push_back(key);
      v.items.push_back(std::move(value));
    }
    return v;
  }

 private:
  static BenchValue scalar(Kind kind, int64_t number, double real) {
    BenchValue v;
    v.kind = kind;
    v.number = number;
    v.real = real;
    return v;
  }
  static BenchValue blob(Kind kind, std::string bytes) {
    BenchValue v;
    v.kind = kind;
    v.text = std::move(bytes);
    return v;
  }
};

// Writes `top` as a binary property list (bplist00). Equal strings and keys
// are written once; the first Integer64 met in depth-first order (the
// message's "Session") has its 8 bytes at *integer64At when given.
class BenchPlistWriter {
 public:
  static std::vector<uint8_t> write(const BenchValue& top, size_t* integer64At = nullptr) {
    BenchPlistWriter w;
    w._integer64At = integer64At;
    w._collect(top);
    const uint64_t count = w._objects.size();
    w._refSize = count < 256 ? 1 : count < 65536 ? 2 : 4;
    w._out.assign({'b', 'p', 'l', 'i', 's', 't', '0', '0'});
    std::vector<uint64_t> offsets;
    for (const Object& o : w._objects) {
      offsets.push_back(w._out.size());
      w._writeObject(o);
    }
    const uint64_t tableAt = w._out.size();
    const int offsetSize = tableAt < 256 ? 1 : tableAt < 65536 ? 2 : tableAt < (1ull << 32) ? 4 : 8;
    for (uint64_t o : offsets) w._bigEndian(o, offsetSize);
    for (int i = 0; i < 6; ++i) w._out.push_back(0);
    w._out.push_back(static_cast<uint8_t>(offsetSize));
    w._out.push_back(static_cast<uint8_t>(w._refSize));
    w._bigEndian(count, 8);
    w._bigEndian(0, 8);  // the top object is object 0
    w._bigEndian(tableAt, 8);
    return std::move(w._out);
  }

 private:
  struct Object {
    const BenchValue* value = nullptr;  // null: a string (key or value) in `text`
    const std::string* text = nullptr;
    std::vector<uint64_t> refs;  // arrays: items; dictionaries: keys, then values
  };

  uint64_t _string(const std::string& s) {
    auto [it, fresh] = _strings.emplace(s, _objects.size());
    if (fresh) _objects.push_back({nullptr, &it->first, {}});
    return it->second;
  }

  uint64_t _collect(const BenchValue& v) {
    if (v.kind == BenchValue::Kind::String) return _string(v.text);
    const uint64_t index = _objects.size();
    _objects.push_back({&v, nullptr, {}});
    std::vector<uint64_t> refs;
    if (v.kind == BenchValue::Kind::Dictionary)
      for (const std::string& key : v.keys) refs.push_back(_string(key));
    for (const BenchValue& item : v.items) refs.push_back(_collect(item));
    _objects[index].refs = std::move(refs);
    return index;
  }

  void _bigEndian(uint64_t v, int size) {
    for (int i = size - 1; i >= 0; --i) _out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void _marker(uint8_t high, uint64_t count) {
    if (count < 15) {
      _out.push_back(static_cast<uint8_t>(high | count));
      return;
    }
    _out.push_back(static_cast<uint8_t>(high | 0x0F));
    _integer(static_cast<int64_t>(count), false);
  }
  void _integer(int64_t v, bool wide) {
    const auto u = static_cast<uint64_t>(v);
    const int log2 = wide || v < 0 ? 3 : u < 256 ? 0 : u < 65536 ? 1 : u < (1ull << 32) ? 2 : 3;
    _out.push_back(static_cast<uint8_t>(0x10 | log2));
    _bigEndian(u, 1 << log2);
  }
  // A string as a reader expects it: ASCII in one byte a character, any
  // other text as big-endian UTF-16 (surrogate pairs above U+FFFF).
  void _writeString(const std::string& text) {
    if (std::all_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      _marker(0x50, text.size());
      _out.insert(_out.end(), text.begin(), text.end());
      return;
    }
    std::vector<uint16_t> units;
    for (size_t i = 0; i < text.size();) {
      const auto c = static_cast<unsigned char>(text[i]);
      const size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      uint32_t point = length == 1 ? c : length == 2 ? c & 0x1F : length == 3 ? c & 0x0F : c & 0x07;
      for (size_t k = 1; k < length && i + k < text.size(); ++k)
        point = point << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      i += length;
      if (point >= 0x10000) {
        point -= 0x10000;
        units.push_back(static_cast<uint16_t>(0xD800 | point >> 10));
        units.push_back(static_cast<uint16_t>(0xDC00 | (point & 0x3FF)));
      } else {
        units.push_back(static_cast<uint16_t>(point));
      }
    }
    _marker(0x60, units.size());
    for (uint16_t u : units) _bigEndian(u, 2);
  }
  void _writeObject(const Object& o) {
    using K = BenchValue::Kind;
    if (!o.value) {
      _writeString(*o.text);
      return;
    }
    const BenchValue& v = *o.value;
    switch (v.kind) {
      case K::Boolean: _out.push_back(v.number ? 0x09 : 0x08); break;
      case K::Integer: _integer(v.number, false); break;
      case K::Integer64:
        if (_integer64At && !_integer64Seen) *_integer64At = _out.size() + 1;
        _integer64Seen = true;
        _integer(v.number, true);
        break;
      case K::Real:
      case K::Date:
        _out.push_back(v.kind == K::Real ? 0x23 : 0x33);
        _bigEndian(std::bit_cast<uint64_t>(v.real), 8);
        break;
      case K::Data:
        _marker(0x40, v.text.size());
        _out.insert(_out.end(), v.text.begin(), v.text.end());
        break;
      case K::String: break;  // written as a string object of its own
      case K::Array:
      case K::Dictionary:
        _marker(v.kind == K::Array ? 0xA0 : 0xD0, v.items.size());
        for (uint64_t r : o.refs) _bigEndian(r, _refSize);
        break;
    }
  }

  std::vector<Object> _objects;
  std::map<std::string, uint64_t> _strings;
  std::vector<uint8_t> _out;
  int _refSize = 1;
  size_t* _integer64At = nullptr;
  bool _integer64Seen = false;
};

// The parameters of a typical sync message: twelve, of every type.
inline BenchValue benchTypicalParams() {
  using V = BenchValue;
  std::string digest(64, '\0');
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<char>(i);
  return V::dictionary({
      {"Library", V::string("5F2A9C1E-7D44-4B1A-9E0C-3A6B8D2F1C77")},
      {"Entity", V::string("contacts")},
      {"Anchor", V::string("a9f3")},
      {"Count", V::integer(17)},
      {"Total", V::integer(123456789)},
      {"Offset", V::integer(-3)},
      {"Progress", V::real64(0.75)},
      {"Complete", V::boolean(false)},
      {"Modified", V::date(730989296.0)},
      {"Digest", V::data(std::move(digest))},
      {"Fields", V::array({V::string("name"), V::string("phone"), V::string("email")})},
      {"Options", V::dictionary({{"Batch", V::integer(100)}, {"Reset", V::boolean(true)}})},
  });
}

// A batch of 1,000 records of five fields each.
inline BenchValue benchBatchParams() {
  using V = BenchValue;
  static const char* const kKinds[] = {"alpha", "beta", "gamma"};
  std::vector<V> records;
  records.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    records.push_back(V::dictionary({
        {"ID", V::integer(i)},
        {"Name", V::string("record " + std::to_string(i))},
        {"Score", V::real64(i / 7.0)},
        {"Active", V::boolean(i % 2 == 0)},
        {"Kind", V::string(kKinds[i % 3])},
    }));
  }
  return V::dictionary({{"Records", V::array(std::move(records))}});
}

// Words of the records' text: plain ASCII beside accented Latin, Greek,
// Cyrillic, CJK, Hangul, Arabic and emoji (outside the Basic Multilingual
// Plane, so surrogate pairs in UTF-16). About half of the characters of a
// record's text lie outside ASCII.
inline const std::vector<std::string>& benchAsciiWords() {
  static const std::vector<std::string> words{"meeting", "call",   "lunch", "project", "review",
                                              "Anna",    "John",   "Maria", "Paris",   "London",
                                              "office",  "home",   "notes", "budget",  "draft",
                                              "team",    "weekly", "phone", "street",  "garden"};
  return words;
}
inline const std::vector<std::string>& benchInternationalWords() {
  static const std::vector<std::string> words{
      "café",    "Müller",   "Ångström", "façade",     "señora",
      "Łódź",    "Škoda",    "crème",                              // accented Latin
      "Αθήνα",   "καλημέρα", "Ελένη",    "συνάντηση",              // Greek
      "Москва",  "встреча",  "Дмитрий",  "привет",                 // Cyrillic
      "東京",    "会議",     "山田太郎", "北京市",     "日本語",   // CJK
      "서울",    "회의",     "김민준",   "안녕하세요",             // Hangul
      "القاهرة", "اجتماع",   "محمد",     "مرحبا",                  // Arabic
      "🎉",       "📞",        "😀",        "🏠",          "✈️"};  // emoji
  return words;
}

// A deterministic pseudo-random sequence for the generators.
struct BenchRandom {
  uint32_t state;
  uint32_t next(uint32_t bound) {
    state = state * 1103515245 + 12345;
    return (state >> 8) % bound;
  }
};

// `count` words, nine in ten international: those are shorter, so that about
// half of the characters of a record (spaces, numbers and ASCII kinds
// included) lie outside ASCII.
inline std::string benchText(BenchRandom& random, int count) {
  const auto& plain = benchAsciiWords();
  const auto& wide = benchInternationalWords();
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (i) text += ' ';
    const bool international = random.next(100) < 90;
    const auto& pool = international ? wide : plain;
    text += pool[random.next(static_cast<uint32_t>(pool.size()))];
  }
  return text;
}

// 1,000 records as a sync carries them: identifiers, international names,
// notes and places, dates, counts, flags and a short digest.
inline BenchValue benchRecordsParams() {
  using V = BenchValue;
  static const char* const kKinds[] = {"contact", "event", "note", "bookmark"};
  BenchRandom random{2027};
  std::vector<V> records;
  records.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    std::string digest(16, '\0');
    for (auto& b : digest) b = static_cast<char>(random.next(256));
    const double created = 700000000.0 + i * 3607.25;
    records.push_back(V::dictionary({
        {"RecordID", V::integer(100000 + i)},
        {"Kind", V::string(kKinds[i % 4])},
        {"Name", V::string(benchText(random, 2) + " " + std::to_string(i))},
        {"Note", V::string(benchText(random, 4 + static_cast<int>(random.next(4))))},
        {"Place", V::string(benchText(random, 1 + static_cast<int>(random.next(2))))},
        {"Created", V::date(created)},
        {"Modified", V::date(created + random.next(86400))},
        {"Revision", V::integer(random.next(5000))},
        {"Starred", V::boolean(random.next(2) == 0)},
        {"Digest", V::data(std::move(digest))},
    }));
  }
  return V::dictionary(
      {{"Entity", V::string("records")}, {"Records", V::array(std::move(records))}});
}

// The share of the characters of `top`'s strings (keys left out) that lie
// outside ASCII, for the benchmarks to print beside the shape.
inline double benchNonAsciiShare(const BenchValue& top) {
  uint64_t all = 0, wide = 0;
  const auto walk = [&](const auto& self, const BenchValue& v) -> void {
    if (v.kind == BenchValue::Kind::String)
      for (char c : v.text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u & 0xC0) == 0x80) continue;  // a continuation byte: the same character
        ++all;
        if (u >= 0x80) ++wide;
      }
    for (const BenchValue& item : v.items) self(self, item);
  };
  walk(walk, top);
  return all ? static_cast<double>(wide) / static_cast<double>(all) : 0;
}

// `size` bytes of a fixed pseudo-random sequence (no run a compressor or a
// sharing writer could shorten).
inline std::string benchNoise(size_t size) {
  std::string bytes(size, '\0');
  uint32_t x = 12345;
  for (auto& b : bytes) {
    x = x * 1103515245 + 12345;
    b = static_cast<char>(x >> 24);
  }
  return bytes;
}

// A message in its dictionary form: "Command", "Session" (8 bytes, so that
// frames can be numbered in place), "Params" and, unless `sig` is
// false, a 32-byte "Sig".
inline BenchValue benchMessage(const char* command, int64_t session, BenchValue params,
                               bool sig = true) {
  using V = BenchValue;
  BenchValue message = V::dictionary({{"Command", V::string(command)},
                                      {"Session", V::integer64(session)},
                                      {"Params", std::move(params)}});
  if (sig) {
    message.keys.push_back("Sig");
    message.items.push_back(V::data(benchNoise(32)));
  }
  return message;
}

// The shapes by name; an unknown name gives an empty value list.
inline BenchValue benchShape(const std::string& name) {
  using V = BenchValue;
  if (name == "tiny")
    return V::dictionary({{"Command", V::string("Ping")}, {"Session", V::integer(1)}});
  if (name == "small")
    return benchMessage("Status", 1,
                        V::dictionary({{"State", V::string("ready")}, {"Count", V::integer(3)}}),
                        false);
  if (name == "typical") return benchMessage("SyncRecords", 42, benchTypicalParams());
  if (name == "batch1000") return benchMessage("Records", 3, benchBatchParams());
  if (name == "records1000") return benchMessage("SyncRecords", 3, benchRecordsParams());
  const auto blob = [](size_t size) {
    return benchMessage("PutBlob", 7, V::dictionary({{"Blob", V::data(benchNoise(size))}}));
  };
  if (name == "blob4KiB") return blob(4 * 1024);
  if (name == "blob64KiB") return blob(64 * 1024);
  if (name == "blob1MiB") return blob(1 << 20);
  if (name == "blob16MiB") return blob(16u << 20);
  // The largest frame a link carries: a body of 64 MiB less what the
  // message around the data takes (its keys, the Sig, the trailer).
  if (name == "blob64MiB") return blob((64u << 20) - 256);
  return V::array({});
}

// One frame of a shape: the 4-byte little-endian length, then the body.
struct BenchFrame {
  std::vector<uint8_t> bytes;
  size_t sessionAt = 0;  // where the 8 bytes of "Session" lie in `bytes` (0: none)
};

// Writes the 8 bytes of a "Session" written by benchMessage at `at`.
inline void benchPutSession(uint8_t* at, int64_t session) {
  for (int i = 0; i < 8; ++i)
    at[i] = static_cast<uint8_t>(static_cast<uint64_t>(session) >> (56 - 8 * i));
}

inline BenchFrame benchFrame(const BenchValue& message) {
  size_t at = 0;
  const std::vector<uint8_t> body = BenchPlistWriter::write(message, &at);
  BenchFrame frame;
  frame.bytes.assign(4 + body.size(), 0);
  const auto length = static_cast<uint32_t>(body.size());
  for (size_t i = 0; i < 4; ++i) frame.bytes[i] = static_cast<uint8_t>(length >> (8 * i));
  std::copy(body.begin(), body.end(), frame.bytes.begin() + 4);
  frame.sessionAt = at ? at + 4 : 0;
  return frame;
}
