// The malformed inputs that the reader must refuse, one per fault it
// checks for, the small valid input most of them are cut from, and a
// value of every type whose bytes are cut and corrupted: shared
// by the reader's hardening test and the scan's test of agreement with it.
#pragma once

#include <functional>
#include <vector>

#include "plist/PlistTestSupport.h"

namespace plisttest {

// small(), the valid input most of these are cut from, is the test support's.

// One object at the top, nothing else.
inline Bytes lone(Bytes object) {
  // The object lands at offset 8, right after the header, followed by its one-byte table entry (8)
  // and the trailer. An object that claims more bytes than it was given therefore runs into the
  // table first, then into the trailer.
  RawPlist p;
  p.add(std::move(object));
  return p.bytes();
}

// The trailer is the last 32 bytes, so fromEnd 26 is its byte 6, the offset size, and 25 is byte
// 7, the reference size. Only that byte changes: the table and the references stay one byte wide.
// fromEnd must lie between 1 and the size of b.
inline Bytes withTrailerByte(Bytes b, size_t fromEnd, uint8_t v) {
  b[b.size() - fromEnd] = v;
  return b;
}

inline Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Rich enough to hold every type, shared objects and counts past 15.
inline Plist richValue() {
  // The same node goes twice into "shared" below, so the value holds one container with two
  // holders, not two equal ones.
  MutablePlist shared = A({I(1), S("shared")});
  // The integers need one, two, four and eight bytes, then come a negative and one above the
  // signed range. The 20 data bytes and the long ASCII text have counts that do not fit in a
  // marker's low four bits. The emoji takes a surrogate pair in UTF-16.
  return D({
      {"bool", B(true)},
      {"ints", A({I(0), I(300), I(70000), I(5000000000), I(-5), U(~uint64_t{0})})},
      {"real", R(-2.5)},
      {"date", T(86400)},
      {"data", X(Bytes(20, 0xEE))},
      {"ascii", S("a string longer than fifteen")},
      {"utf16", S("\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80")},
      {"shared", A({shared, shared})},
      {"nested", D({{"x", A({})}, {"y", PlistValue::dictionary()}})},
  });
}

struct MalformedInput {
  const char* what;
  // Builds the bytes anew at each call, so a caller may alter what it gets without touching other
  // cases.
  std::function<Bytes()> make;
};

inline const std::vector<MalformedInput>& malformedInputs() {
  // Positive as a signed 64-bit number, so a sign check alone does not refuse it. Doubled, for a
  // dictionary's keys and values or for two-byte units, it becomes 2^63, which is past the signed
  // range.
  static constexpr uint64_t kHuge = uint64_t{1} << 62;
  static const std::vector<MalformedInput> cases = {
      // The frame of the file.
      {"empty", [] { return Bytes{}; }},
      {"header only", [] { return Bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0'}; }},
      {"other magic",
       [] {
         Bytes b = small().bytes();
         b[0] = 'B';
         return b;
       }},
      {"other version",
       [] {
         Bytes b = small().bytes();
         b[7] = '1';
         return b;
       }},
      {"XML text",
       [] {
         // These 43 bytes are more than the 40 of a header and a trailer, so a check of the length
         // alone would let them through.
         std::string s = "<?xml version=\"1.0\"?><plist><true/></plist>";
         return Bytes(s.begin(), s.end());
       }},
      {"offset size 0", [] { return withTrailerByte(small().bytes(), 26, 0); }},
      {"offset size 9", [] { return withTrailerByte(small().bytes(), 26, 9); }},
      {"offset size 255", [] { return withTrailerByte(small().bytes(), 26, 255); }},
      {"ref size 0", [] { return withTrailerByte(small().bytes(), 25, 0); }},
      {"ref size 9", [] { return withTrailerByte(small().bytes(), 25, 9); }},
      {"no objects",
       [] {
         RawPlist p = small();
         p.count = 0;
         return p.bytes();
       }},
      {"more objects than the table holds",
       [] {
         RawPlist p = small();
         // The table has five one-byte entries at 21 to 25. A sixth would be read from byte 26,
         // the first of the trailer.
         p.count = 6;
         return p.bytes();
       }},
      {"object count near 2^64",
       [] {
         RawPlist p = small();
         p.count = ~uint64_t{0};
         return p.bytes();
       }},
      {"count times offset size wraps",
       [] {
         RawPlist p = small();
         p.offsetSize = 8;
         // (2^61 + 1) * 8 is 2^64 + 8, which wraps to 8 in 64 bits. That looks smaller than the
         // real table of 40 bytes, so the size has to be checked without the plain product.
         p.count = (uint64_t{1} << 61) + 1;
         return p.bytes();
       }},
      {"top out of range",
       [] {
         RawPlist p = small();
         p.top = 5;
         return p.bytes();
       }},
      {"top near 2^64",
       [] {
         RawPlist p = small();
         p.top = ~uint64_t{0};
         return p.bytes();
       }},
      {"table at 0",
       [] {
         RawPlist p = small();
         p.tableOffset = 0;
         return p.bytes();
       }},
      {"table inside the header",
       [] {
         RawPlist p = small();
         // Byte 8 is the first one after the header, where the array A3 01 02 04 starts. Read as a
         // table, its first entry would be offset 163 in a file of 58 bytes.
         p.tableOffset = 8;
         return p.bytes();
       }},
      {"table in the trailer",
       [] {
         RawPlist p = small();
         // Built once only to learn the length, which the override does not change: 58 bytes, so
         // the table offset becomes 28, two bytes into the trailer that starts at 26.
         Bytes b = p.bytes();
         p.tableOffset = b.size() - 30;
         return p.bytes();
       }},
      {"table past the end",
       [] {
         RawPlist p = small();
         p.tableOffset = 1 << 20;
         return p.bytes();
       }},
      {"table offset near 2^64",
       [] {
         RawPlist p = small();
         // This is 2^64 - 4. Adding the five bytes of the table wraps to 1, so a check of the sum
         // against the file size would pass.
         p.tableOffset = ~uint64_t{0} - 3;
         return p.bytes();
       }},
      {"object offset in the header",
       [] {
         RawPlist p = small();
         p.offsetOverride[2] = 3;
         return p.bytes();
       }},
      {"object offset 0",
       [] {
         RawPlist p = small();
         // Byte 0 is 'b', 0x62, which as a marker means a UTF-16 string of two units. The next
         // four bytes would decode, so only a lower bound on the offset refuses this.
         p.offsetOverride[0] = 0;
         return p.bytes();
       }},
      {"object offset at the table",
       [] {
         RawPlist p = small();
         Bytes b = p.bytes();
         // Size less the trailer and the five table entries is 21, the table's first byte. It
         // holds 8, which as a marker is the boolean false, so the bound must exclude the table's
         // start itself.
         p.offsetOverride[2] = b.size() - 32 - 5;
         return p.bytes();
       }},
      {"object offset past the end",
       [] {
         RawPlist p = small();
         p.offsetOverride[1] = 250;
         return p.bytes();
       }},
      {"8-byte object offset near 2^64",
       [] {
         RawPlist p = small();
         // Eight-byte entries are needed to carry the value; in one byte it would be cut to 255.
         p.offsetSize = 8;
         p.offsetOverride[1] = ~uint64_t{0};
         return p.bytes();
       }},
      // References.
      {"array ref out of range",
       [] {
         RawPlist p = small();
         p.objects[0] = p.array({1, 5});
         return p.bytes();
       }},
      {"dict value ref out of range",
       [] {
         RawPlist p = small();
         p.objects[4] = p.dict({{3, 200}});
         return p.bytes();
       }},
      {"dict key ref out of range",
       [] {
         RawPlist p = small();
         p.objects[4] = p.dict({{200, 1}});
         return p.bytes();
       }},
      {"8-byte ref near 2^64",
       [] {
         RawPlist p;
         // Must be set before array() is called, since array() writes references at the width held
         // then.
         p.refSize = 8;
         p.add({});
         p.add(RawPlist::int8(1));
         p.objects[0] = p.array({1, ~uint64_t{0}});
         return p.bytes();
       }},
      {"array holds itself",
       [] {
         RawPlist p = small();
         p.objects[0] = p.array({1, 0});
         return p.bytes();
       }},
      {"dict holds its parent",
       [] {
         RawPlist p = small();
         p.objects[4] = p.dict({{3, 0}});
         return p.bytes();
       }},
      {"two arrays hold each other",
       [] {
         RawPlist p;
         p.add({});
         p.add({});
         p.objects[0] = p.array({1});
         p.objects[1] = p.array({0});
         return p.bytes();
       }},
      {"cycle below a shared value",
       [] {
         RawPlist p;
         p.add({});
         p.add({});
         p.add({});
         // The top is not part of the loop: 0 holds 1 twice, and 1 and 2 hold each other. Looking
         // only for a way back to the top would not find it.
         p.objects[0] = p.array({1, 1});
         p.objects[1] = p.array({2});
         p.objects[2] = p.array({1});
         return p.bytes();
       }},
      {"too deep",
       [] {
         RawPlist p;
         // References run up to 600 and offsets up to 1808 (600 arrays of three bytes after the
         // header), so both need two bytes. Everything is in range and nothing loops, which leaves
         // the depth as the only ground for refusal.
         p.refSize = 2;
         p.offsetSize = 2;
         for (uint64_t i = 0; i < 600; ++i) p.add(p.array({i + 1}));
         p.add(RawPlist::int8(0));
         return p.bytes();
       }},
      // Counts and sizes that the bytes do not hold.
      {"array count past the end",
       [] {
         RawPlist p = small();
         p.objects[4] = Bytes{0xA5, 1, 2};
         return p.bytes();
       }},
      {"array count 2^62",
       [] {
         RawPlist p = small();
         // A low nibble of 15 says that the count follows as an integer object, and 0x13 is an
         // integer of 2^3 = 8 bytes. The other huge counts here are built the same way.
         Bytes o = {0xAF, 0x13};
         putBigEndian(o, kHuge, 8);
         p.objects[0] = cat(o, {1, 2});
         return p.bytes();
       }},
      {"dict count 2^62",
       [] {
         RawPlist p = small();
         Bytes o = {0xDF, 0x13};
         putBigEndian(o, kHuge, 8);
         p.objects[4] = cat(o, {3, 1});
         return p.bytes();
       }},
      {"dict values past the end",
       [] {
         RawPlist p = small();
         // Three entries need six references, three keys and then three values. Only four are
         // given, so the keys fit and the values run into the table.
         p.objects[4] = Bytes{0xD3, 3, 3, 3, 1};
         return p.bytes();
       }},
      {"data count 2^62",
       [] {
         Bytes o = {0x4F, 0x13};
         putBigEndian(o, kHuge, 8);
         return lone(cat(o, {1, 2, 3}));
       }},
      {"data past the end",
       [] {
         return lone({0x45, 1, 2, 3});
       }},
      {"data into the table",
       [] {
         RawPlist p = small();
         // The object starts at 18 and claims bytes 19 to 22, but the table starts at 20. The
         // claim still ends inside the file, so the limit for objects has to be the table, not the
         // file's end.
         p.objects[4] = Bytes{0x44, 1};
         return p.bytes();
       }},
      {"ASCII past the end",
       [] {
         return lone({0x5E, 'a', 'b'});
       }},
      {"UTF-16 count 2^62",
       [] {
         Bytes o = {0x6F, 0x13};
         putBigEndian(o, kHuge, 8);
         return lone(cat(o, {0, 'a'}));
       }},
      {"UTF-16 count 2^63-1",
       [] {
         Bytes o = {0x6F, 0x13};
         // The largest signed count. Doubled for two-byte units it is 2^64 - 2, which read as
         // signed is -2.
         putBigEndian(o, ~uint64_t{0} >> 1, 8);
         return lone(cat(o, {0, 'a'}));
       }},
      {"UTF-16 odd byte",
       [] {
         return lone({0x61, 0x00});
       }},
      {"negative count",
       [] {
         return lone({0x4F, 0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1});
       }},
      {"count as a 16-byte int",
       [] {
         Bytes o = {0x4F, 0x14};
         // The count is 1 and its one data byte, 9, is there, so the width of the count is all
         // that is wrong.
         o.insert(o.end(), 15, 0);
         o.push_back(1);
         o.push_back(9);
         return lone(o);
       }},
      {"count that is not an int",
       [] {
         return lone({0x4F, 0x23, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 1});
       }},
      {"count cut off",
       [] {
         return lone({0x4F, 0x11, 0x00});
       }},
      {"count marker missing", [] { return lone({0x4F}); }},
      {"int cut off",
       [] {
         return lone({0x13, 1, 2, 3});
       }},
      {"real cut off",
       [] {
         return lone({0x23, 1, 2, 3});
       }},
      {"date cut off",
       [] {
         return lone({0x33, 1, 2, 3, 4, 5, 6, 7});
       }},
      // Markers that are not values of ours.
      {"null", [] { return lone({0x00}); }},
      {"fill", [] { return lone({0x0F}); }},
      {"unassigned 0x01", [] { return lone({0x01}); }},
      {"url 0x0C",
       [] {
         return lone({0x0C, 0x50});
       }},
      {"int of 32 bytes",
       [] {
         Bytes o = {0x15};
         o.insert(o.end(), 32, 0);
         return lone(o);
       }},
      {"real of 2 bytes",
       [] {
         return lone({0x21, 0, 0});
       }},
      {"real of 16 bytes",
       [] {
         Bytes o = {0x24};
         o.insert(o.end(), 16, 0);
         return lone(o);
       }},
      {"date of 4 bytes",
       [] {
         return lone({0x32, 0, 0, 0, 0});
       }},
      {"UID",
       [] {
         return lone({0x80, 0x01});
       }},
      {"UID in an array",
       [] {
         RawPlist p = small();
         p.objects[2] = Bytes{0x80, 0x00};
         return p.bytes();
       }},
      {"unassigned 0x7", [] { return lone({0x70}); }},
      {"unassigned 0x9",
       [] {
         return lone({0x91, 0});
       }},
      {"ordered set",
       [] {
         RawPlist p = small();
         p.objects[0] = Bytes{0xB1, 1};
         return p.bytes();
       }},
      {"set",
       [] {
         RawPlist p = small();
         p.objects[0] = Bytes{0xC1, 1};
         return p.bytes();
       }},
      {"unassigned 0xE", [] { return lone({0xE0}); }},
      {"unassigned 0xF", [] { return lone({0xFF}); }},
      // Integers that do not fit our range.
      {"16-byte int 2^64",
       [] {
         Bytes o = {0x14};
         // The high eight bytes hold 1 and the low eight hold 0: exactly 2^64, one more than the
         // largest unsigned value. Taking the low half alone would give 0.
         o.insert(o.end(), 7, 0);
         o.push_back(1);
         o.insert(o.end(), 8, 0);
         return lone(o);
       }},
      {"16-byte int below -2^63",
       [] {
         Bytes o = {0x14};
         // The high half is -1 and the low half 2^63 - 1, which makes -2^63 - 1, one below the
         // smallest signed value. The low half alone would pass for a large positive number.
         o.insert(o.end(), 8, 0xFF);
         o.push_back(0x7F);
         o.insert(o.end(), 7, 0xFF);
         return lone(o);
       }},
      // Strings.
      {"ASCII byte 0x80",
       [] {
         return lone({0x53, 'a', 0x80, 'b'});
       }},
      {"ASCII that is UTF-8",
       [] {
         return lone({0x52, 0xC3, 0xA9});
       }},
      {"high surrogate at the end",
       [] {
         return lone(RawPlist::utf16({0x0041, 0xD83D}));
       }},
      {"high surrogate then a letter",
       [] {
         return lone(RawPlist::utf16({0xD83D, 0x0041}));
       }},
      {"two high surrogates",
       [] {
         // The last two units form a valid pair, so the first one must be refused rather than
         // skipped.
         return lone(RawPlist::utf16({0xD83D, 0xD83D, 0xDE00}));
       }},
      {"lone low surrogate",
       [] {
         return lone(RawPlist::utf16({0xDE00, 0x0041}));
       }},
      // Keys.
      {"int key",
       [] {
         RawPlist p = small();
         p.objects[4] = p.dict({{2, 1}});
         return p.bytes();
       }},
      {"array key",
       [] {
         RawPlist p = small();
         p.objects[4] = p.dict({{0, 1}});
         return p.bytes();
       }},
      {"data key",
       [] {
         RawPlist p = small();
         p.objects[3] = Bytes{0x41, 'k'};
         return p.bytes();
       }},
      {"key with a bad surrogate",
       [] {
         RawPlist p = small();
         p.objects[3] = RawPlist::utf16({0xDC00});
         return p.bytes();
       }},
      {"key of 8-bit ASCII",
       [] {
         RawPlist p = small();
         p.objects[3] = Bytes{0x51, 0xFF};
         return p.bytes();
       }},
      {"key cut off",
       [] {
         RawPlist p = small();
         p.objects[3] = Bytes{0x5E, 'k'};
         return p.bytes();
       }},
      {"duplicate key",
       [] {
         RawPlist p = small();
         p.objects[4] = p.dict({{3, 1}, {3, 2}});
         return p.bytes();
       }},
      {"duplicate key by value",
       [] {
         RawPlist p = small();
         // Becomes object 5, the same text as object 3 but stored as UTF-16. The two keys have
         // different references and different bytes, so the duplicate shows only once both are
         // decoded.
         p.add(RawPlist::utf16({'k'}));
         p.objects[4] = p.dict({{3, 1}, {5, 2}});
         return p.bytes();
       }},
  };
  return cases;
}

}  // namespace plisttest
