// The validating scan against the reader: on hostile inputs (every malformed
// form the reader refuses, cuts and single-byte corruptions of valid ones,
// inputs at the edge of the reader's memory budget, large dictionaries
// whose keys repeat) it answers what readBinaryPlist answers, and of
// message-shaped dictionaries it extracts what TQMessage reads from the
// decoded value.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "message/TQMessage.h"
#include "plist/PlistMalformedInputs.h"

using namespace plisttest;

namespace {

// The scan of `bytes` agrees with readBinaryPlist and with what TQMessage
// makes of the decoded value. Answers the scan's result.
TQMessageScan expectAgreement(const Bytes& bytes) {
  const Plist value = readBinaryPlist(bytes);
  TQMessageScan scan;
  const bool accepted = TQMessage::scan(bytes, scan);
  BinaryPlistScan plain;
  EXPECT_EQ(scanBinaryPlist(bytes, plain), accepted);
  EXPECT_EQ(plain.dictionary, scan.dictionary);
  EXPECT_EQ(plain.valuesOnly, scan.valuesOnly);
  EXPECT_EQ(accepted, value != nullptr);
  if (!accepted || !value) {
    EXPECT_FALSE(scan.dictionary);
    EXPECT_FALSE(scan.relaysUnchanged);
    EXPECT_FALSE(scan.valuesOnly);
    return scan;
  }
  EXPECT_EQ(scan.dictionary, value->is(PlistType::Dictionary));
  EXPECT_EQ(scan.relaysUnchanged, TQMessage::relaysUnchanged(value));
  if (scan.relaysUnchanged) {
    EXPECT_EQ(scan.session, *value->get("Session")->uint64Value());
  }
  const PlistValue* command = scan.dictionary ? value->find("Command") : nullptr;
  EXPECT_EQ(scan.commandPresent, command != nullptr);
  if (scan.commandAscii) {
    EXPECT_EQ(scan.command, *command->stringValue());
    if (!scan.command.empty()) {
      const auto* at = reinterpret_cast<const uint8_t*>(scan.command.data());
      EXPECT_TRUE(at >= bytes.data() && at + scan.command.size() <= bytes.data() + bytes.size());
    }
  } else {
    EXPECT_TRUE(scan.command.empty());
  }
  return scan;
}

bool scans(const Bytes& bytes) {
  BinaryPlistScan scan;
  return scanBinaryPlist(bytes, scan);
}

TEST(BinaryPlistScanTest, RefusesEveryMalformedInputTheReaderRefuses) {
  for (const MalformedInput& c : malformedInputs()) {
    SCOPED_TRACE(c.what);
    const Bytes bytes = c.make();
    EXPECT_FALSE(scans(bytes));
    expectAgreement(bytes);
  }
}

// A message whose parameters hold every type, shared objects and counts
// past 15.
Plist richMessage() {
  return D({{"Session", I(9)},
            {"Command", S("SyncRecords")},
            {"Params", richValue()},
            {"Sig", X(Bytes{1, 2, 3})}});
}

TEST(BinaryPlistScanTest, AgreesOnEveryCutAndCorruptionOfValidInputs) {
  const std::vector<Bytes> inputs = {encode(richMessage()), sharedChain(12).bytes(),
                                     small().bytes()};
  for (const Bytes& input : inputs) {
    ASSERT_TRUE(scans(input));
    for (size_t n = 0; n < input.size(); ++n) {
      SCOPED_TRACE("cut at " + std::to_string(n));
      EXPECT_FALSE(scans(Bytes(input.begin(), input.begin() + static_cast<long>(n))));
    }
    for (size_t i = 0; i < input.size(); ++i) {
      const uint8_t original = input[i];
      for (uint8_t r : {uint8_t{0x00}, uint8_t{0xFF}, static_cast<uint8_t>(original ^ 0x01),
                        static_cast<uint8_t>(original ^ 0x80), static_cast<uint8_t>(original + 1),
                        uint8_t{0x0F}, uint8_t{0xAF}, uint8_t{0x13}, uint8_t{0x60}}) {
        Bytes bad = input;
        bad[i] = r;
        SCOPED_TRACE("byte " + std::to_string(i) + " set to " + std::to_string(r));
        expectAgreement(bad);
      }
    }
  }
}

// Object 0: an array of `copies` references, to entries 1..copies of the
// offset table, which all point at the bytes of one dictionary of `keys`
// entries (with `share`, every reference is to entry 1 instead); then the
// keys and one integer value. The reader lays the dictionary out once per
// entry that it reaches it by, and refuses the input when that passes its
// budget.
Bytes repeatedDictionary(size_t copies, size_t keys, bool share) {
  RawPlist p;
  p.refSize = 2;
  p.offsetSize = 4;
  Bytes array = RawPlist::marker(0xA0, copies);
  for (size_t i = 0; i < copies; ++i) putBigEndian(array, share ? 1 : 1 + i, 2);
  p.add(array);
  const size_t firstKey = 1 + copies;
  const size_t value = firstKey + keys;
  Bytes dict = RawPlist::marker(0xD0, keys);
  for (size_t i = 0; i < keys; ++i) putBigEndian(dict, firstKey + i, 2);
  for (size_t i = 0; i < keys; ++i) putBigEndian(dict, value, 2);
  p.add(dict);
  for (size_t i = 1; i < copies; ++i) p.add({});  // entries pointed at the dictionary below
  for (size_t i = 0; i < keys; ++i) p.add(RawPlist::ascii("key" + std::to_string(i)));
  p.add(RawPlist::int8(7));
  Bytes bytes = p.bytes();
  // Point entries 2..copies at entry 1's offset: the empty objects above
  // take no bytes, so their offsets follow the dictionary; rewrite them.
  const size_t table = bytes.size() - 32 - p.objects.size() * 4;
  for (size_t i = 2; i <= copies; ++i)
    std::copy(bytes.begin() + static_cast<long>(table + 4),
              bytes.begin() + static_cast<long>(table + 8),
              bytes.begin() + static_cast<long>(table + 4 * i));
  return bytes;
}

TEST(BinaryPlistScanTest, RefusesExactlyWhatRunsPastTheReadersBudget) {
  struct Case {
    const char* what;
    Bytes input;
    bool accepted;
  };
  const Case cases[] = {
      {"one dictionary reached through 200 entries", repeatedDictionary(200, 200, false), false},
      {"the same dictionary through one entry 200 times", repeatedDictionary(200, 200, true), true},
      {"one dictionary through 20 entries", repeatedDictionary(20, 60, false), true},
      {"sixty-deep shared chain", sharedChain(60).bytes(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(readBinaryPlist(c.input) != nullptr, c.accepted);
    EXPECT_EQ(scans(c.input), c.accepted);
  }
  // Across the line, one more entry at a time: where the reader's further
  // blocks run out depends on the order and sizes of all it laid out.
  size_t accepted = 0;
  size_t refused = 0;
  for (size_t copies = 30; copies <= 130; ++copies) {
    SCOPED_TRACE(std::to_string(copies) + " entries");
    const Bytes input = repeatedDictionary(copies, 120, false);
    const bool read = readBinaryPlist(input) != nullptr;
    EXPECT_EQ(scans(input), read);
    ++(read ? accepted : refused);
  }
  EXPECT_GT(accepted, 0u);
  EXPECT_GT(refused, 0u);
}

// A dictionary of the keys "k<i>" for each i of `order`, in that order, one
// of them ("k<utf16>", when there) written in UTF-16, and one more key given
// last when `extra` is set.
Bytes largeDictionary(const std::vector<size_t>& order, size_t utf16, const std::string* extra) {
  RawPlist p;
  p.refSize = 2;
  p.offsetSize = 2;
  p.add({});
  p.add(RawPlist::int8(1));
  std::vector<uint64_t> keys;
  auto addKey = [&](const std::string& text, bool wide) {
    if (!wide) return p.add(RawPlist::ascii(text));
    Bytes o = RawPlist::marker(0x60, text.size());
    for (char c : text) putBigEndian(o, static_cast<uint8_t>(c), 2);
    return p.add(o);
  };
  for (size_t i : order) keys.push_back(addKey("k" + std::to_string(i), i == utf16));
  if (extra) keys.push_back(addKey(*extra, false));
  Bytes dict = RawPlist::marker(0xD0, keys.size());
  for (uint64_t k : keys) putBigEndian(dict, k, 2);
  for (size_t i = 0; i < keys.size(); ++i) putBigEndian(dict, 1, 2);
  p.objects[0] = dict;
  return p.bytes();
}

TEST(BinaryPlistScanTest, FindsAKeyGivenTwiceInAnyFormAndOrder) {
  std::vector<size_t> rising, shuffled;
  for (size_t i = 0; i < 40; ++i) rising.push_back(i);
  for (size_t i = 0; i < 40; ++i) shuffled.push_back((i * 17) % 40);
  const std::string twin = "k23";
  const std::string fresh = "k40";
  const std::string small2 = "k2";
  struct Case {
    const char* what;
    Bytes input;
    bool accepted;
  };
  const Case cases[] = {
      {"40 keys, distinct", largeDictionary(shuffled, 5, nullptr), true},
      {"40 keys in bytewise order", largeDictionary(rising, 99, &fresh), true},
      {"40 keys, the last again", largeDictionary(shuffled, 99, &twin), false},
      {"40 keys, one in UTF-16 and again in ASCII", largeDictionary(shuffled, 23, &twin), false},
      {"8 keys, the UTF-16 one again in ASCII",
       largeDictionary({3, 0, 7, 2, 6, 1, 5, 4}, 2, &small2), false},
      {"12 keys, one in UTF-16, distinct",
       largeDictionary({3, 0, 7, 11, 2, 6, 1, 5, 4, 10, 9, 8}, 7, &fresh), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(readBinaryPlist(c.input) != nullptr, c.accepted);
    EXPECT_EQ(scans(c.input), c.accepted);
  }
}

// A top dictionary of the raw key and value objects given.
Bytes rawDictionary(const std::vector<std::pair<Bytes, Bytes>>& entries) {
  RawPlist p;
  p.add({});
  Bytes dict = RawPlist::marker(0xD0, entries.size());
  for (size_t i = 0; i < entries.size(); ++i) dict.push_back(static_cast<uint8_t>(1 + i));
  for (size_t i = 0; i < entries.size(); ++i)
    dict.push_back(static_cast<uint8_t>(1 + entries.size() + i));
  p.objects[0] = dict;
  for (const auto& e : entries) p.add(e.first);
  for (const auto& e : entries) p.add(e.second);
  return p.bytes();
}

Bytes wide(const std::string& ascii) {
  Bytes o = RawPlist::marker(0x60, ascii.size());
  for (char c : ascii) putBigEndian(o, static_cast<uint8_t>(c), 2);
  return o;
}

TEST(BinaryPlistScanTest, ExtractsTheMessageFields) {
  const Bytes int16Session = [] {
    Bytes o = {0x14};
    o.insert(o.end(), 12, 0);
    putBigEndian(o, 4000000000u, 4);
    return o;
  }();
  struct Case {
    const char* what;
    Bytes input;
    bool dictionary;
    bool relays;
    uint32_t session;
    bool commandPresent;
    bool commandAscii;
    std::string command;
  };
  const Case cases[] = {
      {"a ping", encode(D({{"Command", S("Ping")}, {"Session", I(1)}})), true, true, 1, true, true,
       "Ping"},
      {"all four fields",
       encode(D({{"Session", I(4294967295)},
                 {"Command", S("Sync")},
                 {"Params", D({{"a", I(1)}})},
                 {"Sig", X({1})}})),
       true, true, 4294967295u, true, true, "Sync"},
      {"no command", encode(D({{"Session", I(0)}})), true, true, 0, false, false, ""},
      {"an empty command", encode(D({{"Session", I(3)}, {"Command", S("")}})), true, true, 3, true,
       true, ""},
      {"a UTF-16 command", encode(D({{"Session", I(2)}, {"Command", S("Caf\xC3\xA9")}})), true,
       true, 2, true, false, ""},
      {"session in 16 bytes", rawDictionary({{RawPlist::ascii("Session"), int16Session}}), true,
       true, 4000000000u, false, false, ""},
      {"keys in UTF-16",
       rawDictionary(
           {{wide("Session"), RawPlist::int8(5)}, {wide("Command"), RawPlist::ascii("Go")}}),
       true, true, 5, true, true, "Go"},
      {"session 2^32", encode(D({{"Session", I(4294967296)}, {"Command", S("Ping")}})), true, false,
       0, true, true, "Ping"},
      {"negative session", encode(D({{"Session", I(-1)}})), true, false, 0, false, false, ""},
      {"session a string", encode(D({{"Session", S("1")}})), true, false, 0, false, false, ""},
      {"no session", encode(D({{"Command", S("Ping")}})), true, false, 0, true, true, "Ping"},
      {"command an integer", encode(D({{"Session", I(1)}, {"Command", I(4)}})), true, false, 0,
       true, false, ""},
      {"params an array", encode(D({{"Session", I(1)}, {"Params", A({})}})), true, false, 0, false,
       false, ""},
      {"sig a string", encode(D({{"Session", I(1)}, {"Sig", S("x")}})), true, false, 0, false,
       false, ""},
      {"a fifth key", encode(D({{"Session", I(1)}, {"Command", S("Ping")}, {"Extra", B(true)}})),
       true, false, 0, true, true, "Ping"},
      {"a key that differs in case", encode(D({{"Session", I(1)}, {"command", S("Ping")}})), true,
       false, 0, false, false, ""},
      {"an array at the top", encode(A({S("Session"), I(1)})), false, false, 0, false, false, ""},
      {"a string at the top", encode(S("Command")), false, false, 0, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.input.empty());
    const TQMessageScan scan = expectAgreement(c.input);
    EXPECT_EQ(scan.dictionary, c.dictionary);
    EXPECT_EQ(scan.relaysUnchanged, c.relays);
    EXPECT_EQ(scan.session, c.session);
    EXPECT_EQ(scan.commandPresent, c.commandPresent);
    EXPECT_EQ(scan.commandAscii, c.commandAscii);
    EXPECT_EQ(std::string(scan.command), c.command);
  }
  // "Session" given in both forms is one key given twice.
  EXPECT_FALSE(scans(rawDictionary(
      {{RawPlist::ascii("Session"), RawPlist::int8(5)}, {wide("Session"), RawPlist::int8(5)}})));
}

// {"Session": 1, "Command": "Ping", "Params": {"x": 5, "y": 6}} laid out as a
// writer would, objects 0 to 8 in that order; the variants below change one
// thing of it.
RawPlist pingMessage() {
  RawPlist p;
  p.add({});
  p.add(RawPlist::ascii("Session"));
  p.add(RawPlist::ascii("Command"));
  p.add(RawPlist::ascii("Params"));
  p.add(RawPlist::int8(1));
  p.add(RawPlist::ascii("Ping"));
  p.add({});
  p.add(RawPlist::ascii("x"));
  p.add(RawPlist::ascii("y"));
  p.add(RawPlist::int8(5));
  p.add(RawPlist::int8(6));
  p.objects[0] = p.dict({{1, 4}, {2, 5}, {3, 6}});
  p.objects[6] = p.dict({{7, 9}, {8, 10}});
  return p;
}

// Where each object of `p` begins when laid out as RawPlist::bytes lays it.
std::vector<uint64_t> offsetsOf(const RawPlist& p) {
  std::vector<uint64_t> out;
  uint64_t at = 8;
  for (const Bytes& o : p.objects) {
    out.push_back(at);
    at += o.size();
  }
  return out;
}

const std::string kStray = "SECRET-NOT-IN-THE-VALUE";

// A scan proves that a body holds its values and nothing else only when
// every byte is the header, an object reached from the top, the offset
// table or the trailer, each byte in one only. Every input here is valid
// (reader and scan accept it, with the same message fields); only the
// layout differs.
TEST(BinaryPlistScanTest, TellsBodiesThatHoldNothingButTheirValues) {
  const Bytes stray(kStray.begin(), kStray.end());
  struct Case {
    const char* what;
    Bytes input;
    bool valuesOnly;
  };
  std::vector<Case> cases;
  cases.push_back({"laid out as a writer does", pingMessage().bytes(), true});
  cases.push_back(
      {"our writer's message with shared objects and long counts", encode(richMessage()), true});
  cases.push_back({"our writer's array at the top",
                   encode(A({S("a"), I(1), B(true), B(false), R(0.5)})), true});
  {
    RawPlist p = pingMessage();
    p.refSize = 2;
    p.offsetSize = 4;
    p.objects[0] = p.dict({{1, 4}, {2, 5}, {3, 6}});
    p.objects[6] = p.dict({{7, 9}, {8, 10}});
    cases.push_back({"wider references and offsets than needed", p.bytes(), true});
  }
  {
    // Object 4 (the session) and 5 (the name) swap places in the bytes:
    // the table is not in the order of the bytes, and still covers them.
    RawPlist p = pingMessage();
    std::swap(p.objects[4], p.objects[5]);
    const std::vector<uint64_t> at = offsetsOf(p);
    p.offsetOverride = {{4, at[5]}, {5, at[4]}};
    cases.push_back({"offset table out of the bytes' order", p.bytes(), true});
  }
  {
    RawPlist p = pingMessage();
    p.objects[5].insert(p.objects[5].end(), stray.begin(), stray.end());
    cases.push_back({"bytes between two objects", p.bytes(), false});
  }
  {
    RawPlist p = pingMessage();
    p.objects[10].insert(p.objects[10].end(), stray.begin(), stray.end());
    cases.push_back({"bytes between the last object and the table", p.bytes(), false});
  }
  {
    Bytes b = pingMessage().bytes();
    b.insert(b.end() - 32, stray.begin(), stray.end());
    cases.push_back({"bytes between the table and the trailer", b, false});
  }
  for (const auto& [i, what] :
       {std::pair<size_t, const char*>{0, "the first unused trailer byte set"},
        {4, "the last unused trailer byte set"},
        {5, "a sort version"}}) {
    Bytes b = pingMessage().bytes();
    b[b.size() - 32 + i] = 0x53;
    cases.push_back({what, b, false});
  }
  {
    RawPlist p = pingMessage();
    p.add(RawPlist::ascii(kStray));
    cases.push_back({"an entry that nothing references", p.bytes(), false});
  }
  {
    RawPlist p = pingMessage();
    p.offsetSize = 2;
    p.add({});
    p.offsetOverride = {{11, 0xFFFF}};
    cases.push_back({"an unreferenced entry pointing past the end", p.bytes(), false});
  }
  {
    // "x" and "y" take their values from one integer's bytes.
    RawPlist p = pingMessage();
    p.objects[10] = {};
    const std::vector<uint64_t> at = offsetsOf(p);
    p.offsetOverride = {{10, at[9]}};
    cases.push_back({"two entries at the same bytes", p.bytes(), false});
  }
  {
    // The value of "y" is the integer that lies inside the data of "x".
    RawPlist p = pingMessage();
    p.objects[9] = {0x42, 0x10, 0x06};
    p.objects[10] = stray;
    const std::vector<uint64_t> at = offsetsOf(p);
    p.offsetOverride = {{10, at[9] + 1}};
    cases.push_back({"an object inside another", p.bytes(), false});
  }
  {
    // As above, and a gap of the overlap's size elsewhere: the objects'
    // bytes add up to the span, yet they do not cover it.
    RawPlist p = pingMessage();
    p.objects[9] = {0x42, 0x10, 0x06};
    p.objects[10] = {0x00, 0x00};
    const std::vector<uint64_t> at = offsetsOf(p);
    p.offsetOverride = {{10, at[9] + 1}};
    cases.push_back({"an overlap and a gap of the same size", p.bytes(), false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(readBinaryPlist(c.input)) << "the input must be valid";
    const TQMessageScan scan = expectAgreement(c.input);
    EXPECT_EQ(scan.valuesOnly, c.valuesOnly);
  }
}

// The thread's table is reused from scan to scan: a scan after a larger one
// (whose objects' entries are left behind) or after one that failed midway
// sees none of their state.
TEST(BinaryPlistScanTest, ScansAfterOthersSeeNoneOfTheirState) {
  const Bytes large = encode(richMessage());
  const Bytes tiny = encode(D({{"Command", S("Ping")}, {"Session", I(1)}}));
  RawPlist cycle;
  cycle.add({});
  cycle.add({});
  cycle.objects[0] = cycle.array({1});
  cycle.objects[1] = cycle.array({0});
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(scans(large));
    EXPECT_FALSE(scans(cycle.bytes()));
    const TQMessageScan scan = expectAgreement(tiny);
    EXPECT_TRUE(scan.relaysUnchanged);
    EXPECT_EQ(scan.command, "Ping");
  }
}

}  // namespace

namespace {

// The offset of the first occurrence of `needle` in `bytes`.
size_t find(const Bytes& bytes, const Bytes& needle) {
  const auto at = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end());
  EXPECT_NE(at, bytes.end());
  return static_cast<size_t>(at - bytes.begin());
}

// A stream of frames of one kind, as a device sends them: each frame is
// the one before with one thing changed. Frames alike but for the values of
// their numbers, reals, dates and data are answered from the pattern the
// scan keeps of the last small input; whatever is changed, the scan answers
// what the reader answers and finds the session and command of each frame
// as it is, and every change that the reader refuses is refused.
TEST(BinaryPlistScanTest, FramesOfOneKindInARowAnswerWhatTheReaderAnswers) {
  const Bytes first = encode(D({{"Session", U(0x1122334455667788ull)},
                                {"Command", S("Status")},
                                {"Params", D({{"State", S("ready")},
                                              {"When", T(730989296.0)},
                                              {"Ratio", R(0.5)},
                                              {"Huge", U(0x8000000000000005ull)},
                                              {"Digest", X(Bytes{1, 2, 3, 4})}})}}));
  // Where each value lies: the 8-byte session after its marker 0x13, the
  // 16-byte integer after 0x14, the text "ready", the data.
  const size_t session = find(first, {0x13, 0x11, 0x22}) + 1;
  const size_t huge = find(first, {0x14}) + 1;
  const size_t ready = find(first, {'r', 'e', 'a', 'd', 'y'});
  const size_t digest = find(first, {1, 2, 3, 4});
  struct Change {
    const char* what;
    size_t at;
    Bytes bytes;
    bool accepted;
  };
  const Change changes[] = {
      {"the same frame", session, {0x11}, true},
      {"a session that fits 32 bits", session, {0, 0, 0, 0, 0, 0, 0, 7}, true},
      {"the session 0", session, {0, 0, 0, 0, 0, 0, 0, 0}, true},
      {"a session above 32 bits", session, {0, 0, 0, 1, 0, 0, 0, 0}, true},
      {"a negative session", session, {0x80, 0, 0, 0, 0, 0, 0, 1}, true},
      {"the session 2^32 - 1", session, {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, true},
      {"other data", digest, {9, 9, 9, 9}, true},
      {"a text byte outside ASCII", ready + 2, {0x80}, false},
      {"the text changed within ASCII", ready, {'R'}, true},
      {"a 16-byte integer out of range", huge, {0, 0, 0, 0, 0, 0, 0, 1}, false},
      {"a 16-byte integer of -2^63 + 5",
       huge,
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       true},
      {"a 16-byte integer below -2^63", huge + 8, {0x00}, false},
      {"the session's marker made a 16-byte integer", session - 1, {0x14}, false},
      {"a session again", session, {0, 0, 0, 0, 0, 0, 0, 42}, true},
  };
  Bytes frame = first;
  expectAgreement(frame);
  expectAgreement(frame);
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    Bytes changed = frame;
    std::copy(change.bytes.begin(), change.bytes.end(), changed.begin() + change.at);
    // Twice: once after the frame before, once after itself.
    for (int round = 0; round < 2; ++round) {
      const TQMessageScan scan = expectAgreement(changed);
      EXPECT_EQ(scans(changed), change.accepted);
      EXPECT_EQ(scan.commandAscii, change.accepted);
    }
    // The refused change is not kept; the next frame is the last one
    // accepted with its own change.
    if (change.accepted) frame = changed;
  }
}

}  // namespace
