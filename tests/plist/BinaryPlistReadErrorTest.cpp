// The reasons the reader gives for what it refuses: the kind of fault, the
// offset where it lies, and a text that names the object or the bound.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "plist/PlistTestSupport.h"

using namespace plisttest;
using Kind = PlistReadError::Kind;

namespace {

// Expected where the fault belongs to the input as a whole, such as text of another format, and
// not to one place in it.
constexpr size_t kNone = PlistReadError::kNoOffset;

// small() is ["a", 5, {"k": "a"}]: the array at 8, "a" at 12, 5 at 14,
// "k" at 16 and the dictionary at 18 (each offset moves with the objects
// before it).

// Where object `index` of `p` begins.
size_t offsetOf(const RawPlist& p, size_t index) {
  // Starts after the 8-byte header and adds the sizes of the objects before `index`: in small(),
  // index 2 gives 8 + 4 + 2 = 14. An index equal to the object count gives the end of the last
  // object. Offset overrides are not looked at.
  size_t at = 8;
  for (size_t i = 0; i < index; ++i) at += p.objects[i].size();
  return at;
}

// Where the offset table begins.
size_t tableOf(const RawPlist& p) { return offsetOf(p, p.objects.size()); }

// A plist with one object, which starts right after the header; hence the at(8) in the cases that
// use it.
Bytes lone(Bytes object) {
  RawPlist p;
  p.add(std::move(object));
  return p.bytes();
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The kind and the offset must match exactly, while the text need only contain `says`, so the
// wording around it can change freely.
struct Case {
  const char* what;
  std::function<Bytes()> make;
  Kind kind;
  std::function<size_t()> offset;  // null: no offset
  const char* says;                // a part of the text
};

TEST(BinaryPlistReadErrorTest, EachRefusalSaysWhy) {
  // Wraps a known offset as a function. The inner lambda copies n, because the parameter is gone
  // by the time the offset is asked for.
  const auto at = [](size_t n) { return [n] { return n; }; };
  const Case cases[] = {
      // Input of another kind, told by its start.
      {"empty", [] { return Bytes{}; }, Kind::Empty, nullptr, "empty"},
      {"XML property list",
       [] {
         // Begins with the same kind of XML declaration as the "other XML" case below, so the
         // reader has to look past it to tell the two apart.
         return text(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"x\" \"y\">\n"
             "<plist version=\"1.0\"><dict/></plist>\n");
       },
       Kind::XmlPlist, nullptr, "XML property list"},
      {"XML property list after a byte-order mark and blank lines",
       [] { return text("\xEF\xBB\xBF\n\n<plist version=\"1.0\"><true/></plist>"); },
       Kind::XmlPlist, nullptr, "XML"},
      {"other XML", [] { return text("<?xml version=\"1.0\"?><svg/>"); }, Kind::Xml, nullptr,
       "XML document"},
      {"JSON object", [] { return text("{\"Command\": \"Ping\", \"Session\": 1}\n"); }, Kind::Json,
       nullptr, "JSON"},
      {"JSON array", [] { return text("  [1, 2]"); }, Kind::Json, nullptr, "JSON"},
      {"empty JSON object", [] { return text("{}"); }, Kind::Json, nullptr, "JSON"},
      {"text dictionary", [] { return text("{ Command = Ping; \"Session\" = 1; }"); },
       Kind::TextPlist, nullptr, "old text form"},
      {"text array", [] { return text("(a, b)"); }, Kind::TextPlist, nullptr, "old text form"},
      {"plain text", [] { return text("hello\n"); }, Kind::Text, nullptr, "text"},
      {"a frame",
       [] {
         Bytes f = small().bytes();
         // Taken before the four bytes are inserted, so the length counts the payload alone.
         // small() is 58 bytes, which fits in the low byte of a little-endian prefix: 58, 0, 0, 0.
         const auto n = static_cast<uint8_t>(f.size());
         f.insert(f.begin(), 4, 0);
         f[0] = n;
         return f;
       },
       Kind::Framed, nullptr, "4-byte length"},
      {"another version",
       [] {
         Bytes b = small().bytes();
         // Bytes 6 and 7 are the version digits that follow "bplist".
         b[6] = '1';
         b[7] = '5';
         return b;
       },
       Kind::OtherVersion, nullptr, "\"15\""},
      {"binary bytes",
       [] {
         return Bytes{0x00, 0x01, 0x02, 0xFF, 0x10};
       },
       Kind::NotBinaryPlist, nullptr, "bplist00"},
      {"header only", [] { return text("bplist00"); }, Kind::TooShort, nullptr, "8 bytes"},
      // The trailer: the offset is the field's own.
      {"offset size 9",
       [] {
         Bytes b = small().bytes();
         // The trailer is the last 32 bytes. The offset size lies 26 bytes from the end and the
         // reference size 25, followed by three 8-byte numbers: object count at 24, top object at
         // 16 and table offset at 8.
         b[b.size() - 26] = 9;
         return b;
       },
       Kind::BadTrailer, [] { return small().bytes().size() - 26; }, "offset size 9"},
      {"reference size 0",
       [] {
         Bytes b = small().bytes();
         b[b.size() - 25] = 0;
         return b;
       },
       Kind::BadTrailer, [] { return small().bytes().size() - 25; }, "reference size 0"},
      {"more objects than the table holds",
       [] {
         RawPlist p = small();
         // small() has five objects and so five table entries; a sixth would be read from beyond
         // the table.
         p.count = 6;
         return p.bytes();
       },
       Kind::BadTrailer, [] { return small().bytes().size() - 24; }, "counts 6 objects"},
      {"top out of range",
       [] {
         RawPlist p = small();
         // Valid indexes are 0 to 4, so 5 is the first one out of range.
         p.top = 5;
         return p.bytes();
       },
       Kind::BadTrailer, [] { return small().bytes().size() - 16; }, "object 5"},
      {"table inside the header",
       [] {
         RawPlist p = small();
         // 8 is the first byte after the header, so a table there leaves no room for an object.
         p.tableOffset = 8;
         return p.bytes();
       },
       Kind::BadTrailer, [] { return small().bytes().size() - 8; }, "offset table at 8"},
      // Offsets and references: the offset table's entry, or the container
      // that refers.
      {"object offset past the end",
       [] {
         RawPlist p = small();
         // 250 still fits a one-byte entry but lies beyond the 58 bytes of input. The reported
         // offset is that of table entry 1, not the bad target.
         p.offsetOverride[1] = 250;
         return p.bytes();
       },
       Kind::BadObjectOffset, [] { return tableOf(small()) + 1; }, "offset 250"},
      {"array ref out of range",
       [] {
         RawPlist p = small();
         p.objects[0] = p.array({1, 5});
         return p.bytes();
       },
       Kind::BadReference, at(8), "an array at offset 8 refers to object 5"},
      {"dict key ref out of range",
       [] {
         RawPlist p = small();
         p.objects[4] = p.dict({{200, 1}});
         return p.bytes();
       },
       Kind::BadReference, at(18), "a dictionary at offset 18 refers to object 200"},
      {"array holds itself",
       [] {
         // Index 0 is this array itself.
         RawPlist p = small();
         p.objects[0] = p.array({1, 0});
         return p.bytes();
       },
       Kind::Cycle, at(8), "cycle"},
      {"too deep",
       [] {
         RawPlist p;
         p.refSize = 2;
         p.offsetSize = 2;
         // Each array takes 3 bytes, a marker and a two-byte reference, so array i starts at 8 + 3
         // * i. Arrays 0 to 511 are within the limit and the one with index 512, at 1544, is
         // refused.
         for (uint64_t i = 0; i < 600; ++i) p.add(p.array({i + 1}));
         p.add(RawPlist::int8(0));
         return p.bytes();
       },
       Kind::TooDeep, at(8 + 3 * 512), "deeper than 512"},
      {"one string behind many table entries",
       [] {
         // 1000 table entries lead to one string of 60000 characters. Read as separate strings
         // they would need about 60 MB, while the input is about 66 KB and 64 times that is only
         // some 4.2 MB.
         RawPlist p;
         p.refSize = 2;
         p.offsetSize = 4;
         p.add({});
         p.add(RawPlist::ascii(std::string(60000, 's')));
         std::vector<uint64_t> refs;
         for (uint64_t i = 1; i <= 1000; ++i) {
           // Empty objects add table entries without adding bytes; the overrides below aim them at
           // the string.
           if (i > 1) p.add({});
           refs.push_back(i);
         }
         Bytes top = RawPlist::marker(0xA0, refs.size());
         for (uint64_t r : refs) putBigEndian(top, r, 2);
         p.objects[0] = top;
         // Must come after objects[0] is filled in, because the string's offset depends on the
         // size of the top array.
         for (uint64_t i = 2; i <= 1000; ++i) p.offsetOverride[i] = offsetOf(p, 1);
         return p.bytes();
       },
       Kind::TooLarge, nullptr, "64 times"},
      // Objects, at their first byte.
      {"array count past the end",
       [] {
         RawPlist p = small();
         // Claims five references but holds two. The five would cover 19 to 23, and the offset
         // table begins at 21.
         p.objects[4] = Bytes{0xA5, 1, 2};
         return p.bytes();
       },
       Kind::Truncated, at(18), "an array at offset 18 runs past the end"},
      {"int cut off",
       [] {
         // Marker 0x13 announces eight bytes of integer and only three follow.
         return lone({0x13, 1, 2, 3});
       },
       Kind::Truncated, at(8), "integer"},
      {"count that is not an int",
       [] {
         // A low half of F in the first marker says that the count follows as an integer object;
         // 0x23 marks a real instead.
         return lone({0x4F, 0x23, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 1});
       },
       Kind::BadCount, at(8), "marker 0x23"},
      {"negative count",
       [] {
         // Eight bytes of 0xFF are -1 as a signed integer. Taken as unsigned they would be a huge
         // count.
         return lone({0x4F, 0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1});
       },
       Kind::BadCount, at(8), "negative"},
      {"UID in an array",
       [] {
         RawPlist p = small();
         // Two bytes in place of two, so the objects after it keep their offsets.
         p.objects[2] = Bytes{0x80, 0x00};
         return p.bytes();
       },
       Kind::UnsupportedObject, at(14), "a UID (marker 0x80) at offset 14"},
      {"null", [] { return lone({0x00}); }, Kind::UnsupportedObject, at(8), "null"},
      {"set",
       [] {
         RawPlist p = small();
         p.objects[0] = Bytes{0xC1, 1};
         return p.bytes();
       },
       Kind::UnsupportedObject, at(8), "a set"},
      {"int of 32 bytes",
       [] {
         // The low half of an integer's marker is a power of two: 5 means 2^5 = 32 bytes.
         Bytes o = {0x15};
         o.insert(o.end(), 32, 0);
         return lone(o);
       },
       Kind::UnsupportedObject, at(8), "32 bytes"},
      {"date of 4 bytes",
       [] {
         return lone({0x32, 0, 0, 0, 0});
       },
       Kind::UnsupportedObject, at(8), "0x33"},
      {"16-byte int 2^64",
       [] {
         // Sixteen big-endian bytes whose upper half is 1 and lower half 0, which is 2^64, one
         // more than the largest value accepted.
         Bytes o = {0x14};
         o.insert(o.end(), 7, 0);
         o.push_back(1);
         o.insert(o.end(), 8, 0);
         return lone(o);
       },
       Kind::IntegerOutOfRange, at(8), "2^64-1"},
      {"ASCII byte 0x80",
       [] {
         // The offset field gives the string's start, 8, while the text names the bad byte itself:
         // marker at 8, 'a' at 9, 0x80 at 10.
         return lone({0x53, 'a', 0x80, 'b'});
       },
       Kind::NonAsciiString, at(8), "byte 0x80 at offset 10"},
      {"high surrogate then a letter",
       [] {
         // After the marker at 8 the first unit takes 9 and 10, so the unpaired surrogate is at
         // 11.
         return lone(RawPlist::utf16({0x0041, 0xD83D, 0x0041}));
       },
       Kind::LoneSurrogate, at(8), "0xD83D at offset 11"},
      {"lone low surrogate", [] { return lone(RawPlist::utf16({0xDE00})); }, Kind::LoneSurrogate,
       at(8), "0xDE00"},
      {"surrogate in a key",
       [] {
         RawPlist p = small();
         p.objects[3] = RawPlist::utf16({0xDC00});
         return p.bytes();
       },
       Kind::LoneSurrogate, at(16), "0xDC00"},
      // Keys.
      {"int key",
       [] {
         RawPlist p = small();
         // For a key of the wrong type the offset is that of the key object, here the 5 at 14, and
         // not that of the dictionary.
         p.objects[4] = p.dict({{2, 1}});
         return p.bytes();
       },
       Kind::NonStringKey, at(14), "not a string: an integer at offset 14"},
      {"array key",
       [] {
         RawPlist p = small();
         // The key is the top array, which also contains this dictionary; the wrong key type has
         // to be reported, not the cycle.
         p.objects[4] = p.dict({{0, 1}});
         return p.bytes();
       },
       Kind::NonStringKey, at(8), "an array"},
      {"data key",
       [] {
         RawPlist p = small();
         p.objects[3] = Bytes{0x41, 'k'};
         return p.bytes();
       },
       Kind::NonStringKey, at(16), "byte data"},
      {"duplicate key",
       [] {
         RawPlist p = small();
         // Both entries refer to the same key object. The fault is laid on the dictionary, at 18.
         p.objects[4] = p.dict({{3, 1}, {3, 2}});
         return p.bytes();
       },
       Kind::DuplicateKey, at(18), "key \"k\" twice"},
      {"duplicate key by value, with a quote",
       [] {
         RawPlist p = small();
         // This key is 4 bytes where "k" was 2, which moves the dictionary from 18 to 20. The same
         // key in UTF-16 is added at the end as object 5 and so moves nothing, and the two must
         // match by value although their encodings differ.
         p.objects[3] = RawPlist::ascii("k\"\n");
         p.add(RawPlist::utf16({'k', '"', '\n'}));
         p.objects[4] = p.dict({{3, 1}, {5, 2}});
         return p.bytes();
       },
       Kind::DuplicateKey, at(20), "key \"k\\\"\\u000a\" twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes bytes = c.make();
    PlistReadError why;
    EXPECT_EQ(readBinaryPlist(bytes, &why), nullptr);
    EXPECT_EQ(why.kind, c.kind) << why.text;
    EXPECT_EQ(why.offset, c.offset ? c.offset() : kNone) << why.text;
    EXPECT_NE(why.text.find(c.says), std::string::npos) << why.text;
    EXPECT_EQ(why.text.find('\n'), std::string::npos) << why.text;
  }
}

// Every refusal of a damaged input, wherever the damage lies, is told by a
// fault the reader noted: a failure path that noted none would give the
// fallback reason, and an offset must lie within the input.
TEST(BinaryPlistReadErrorTest, EveryCorruptionAndCutIsExplained) {
  MutablePlist shared = A({I(1), S("shared")});
  // Mixes many object types, two string encodings and a shared array, so that damage reaches many
  // different checks of the reader.
  const Bytes rich = *writeBinaryPlist(D({{"ints", A({I(0), I(70000), U(~uint64_t{0})})},
                                          {"real", R(-2.5)},
                                          {"date", T(86400)},
                                          {"data", X(Bytes(20, 0xEE))},
                                          {"utf16", S("\xC3\xA9t\xC3\xA9")},
                                          {"shared", A({shared, shared})},
                                          {"flag", B(true)}}));
  size_t refused = 0;
  // Passes over damaged inputs that are still accepted; only refusals are examined here.
  const auto check = [&](const Bytes& bad, const std::string& what) {
    PlistReadError why;
    if (readBinaryPlist(bad, &why)) return;
    ++refused;
    SCOPED_TRACE(what + ": " + why.text);
    EXPECT_NE(why.kind, Kind::None);
    // The word "damaged" marks the fallback reason, given when no specific fault was noted.
    EXPECT_EQ(why.text.find("damaged"), std::string::npos);
    if (why.offset != kNone) {
      // For the empty cut no offset can satisfy this, so that refusal must carry none.
      EXPECT_LT(why.offset, bad.size());
    }
  };
  for (size_t i = 0; i < rich.size(); ++i) {
    for (const uint8_t r :
         {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x0F}, uint8_t{0xAF}, uint8_t{0x13},
          static_cast<uint8_t>(rich[i] ^ 0x80), static_cast<uint8_t>(rich[i] + 1)}) {
      // A replacement equal to the original byte leaves the input valid, and check() then returns
      // at once.
      Bytes bad = rich;
      bad[i] = r;
      check(bad, "byte " + std::to_string(i) + " set to " + std::to_string(r));
    }
    check(Bytes(rich.begin(), rich.begin() + static_cast<long>(i)), "cut at " + std::to_string(i));
  }
  // The cuts give at most one refusal per byte of input, so a higher count proves that some
  // corruptions were refused as well.
  EXPECT_GT(refused, rich.size());
}

TEST(BinaryPlistReadErrorTest, ASuccessClearsTheReason) {
  // Filled with stale values first, so that the test fails if a successful read leaves the object
  // untouched.
  PlistReadError why{Kind::Cycle, 3, "left from before"};
  ASSERT_NE(readBinaryPlist(small().bytes(), &why), nullptr);
  EXPECT_EQ(why.kind, Kind::None);
  EXPECT_EQ(why.offset, kNone);
  EXPECT_TRUE(why.text.empty());
}

}  // namespace
