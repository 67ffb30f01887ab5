// Reader and writer together: round trips of every type, the exact bytes the
// writer chooses, sharing both ways, every offset and reference size, and the
// writer's refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "plist/PlistTestSupport.h"

using namespace plisttest;

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr uint64_t kUMax = std::numeric_limits<uint64_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Trailer {
  size_t offsetSize, refSize;
  uint64_t count, top, tableOffset;
};

Trailer trailerOf(const Bytes& b) {
  const uint8_t* t = b.data() + b.size() - 32;
  auto be = [](const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
  };
  return {t[6], t[7], be(t + 8), be(t + 16), be(t + 24)};
}

// The bytes of a lone top-level scalar: between the header and the table.
Bytes objectBytes(const Bytes& b) {
  Trailer t = trailerOf(b);
  return Bytes(b.begin() + 8, b.begin() + static_cast<long>(t.tableOffset));
}

Plist nested(int depth) {
  Plist v = I(0);
  for (int i = 0; i < depth; ++i) v = A({v});
  return v;
}

void expectRoundTrip(const Plist& v) {
  SCOPED_TRACE(plistDescribe(v, 300));
  Bytes bytes = encode(v);
  ASSERT_FALSE(bytes.empty());
  Plist back = decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE(plistEqual(back, v));
  EXPECT_EQ(canon(back), canon(v));  // bit-exact reals, shared containers alike
  EXPECT_EQ(encode(back), bytes);    // and the same bytes again
}

TEST(BinaryPlistTest, EveryTypeRoundTrips) {
  std::string longUtf16;
  for (int i = 0; i < 40; ++i) longUtf16 += "\xE2\x82\xAC";  // €
  Bytes allBytes(256);
  for (int i = 0; i < 256; ++i) allBytes[i] = static_cast<uint8_t>(i);
  const Plist values[] = {
      B(true),
      B(false),
      I(0),
      I(1),
      I(255),
      I(256),
      I(65535),
      I(65536),
      I(4294967295),
      I(4294967296),
      I(kMax),
      I(-1),
      I(kMin),
      U(uint64_t{kMax} + 1),
      U(kUMax),
      R(0),
      R(-0.0),
      R(1.5),
      R(-1e300),
      R(5e-324),
      R(kInf),
      R(-kInf),
      R(std::numeric_limits<double>::quiet_NaN()),
      T(0),
      T(-978307200),
      T(123456789.125),
      T(1e12),
      X({}),
      X(allBytes),
      X(Bytes(100000, 0x5A)),
      S(""),
      S("ascii"),
      S(std::string(300, 'a')),
      S(std::string("nul\0inside", 10)),
      S("h\xC3\xA9llo"),
      S("\xE6\x97\xA5\xE6\x9C\xAC"),
      S("\xF0\x9F\x98\x80 emoji"),
      S(longUtf16),
      A({}),
      PlistValue::dictionary(),
      A({I(1), S("two"), A({R(3)}), D({{"four", X({4})}})}),
      D({{"Session", I(0)},
         {"Command", S("Hello")},
         {"Params", D({{"\xF0\x9F\x98\x80", B(true)}, {"", T(5)}, {"list", A({I(1), I(2)})}})}}),
  };
  for (const Plist& v : values) expectRoundTrip(v);
}

TEST(BinaryPlistTest, ScalarsTakeTheirSmallestForm) {
  struct Case {
    Plist value;
    Bytes bytes;
  };
  const Case cases[] = {
      {B(false), {0x08}},
      {B(true), {0x09}},
      {I(0), {0x10, 0x00}},
      {I(255), {0x10, 0xFF}},
      {I(256), {0x11, 0x01, 0x00}},
      {I(65535), {0x11, 0xFF, 0xFF}},
      {I(65536), {0x12, 0x00, 0x01, 0x00, 0x00}},
      {I(4294967295), {0x12, 0xFF, 0xFF, 0xFF, 0xFF}},
      {I(4294967296), {0x13, 0, 0, 0, 0x01, 0, 0, 0, 0}},
      {I(-1), {0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {I(kMin), {0x13, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {U(uint64_t{kMax} + 1), {0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {R(1.0), {0x23, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
      {PlistValue::real32(-2.5f), {0x22, 0xC0, 0x20, 0, 0}},
      {T(-1.0), {0x33, 0xBF, 0xF0, 0, 0, 0, 0, 0, 0}},
      {X({1, 2}), {0x42, 1, 2}},
      {S("abc"), {0x53, 'a', 'b', 'c'}},
      {S("\xC3\xA9\xF0\x9F\x98\x80"), {0x63, 0x00, 0xE9, 0xD8, 0x3D, 0xDE, 0x00}},
      {S(std::string(15, 'q')),
       [] {
         Bytes b = {0x5F, 0x10, 0x0F};
         b.insert(b.end(), 15, 'q');
         return b;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(plistDescribe(c.value));
    Bytes bytes = encode(c.value);
    EXPECT_EQ(objectBytes(bytes), c.bytes);
    EXPECT_EQ(bytes.size(), 8 + c.bytes.size() + 1 + 32);  // header, object, offset, trailer
    Trailer t = trailerOf(bytes);
    EXPECT_EQ(t.count, 1u);
    EXPECT_EQ(t.top, 0u);
    EXPECT_EQ(t.offsetSize, 1u);
    EXPECT_EQ(t.refSize, 1u);
  }
}

// A real keeps the width it came in: a message of 4-byte reals written again
// is no larger than it was, and the reals read back to the same values.
TEST(BinaryPlistTest, RealsReadInFourBytesAreWrittenInFour) {
  RawPlist raw;
  raw.add(raw.dict({{1, 2}, {3, 4}}));
  raw.add(RawPlist::ascii("narrow"));
  raw.add(raw.array({5, 6, 7}));
  raw.add(RawPlist::ascii("wide"));
  raw.add({0x23, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0});  // 1.5 in 8 bytes
  raw.add({0x22, 0x3F, 0xC0, 0, 0});              // 1.5 in 4 bytes
  raw.add({0x22, 0xFF, 0x80, 0, 0});              // -inf
  raw.add({0x22, 0x80, 0, 0, 0});                 // -0
  const Bytes input = raw.bytes();
  Plist v = decode(input);
  ASSERT_TRUE(v);
  const auto& reals = *v->get("narrow")->arrayItems();
  EXPECT_EQ(reals[0]->realWidth(), 4u);
  EXPECT_EQ(*reals[0]->realValue(), 1.5);
  EXPECT_EQ(v->get("wide")->realWidth(), 8u);
  EXPECT_TRUE(plistEqual(reals[0]->share(), v->get("wide")));  // a width is no part of the value

  const Bytes again = encode(v);
  EXPECT_EQ(again.size(), input.size());
  Plist back = decode(again);
  EXPECT_EQ(canon(back), canon(v));
  const auto& backReals = *back->get("narrow")->arrayItems();
  for (size_t i = 0; i < backReals.size(); ++i) EXPECT_EQ(backReals[i]->realWidth(), 4u) << i;
  EXPECT_TRUE(std::signbit(*backReals[2]->realValue()));
}

// Records of one kind reference the same key objects in the same order,
// which need not be sorted; the reader sorts each record's keys in the
// order it found for the one before. Every record, whichever order its
// keys came in and whatever came before it, reads as its own keys with its
// own values, sorted; a record with a key twice is refused after records
// of the same keys passed.
TEST(BinaryPlistTest, RecordsOfTheSameKeysInAnyOrderReadAsTheirOwnEntries) {
  const std::vector<std::string> names = {"zeta", "alpha", "mid", "beta", "gamma"};
  const std::vector<std::vector<size_t>> orders = {
      {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}, {1, 0, 3, 2, 4}, {0, 1, 2, 3, 4},
      {0, 1, 2, 3},    {0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}, {4, 3, 2, 1, 0}, {0, 1, 2, 3, 4}};
  const auto build = [&](bool twice) {
    RawPlist raw;
    raw.add({});  // the array of records, filled below
    for (const std::string& name : names) raw.add(RawPlist::ascii(name));
    std::vector<uint64_t> records;
    for (size_t r = 0; r < orders.size(); ++r) {
      Bytes dict = RawPlist::marker(0xD0, orders[r].size());
      std::vector<uint64_t> values;
      for (size_t k : orders[r])
        values.push_back(raw.add(RawPlist::int8(static_cast<uint8_t>(10 * r + k))));
      for (size_t i = 0; i < orders[r].size(); ++i) {
        // The last record names its first key again in its last place.
        const size_t k = twice && r + 1 == orders.size() && i + 1 == orders[r].size()
                             ? orders[r][0]
                             : orders[r][i];
        putBigEndian(dict, 1 + k, raw.refSize);
      }
      for (uint64_t v : values) putBigEndian(dict, v, raw.refSize);
      records.push_back(raw.add(dict));
    }
    Bytes top = RawPlist::marker(0xA0, records.size());
    for (uint64_t r : records) putBigEndian(top, r, raw.refSize);
    raw.objects[0] = top;
    return raw.bytes();
  };

  const Plist v = decode(build(false));
  ASSERT_TRUE(v);
  const auto& items = *v->arrayItems();
  ASSERT_EQ(items.size(), orders.size());
  for (size_t r = 0; r < orders.size(); ++r) {
    SCOPED_TRACE("record " + std::to_string(r));
    const PlistValue& record = *items[r];
    ASSERT_EQ(record.count(), orders[r].size());
    std::vector<std::string> keys;
    for (const auto& [key, value] : *record.dictItems()) keys.emplace_back(key);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    for (size_t k : orders[r]) {
      const PlistValue* value = record.find(names[k]);
      ASSERT_NE(value, nullptr) << names[k];
      EXPECT_EQ(*value->int64Value(), static_cast<int64_t>(10 * r + k)) << names[k];
    }
  }

  PlistReadError why;
  EXPECT_EQ(readBinaryPlist(build(true), &why), nullptr);
  EXPECT_EQ(why.kind, PlistReadError::Kind::DuplicateKey);
}

TEST(BinaryPlistTest, OffsetAndReferenceSizesAreTheSmallestThatFit) {
  struct Case {
    size_t ints;
    size_t dataBytes;
    size_t refSize, offsetSize;
  };
  const Case cases[] = {
      {10, 0, 1, 1},  {255, 0, 1, 2},  // 256 objects: refs 0..255 still fit one byte
      {256, 0, 2, 2}, {70000, 0, 4, 4}, {1, 300, 1, 2}, {1, 70000, 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ints) + " ints, " + std::to_string(c.dataBytes) + " data bytes");
    // Data first, so that the objects after it sit at large offsets.
    MutablePlist v = A({});
    if (c.dataBytes) v->append(X(Bytes(c.dataBytes, 1)));
    for (size_t i = 0; i < c.ints; ++i) v->append(I(static_cast<int64_t>(i)));
    Bytes bytes = encode(v);
    Trailer t = trailerOf(bytes);
    EXPECT_EQ(t.refSize, c.refSize);
    EXPECT_EQ(t.offsetSize, c.offsetSize);
    EXPECT_EQ(t.count, c.ints + 1 + (c.dataBytes ? 1 : 0));
    Plist back = decode(bytes);
    ASSERT_TRUE(back);
    EXPECT_TRUE(plistEqual(back, v));
  }
}

TEST(BinaryPlistTest, SharedValuesAndEqualStringsAreWrittenOnce) {
  MutablePlist shared = A({I(1), I(2)});
  MutablePlist v = A({shared, shared, D({{"k", shared}})});
  Bytes bytes = encode(v);
  // top, shared, its two ints, the dict, its key: six objects.
  EXPECT_EQ(trailerOf(bytes).count, 6u);
  Plist back = decode(bytes);
  ASSERT_TRUE(back);
  const auto& items = *back->arrayItems();
  EXPECT_EQ(items[0], items[1]);
  EXPECT_EQ(items[0], items[2]->get("k").get());

  // Equal strings, whether values or keys, share one object.
  MutablePlist strings = A({S("name"), S("name"), D({{"name", S("name")}}), D({{"name", I(1)}})});
  EXPECT_EQ(trailerOf(encode(strings)).count, 5u);  // top, "name", two dicts, 1

  // Shared scalars of any type are written once.
  Plist blob = X(Bytes(1000, 7));
  MutablePlist blobs = A({blob, blob, blob});
  Bytes blobBytes = encode(blobs);
  EXPECT_LT(blobBytes.size(), 1100u);
  EXPECT_EQ(trailerOf(blobBytes).count, 2u);
}

// A million references to one long string: the string is looked at once,
// not at every reference (that would take hours, and the test would time out).
TEST(BinaryPlistTest, ManyReferencesToOneLongStringAreCheap) {
  Plist text = S(std::string(1 << 20, 'z'));
  Plist twin = S(std::string(1 << 20, 'z'));  // equal, not the same node
  MutablePlist v = A({});
  for (int i = 0; i < (1 << 20); ++i) v->append(i % 2 ? text : twin);
  Bytes bytes = encode(v);
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(trailerOf(bytes).count, 2u);
  EXPECT_LT(bytes.size(), (1u << 20) + (1u << 20) + 4096);
  Plist back = decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->count(), size_t{1} << 20);
  EXPECT_EQ((*back->arrayItems())[0], (*back->arrayItems())[1]);
}

TEST(BinaryPlistTest, ValueThatMultipliesWhenFollowedStaysSmallBothWays) {
  RawPlist raw = sharedChain(60);
  Bytes input = raw.bytes();
  Plist v = decode(input);
  ASSERT_TRUE(v);
  const PlistValue* level = v.get();
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(level->is(PlistType::Array));
    const auto& items = *level->arrayItems();
    ASSERT_EQ(items.size(), 2u);
    ASSERT_EQ(items[0], items[1]) << "level " << i << " not shared";
    level = items[0];
  }
  EXPECT_EQ(*level->int64Value(), 7);

  Bytes again = encode(v);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(trailerOf(again).count, 61u);
  EXPECT_LE(again.size(), input.size());
  EXPECT_TRUE(plistEqual(decode(again), v));

  // Built in memory rather than read, the same shape is written as small.
  Plist built = I(7);
  for (int i = 0; i < 60; ++i) built = A({built, built});
  EXPECT_EQ(encode(built), again);
}

TEST(BinaryPlistTest, NestingIsBoundedOnBothSides) {
  constexpr int kMaxDepth = static_cast<int>(BinaryPlistLimits::kMaxDepth);
  Bytes deepest = encode(nested(kMaxDepth));
  ASSERT_FALSE(deepest.empty());
  EXPECT_TRUE(plistEqual(decode(deepest), nested(kMaxDepth)));
  EXPECT_FALSE(writeBinaryPlist(nested(kMaxDepth + 1)));

  // The same refused by the reader, from bytes that another writer made.
  RawPlist raw;
  raw.refSize = 2;
  raw.offsetSize = 2;
  for (int i = 0; i <= kMaxDepth; ++i) raw.add(raw.array({static_cast<uint64_t>(i + 1)}));
  raw.add(RawPlist::int8(0));
  EXPECT_EQ(decode(raw.bytes()), nullptr);
  raw.top = 1;  // one level less: allowed
  EXPECT_TRUE(decode(raw.bytes()));
}

// A chain of `below` arrays, met first from the top, then again from the
// end of a second chain of `above` arrays: the nesting through the second
// path is above + below, though each object is decoded once.
TEST(BinaryPlistTest, NestingThroughASharedValueCountsTheWholePath) {
  struct Case {
    int below, above;
    bool fits;
  };
  const Case cases[] = {{300, 200, true}, {300, 250, false}, {511, 1, false}, {510, 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.above) + " above " + std::to_string(c.below));
    // In memory: top = [chainB, chainA], chainB ends in chainA.
    Plist chainA = nested(c.below);
    MutablePlist chainB = A({chainA});
    for (int i = 1; i < c.above; ++i) chainB = A({chainB});
    MutablePlist top = A({chainA, chainB});
    EXPECT_EQ(writeBinaryPlist(top).has_value(), c.fits);

    // As bytes, with chainA first in the reading order.
    RawPlist raw;
    raw.refSize = 2;
    raw.offsetSize = 2;
    const uint64_t aFirst = 1;
    const uint64_t bFirst = aFirst + static_cast<uint64_t>(c.below) + 1;
    raw.add(raw.array({aFirst, bFirst}));
    for (int i = 0; i < c.below; ++i) raw.add(raw.array({aFirst + static_cast<uint64_t>(i) + 1}));
    raw.add(RawPlist::int8(0));
    for (int i = 0; i < c.above; ++i)
      raw.add(raw.array({i + 1 < c.above ? bFirst + static_cast<uint64_t>(i) + 1 : aFirst}));
    Plist read = decode(raw.bytes());
    EXPECT_EQ(read != nullptr, c.fits);
    if (read) {
      EXPECT_TRUE(writeBinaryPlist(read));  // what the reader accepts can be written back
    }
  }
}

TEST(BinaryPlistTest, WriterRefusesWhatItCannotWriteAndLeavesOutputAlone) {
  MutablePlist cycle = A({I(1)});
  cycle->append(cycle);
  MutablePlist dictCycle = PlistValue::dictionary();
  dictCycle->set("self", A({dictCycle}));
  const char* badUtf8[] = {
      "\x80",              // a lone continuation byte
      "\xC0\x80",          // overlong NUL
      "\xC1\xBF",          // overlong
      "\xE0\x80\xAF",      // overlong
      "\xED\xA0\x80",      // a surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\x80\x80\x80",  // no such lead byte
      "\xE2\x82",          // cut short
      "ok\xFF",
  };
  std::vector<std::pair<std::string, Plist>> cases = {
      {"null", nullptr},
      {"null item", A({I(1), nullptr})},
      {"null dict value", PlistValue::dictionaryFromSorted({{"k", nullptr}})},
      {"cycle", cycle},
      {"cycle through a dict", dictCycle},
      {"too deep", nested(static_cast<int>(BinaryPlistLimits::kMaxDepth) + 1)},
  };
  for (const char* s : badUtf8) {
    cases.push_back({std::string("string ") + hex(s), A({S("fine"), S(s)})});
    MutablePlist d = PlistValue::dictionary();
    d->set(s, I(1));
    cases.push_back({std::string("key ") + hex(s), d});
  }
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    Bytes out = {1, 2, 3};
    EXPECT_FALSE(writeBinaryPlist(value, out));
    EXPECT_EQ(out, (Bytes{1, 2, 3}));
    EXPECT_FALSE(writeBinaryPlist(value).has_value());
  }
  cycle->clear();
  dictCycle->remove("self");
}

TEST(BinaryPlistTest, WriterAppendsAfterWhatTheBufferHolds) {
  MutablePlist v = D({{"a", A({I(1), S("x")})}});
  Bytes out = {'p', 'r', 'e'};
  ASSERT_TRUE(writeBinaryPlist(v, out));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), (Bytes{'p', 'r', 'e'}));
  Bytes alone = encode(v);
  EXPECT_EQ(Bytes(out.begin() + 3, out.end()), alone);
}

// Inputs that our writer does not make but the format allows.
TEST(BinaryPlistTest, ReaderAcceptsEveryFormOfTheFormat) {
  // Every offset size and reference size from 1 to 8 bytes.
  for (size_t offsetSize = 1; offsetSize <= 8; ++offsetSize) {
    for (size_t refSize = 1; refSize <= 8; ++refSize) {
      SCOPED_TRACE("offsets " + std::to_string(offsetSize) + ", refs " + std::to_string(refSize));
      RawPlist raw;
      raw.offsetSize = offsetSize;
      raw.refSize = refSize;
      raw.add({});  // the top dictionary, filled in below
      raw.add(RawPlist::ascii("a"));
      raw.add(RawPlist::int8(9));
      raw.add(RawPlist::ascii("b"));
      raw.objects[0] = raw.dict({{1, 2}, {3, 4}});
      raw.add(raw.array({2, 2, 1}));
      Plist v = decode(raw.bytes());
      ASSERT_TRUE(v);
      EXPECT_TRUE(plistEqual(v, D({{"a", I(9)}, {"b", A({I(9), I(9), S("a")})}})));
    }
  }

  struct Case {
    const char* what;
    Bytes object;
    Plist expected;
  };
  const Case cases[] = {
      {"2-byte int", {0x11, 0xFF, 0xFE}, I(65534)},
      {"4-byte int", {0x12, 0x80, 0, 0, 0}, I(2147483648)},
      {"8-byte int", {0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, I(-2)},
      {"16-byte small int", {0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, I(5)},
      {"16-byte unsigned",
       {0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       U(kUMax)},
      {"16-byte negative",
       {0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFD},
       I(-3)},
      {"16-byte minimum",
       {0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0},
       I(kMin)},
      {"4-byte real", {0x22, 0x3F, 0xC0, 0, 0}, R(1.5)},
      {"count in a 1-byte int", {0x5F, 0x10, 0x03, 'a', 'b', 'c'}, S("abc")},
      {"count in a 2-byte int", {0x4F, 0x11, 0x00, 0x02, 7, 8}, X({7, 8})},
      {"count in a 4-byte int", {0x4F, 0x12, 0, 0, 0, 0x01, 9}, X({9})},
      {"count in an 8-byte int", {0x6F, 0x13, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0x41}, S("A")},
      {"surrogate pair", RawPlist::utf16({0xD83D, 0xDE00, 0x0041}),
       S("\xF0\x9F\x98\x80"
         "A")},
      {"UTF-16 with NUL", RawPlist::utf16({0x00E9, 0x0000}), S(std::string("\xC3\xA9\0", 3))},
      {"empty UTF-16", RawPlist::utf16({}), S("")},
      {"U+FFFF", RawPlist::utf16({0xFFFF}), S("\xEF\xBF\xBF")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawPlist raw;
    raw.add(c.object);
    Plist v = decode(raw.bytes());
    ASSERT_TRUE(v);
    EXPECT_EQ(canon(v), canon(c.expected));
  }
}

// A key's string object: ASCII when it is, else UTF-16 of the UTF-8 given
// (two-byte sequences are all these tests use).
Bytes keyObject(const std::string& key) {
  if (std::all_of(key.begin(), key.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return RawPlist::ascii(key);
  std::vector<uint16_t> units;
  for (size_t i = 0; i < key.size(); ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      units.push_back(c);
    } else {
      units.push_back(
          static_cast<uint16_t>(((c & 0x1F) << 6) | (static_cast<unsigned char>(key[++i]) & 0x3F)));
    }
  }
  Bytes out = RawPlist::marker(0x60, units.size());
  for (uint16_t u : units) putBigEndian(out, u, 2);
  return out;
}

// One dictionary of `keys` in the order given, key i holding the integer i;
// the key objects are given as UTF-16 where `utf16` says so, whatever they
// hold.
Bytes dictionaryOf(const std::vector<std::string>& keys, const std::vector<bool>& utf16 = {}) {
  RawPlist raw;
  raw.refSize = 2;
  raw.offsetSize = 2;
  raw.add({});
  Bytes dict = RawPlist::marker(0xD0, keys.size());
  std::vector<uint64_t> values;
  for (size_t i = 0; i < keys.size(); ++i) {
    Bytes key = keyObject(keys[i]);
    if (i < utf16.size() && utf16[i] && key[0] >> 4 == 0x5) {
      key = RawPlist::marker(0x60, keys[i].size());
      for (char c : keys[i]) putBigEndian(key, static_cast<unsigned char>(c), 2);
    }
    putBigEndian(dict, raw.add(std::move(key)), 2);
    values.push_back(raw.add(RawPlist::int8(static_cast<uint8_t>(i))));
  }
  for (uint64_t v : values) putBigEndian(dict, v, 2);
  raw.objects[0] = std::move(dict);
  return raw.bytes();
}

// The reader orders keys bytewise (as std::string does) whatever their
// lengths, shared beginnings, zero bytes or encodings, and refuses a
// dictionary that has a key twice, in small dictionaries and large ones.
void expectReadAsSorted(const std::vector<std::string>& keys, const std::vector<bool>& utf16 = {}) {
  std::map<std::string, size_t> expected;
  bool repeated = false;
  for (size_t i = 0; i < keys.size(); ++i) repeated |= !expected.emplace(keys[i], i).second;
  Plist v = decode(dictionaryOf(keys, utf16));
  if (repeated) {
    EXPECT_FALSE(v);
    return;
  }
  ASSERT_TRUE(v);
  const auto& entries = *v->dictItems();
  ASSERT_EQ(entries.size(), expected.size());
  size_t i = 0;
  for (const auto& [key, index] : expected) {
    EXPECT_EQ(hex(entries[i].key), hex(key)) << "entry " << i;
    EXPECT_EQ(entries[i].value->int64Value(), static_cast<int64_t>(index)) << "entry " << i;
    EXPECT_EQ(v->find(key), entries[i].value);
    ++i;
  }
}

TEST(BinaryPlistTest, ReaderOrdersKeysBytewiseAndRefusesAKeyGivenTwice) {
  using std::string;
  struct Case {
    const char* what;
    std::vector<string> keys;
    std::vector<bool> utf16;
  };
  const std::vector<Case> cases = {
      {"reversed", {"b", "a"}, {}},
      {"a shared first word", {"abcdefgh1", "abcdefgh", "abcdefg", "abcdefgh0", "abcdefgi"}, {}},
      {"zero bytes and the empty key",
       {string("a\0", 2), "a", "", string("\0", 1), string("\0\0", 2)},
       {}},
      {"long keys that differ late",
       {"0123456789abcdefghijZ", "0123456789abcdefghijA", "0123456789abcdefghij",
        "0123456789abcdefghijAA"},
       {}},
      {"bytes above 0x7F order after ASCII",
       {"\xC3\xA9", "z", "\x7F", "\xC3\xA8z", "\xC3\xA8"},
       {}},
      {"a short key twice", {"a", "b", "a"}, {}},
      {"a long key twice", {"abcdefghijkl", "x", "abcdefghijkl"}, {}},
      {"keys equal in their first word only", {"abcdefghX", "abcdefghY"}, {}},
      {"the same key as ASCII and as UTF-16", {"ab", "ab"}, {false, true}},
      {"the empty key twice", {"", "a", ""}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectReadAsSorted(c.keys, c.utf16);
  }
  // Many dictionaries of random keys from a few bytes that make the orders
  // above likely: zero, two letters and a two-byte character; sizes on both
  // sides of the reader's small-dictionary path.
  std::mt19937 random(20240611);
  const std::vector<string> pieces = {string("\0", 1), "a", "b", "\xC3\xA9", "abcdefgh"};
  for (int round = 0; round < 300; ++round) {
    std::vector<string> keys(1 + random() % 48);
    for (string& key : keys) {
      for (size_t n = random() % 5; n > 0; --n) key += pieces[random() % pieces.size()];
    }
    SCOPED_TRACE("random round " + std::to_string(round));
    expectReadAsSorted(keys);
  }
}

TEST(BinaryPlistTest, ReaderSortsKeysAndSharesWhatTheInputShares) {
  RawPlist raw;
  // The top object need not be the first, keys need not be sorted, and a
  // key's string object may also be a value.
  raw.add(RawPlist::ascii("zeta"));
  raw.add(RawPlist::ascii("alpha"));
  raw.add(raw.array({0, 1}));
  raw.add(raw.dict({{0, 2}, {1, 2}, {4, 0}}));
  raw.add(RawPlist::utf16({0x00E9}));
  raw.top = 3;
  Plist v = decode(raw.bytes());
  ASSERT_TRUE(v);
  const auto& items = *v->dictItems();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].key, "alpha");
  EXPECT_EQ(items[1].key, "zeta");
  EXPECT_EQ(items[2].key, "\xC3\xA9");
  EXPECT_EQ(items[0].value, items[1].value);
  EXPECT_EQ(*items[2].value->stringValue(), "zeta");
  EXPECT_EQ(items[2].value, (*items[0].value->arrayItems())[0]);
}

}  // namespace
