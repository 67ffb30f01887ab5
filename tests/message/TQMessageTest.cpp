// The message record: its two readers, its dictionary and byte forms, the
// session counter and the text form.
#include "message/TQMessage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "logging/TQLogging.h"
#include "platform/plist/BinaryPlist.h"

namespace {

Plist str(const char* s) { return PlistValue::string(s); }
// The bytes have a leading zero digit in 0x01 and 0x02 and the top bit set in 0xff, so a text form
// that drops zeros or treats bytes as signed would not give the expected <0102ff>.
Plist sigBytes() { return PlistValue::data(PlistValue::Bytes{0x01, 0x02, 0xff}); }
// Mutable because one test adds a key after a message has taken the dictionary. It is built anew
// on each call, so such a change stays inside that test.
MutablePlist params() { return PlistValue::dictionary({{"LibraryID", str("lib-1")}}); }

// Keys come back in the order dictItems() yields them, and callers compare whole vectors, so a
// changed order fails a test just as a missing or extra key does. The argument must be a non-null
// dictionary, because the result of dictItems() is dereferenced unchecked. Each key is copied, so
// the list may outlive a temporary dictionary.
std::vector<std::string> keysOf(const Plist& dict) {
  std::vector<std::string> keys;
  for (const auto& entry : *dict->dictItems()) keys.push_back(std::string(entry.key));
  return keys;
}

// Collects every log line made while it lives.
class LogCapture {
 public:
  // The observer captures a bare this, so the object must stay where it was built until its
  // destructor has taken the observer away again.
  LogCapture() {
    TQLogSetObserverForTesting([this](const TQLogRecord& r) {
      std::lock_guard<std::mutex> lock(_mutex);
      _lines.push_back({r.category, r.level, std::string(r.message)});
    });
  }
  // Sets an empty observer instead of putting back an earlier one, so two captures must not
  // overlap: once the inner one ended, the outer one would collect nothing more.
  ~LogCapture() { TQLogSetObserverForTesting({}); }
  struct Line {
    std::string category;
    int level;
    std::string message;
  };
  // Returns a copy made under the lock, so a test can index it without holding the mutex. Tests
  // call this right after the code under test and wait for nothing, which relies on the observer
  // having run by the time the log call returns.
  std::vector<Line> lines() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _lines;
  }

 private:
  // Guards _lines, which the observer appends to and lines() copies.
  std::mutex _mutex;
  std::vector<Line> _lines;
};

// The counter is process-wide: every test starts from a fresh 0.
class TQMessageTest : public ::testing::Test {
 protected:
  void SetUp() override { TQMessage::setSessionNumber(0); }
  void TearDown() override { TQMessage::setSessionNumber(0); }
};

// Every combination of set fields: each set field is in the dictionary,
// whatever is missing before it (a signature without parameters, or
// parameters without a command name, used to be dropped), and the byte form
// carries the same fields.
struct FieldsCase {
  // Serves both as the printed value and as the last part of the generated test name, so it must
  // be unique within the suite and hold no spaces or punctuation.
  const char* label;
  bool name, params, sig;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FieldsCase. Without it a failure would show the raw bytes of the struct instead of the label.
void PrintTo(const FieldsCase& c, std::ostream* os) { *os << c.label; }

// Does not derive from TQMessageTest, so the session counter is not reset around these cases. They
// pass their session number explicitly and must not depend on the counter.
class DictionaryFormTest : public ::testing::TestWithParam<FieldsCase> {};

TEST_P(DictionaryFormTest, EverySetFieldIsKeptInBothForms) {
  const FieldsCase& c = GetParam();
  auto message =
      TQMessage::messageWithName(c.name ? str("Pong") : nullptr, c.params ? params() : nullptr, 41);
  if (c.sig) message->setSig(sigBytes());

  Plist dict = message->dictionary();
  std::vector<std::string> expected;
  if (c.name) expected.push_back("Command");
  if (c.params) expected.push_back("Params");
  expected.push_back("Session");
  if (c.sig) expected.push_back("Sig");
  EXPECT_EQ(keysOf(dict), expected);
  EXPECT_EQ(dict->get("Session")->uint64Value(), 41u);
  // The dictionary shares the message's values.
  EXPECT_EQ(dict->get("Command"), message->name());
  EXPECT_EQ(dict->get("Params"), message->parameters());
  EXPECT_EQ(dict->get("Sig"), message->sig());

  auto bytes = message->data();
  ASSERT_TRUE(bytes);
  auto back = TQMessage::messageFromData(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sessionNumber(), 41u);
  EXPECT_TRUE(plistEqual(back->name(), message->name()));
  EXPECT_TRUE(plistEqual(back->parameters(), message->parameters()));
  EXPECT_TRUE(plistEqual(back->sig(), message->sig()));
  EXPECT_EQ(back->name() != nullptr, c.name);
  EXPECT_EQ(back->parameters() != nullptr, c.params);
  EXPECT_EQ(back->sig() != nullptr, c.sig);
}

INSTANTIATE_TEST_SUITE_P(AllCombinations, DictionaryFormTest,
                         ::testing::Values(FieldsCase{"Nothing", false, false, false},
                                           FieldsCase{"NameOnly", true, false, false},
                                           FieldsCase{"ParamsWithoutName", false, true, false},
                                           FieldsCase{"SigWithoutNameOrParams", false, false, true},
                                           FieldsCase{"NameAndParams", true, true, false},
                                           FieldsCase{"SigWithoutParams", true, false, true},
                                           FieldsCase{"ParamsAndSigWithoutName", false, true, true},
                                           FieldsCase{"AllFour", true, true, true}),
                         [](const auto& tc) { return std::string(tc.param.label); });

TEST_F(TQMessageTest, RelayedMessageWithSignatureButNoParametersKeepsItsSignature) {
  MutablePlist in = PlistValue::dictionary(
      {{"Session", PlistValue::integer(3)}, {"Command", str("Sync")}, {"Sig", sigBytes()}});
  TQMessage message(in);
  Plist out = message.dictionary();
  EXPECT_TRUE(plistEqual(out, in));
}

TEST_F(TQMessageTest, RelayedMessageOfFourByteRealsKeepsItsSize) {
  PlistValue::ArrayItems samples;
  for (int i = 0; i < 1000; ++i)
    samples.push_back(PlistValue::real32(static_cast<float>(i) / 8.0f));
  auto sent = TQMessage::messageWithName(
      PlistValue::string("Samples"),
      PlistValue::dictionary({{"Values", PlistValue::array(std::move(samples))}}), 9);
  const std::optional<std::vector<uint8_t>> bytes = sent->data();
  ASSERT_TRUE(bytes);
  // Read and written again, as the link and the parent link relay it.
  auto relayed = TQMessage::messageFromData(*bytes);
  ASSERT_TRUE(relayed);
  const std::optional<std::vector<uint8_t>> again = relayed->data();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), bytes->size());
  EXPECT_EQ(*again, *bytes);
  EXPECT_EQ(relayed->parameterForKey("Values")->count(), 1000u);
  EXPECT_EQ((*relayed->parameterForKey("Values")->arrayItems())[999]->realWidth(), 4u);
}

// The readers: each field keeps only a value of its own type; the others
// are untouched by a neighbour's wrong type.
struct WrongTypeCase {
  const char* label;
  // Names the entry to be replaced, and also decides which one of the expectations in the test
  // turns round.
  const char* key;
  Plist value;
};

void PrintTo(const WrongTypeCase& c, std::ostream* os) { *os << c.label; }

class WrongTypeTest : public ::testing::TestWithParam<WrongTypeCase> {};

TEST_P(WrongTypeTest, LeavesOnlyThatFieldEmpty) {
  const WrongTypeCase& c = GetParam();
  MutablePlist dict = PlistValue::dictionary({{"Session", PlistValue::integer(9)},
                                              {"Command", str("Ping")},
                                              {"Params", params()},
                                              {"Sig", sigBytes()}});
  dict->set(c.key, c.value);
  for (const auto& message :
       {std::make_shared<TQMessage>(dict), TQMessage::messageFromDictionary(dict)}) {
    const std::string key = c.key;
    EXPECT_EQ(message->sessionNumber(), key == "Session" ? 0u : 9u);
    EXPECT_EQ(message->name() == nullptr, key == "Command");
    EXPECT_EQ(message->parameters() == nullptr, key == "Params");
    EXPECT_EQ(message->sig() == nullptr, key == "Sig");
    EXPECT_FALSE(message->dictionary()->get(key) && key != "Session");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Readers, WrongTypeTest,
    ::testing::Values(WrongTypeCase{"SessionString", "Session", str("12")},
                      WrongTypeCase{"SessionDate", "Session", PlistValue::date(12.0)},
                      WrongTypeCase{"SessionData", "Session",
                                    PlistValue::data(PlistValue::Bytes{12})},
                      WrongTypeCase{"CommandInteger", "Command", PlistValue::integer(1)},
                      WrongTypeCase{"CommandData", "Command", sigBytes()},
                      WrongTypeCase{"ParamsArray", "Params", PlistValue::array({str("x")})},
                      WrongTypeCase{"ParamsString", "Params", str("x")},
                      WrongTypeCase{"SigString", "Sig", str("0102ff")},
                      WrongTypeCase{"SigDictionary", "Sig", params()}),
    [](const auto& tc) { return std::string(tc.param.label); });

// A session outside 32 bits keeps its low 32 bits. One given as a real or a
// boolean is taken as the number it is, so that a relayed message keeps its
// sender's session: a real is cut toward zero and then brought into 32 bits
// as an integer is; a NaN or an infinity has no such number and reads as 0.
// The same through the byte form, which is how a message from the device
// arrives.
TEST_F(TQMessageTest, SessionNumbersAreReadModulo2To32) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    Plist value;
    uint32_t expected;
  };
  const Case cases[] = {
      {PlistValue::integer(0), 0u},
      {PlistValue::integer(4294967295), 4294967295u},
      {PlistValue::integer(4294967296), 0u},
      {PlistValue::integer(4294967296 + 5), 5u},
      {PlistValue::integer(-1), 4294967295u},
      {PlistValue::integer(-4294967296), 0u},
      {PlistValue::integer(std::numeric_limits<int64_t>::min()), 0u},
      {PlistValue::integer(std::numeric_limits<int64_t>::max()), 4294967295u},
      {PlistValue::unsignedInteger(uint64_t{1} << 63), 0u},
      {PlistValue::unsignedInteger(std::numeric_limits<uint64_t>::max()), 4294967295u},
      {PlistValue::real(12.0), 12u},
      {PlistValue::real(12.9), 12u},
      {PlistValue::real(0.5), 0u},
      {PlistValue::real(-0.5), 0u},
      {PlistValue::real(-0.0), 0u},
      {PlistValue::real(-1.0), 4294967295u},
      {PlistValue::real(-1.5), 4294967295u},
      {PlistValue::real(4294967295.0), 4294967295u},
      {PlistValue::real(4294967295.75), 4294967295u},
      {PlistValue::real(4294967296.0), 0u},
      {PlistValue::real(4294967296.0 + 5.5), 5u},
      {PlistValue::real(-4294967296.0), 0u},
      {PlistValue::real(-4294967296.0 - 2.0), 4294967294u},
      // Beyond 64 bits a real is still an exact integer with exact low bits:
      // 2^64 + 2^12 and -(2^70) - 2^20.
      {PlistValue::real(18446744073709551616.0 + 4096.0), 4096u},
      {PlistValue::real(-1180591620717411303424.0 - 1048576.0), 4293918720u},
      {PlistValue::real(1e300), 0u},
      {PlistValue::real(std::numeric_limits<double>::max()), 0u},
      {PlistValue::real(std::numeric_limits<double>::denorm_min()), 0u},
      {PlistValue::real(std::numeric_limits<double>::quiet_NaN()), 0u},
      {PlistValue::real(kInf), 0u},
      {PlistValue::real(-kInf), 0u},
      {PlistValue::boolean(true), 1u},
      {PlistValue::boolean(false), 0u},
  };
  for (const auto& c : cases) {
    const Plist dict = PlistValue::dictionary({{"Session", c.value}});
    TQMessage message(dict);
    EXPECT_EQ(message.sessionNumber(), c.expected) << c.value->describe();
    EXPECT_EQ(message.dictionary()->get("Session")->uint64Value(), c.expected)
        << c.value->describe();
    const std::optional<std::vector<uint8_t>> bytes = writeBinaryPlist(dict);
    ASSERT_TRUE(bytes) << c.value->describe();
    const auto decoded = TQMessage::messageFromData(*bytes);
    ASSERT_TRUE(decoded) << c.value->describe();
    EXPECT_EQ(decoded->sessionNumber(), c.expected) << c.value->describe();
  }
}

TEST_F(TQMessageTest, NullAndNonDictionariesGiveAnEmptyMessage) {
  for (const Plist& in : {Plist(), Plist(PlistValue::array({str("Command")})), str("Pong"),
                          Plist(PlistValue::dictionary())}) {
    for (const auto& message :
         {std::make_shared<TQMessage>(in), TQMessage::messageFromDictionary(in)}) {
      EXPECT_EQ(message->sessionNumber(), 0u);
      EXPECT_FALSE(message->name());
      EXPECT_FALSE(message->parameters());
      EXPECT_FALSE(message->sig());
      EXPECT_EQ(keysOf(message->dictionary()), std::vector<std::string>{"Session"});
    }
  }
}

TEST_F(TQMessageTest, ReadersShareValuesIgnoreOtherKeysAndLeaveTheCounterAlone) {
  MutablePlist p = params();
  MutablePlist in = PlistValue::dictionary({{"Session", PlistValue::integer(77)},
                                            {"Command", str("Sync")},
                                            {"Params", p},
                                            {"Extra", str("dropped")}});
  TQMessage::setSessionNumber(500);
  auto message = TQMessage::messageFromDictionary(in);
  EXPECT_EQ(message->sessionNumber(), 77u);
  EXPECT_EQ(TQMessage::currentSessionNumber(), 500u);
  EXPECT_EQ(message->parameters(), p);  // the same object, not a copy
  p->set("Added", PlistValue::integer(1));
  EXPECT_TRUE(message->parameterForKey("Added"));
  EXPECT_EQ(keysOf(message->dictionary()),
            (std::vector<std::string>{"Command", "Params", "Session"}));
}

TEST_F(TQMessageTest, SettersKeepOnlyValuesOfTheirType) {
  TQMessage message;
  message.setName(str("A"));
  message.setParameters(params());
  message.setSig(sigBytes());
  // Makes sure that the nulls below come from the second round of setters and not from fields that
  // were never filled.
  ASSERT_TRUE(message.name() && message.parameters() && message.sig());

  // A value of the wrong type clears the field; the earlier value does not stay. nameString() and
  // parameterForKey() follow, giving null once the name or the parameters are gone.
  message.setName(PlistValue::integer(5));
  message.setParameters(PlistValue::array());
  message.setSig(str("<0102>"));
  EXPECT_FALSE(message.name());
  EXPECT_FALSE(message.nameString());
  EXPECT_FALSE(message.parameters());
  EXPECT_FALSE(message.sig());
  EXPECT_FALSE(message.parameterForKey("LibraryID"));
}

TEST_F(TQMessageTest, ParameterForKey) {
  auto message = TQMessage::messageWithName("Capabilities", params());
  ASSERT_TRUE(message->parameterForKey("LibraryID"));
  EXPECT_EQ(*message->parameterForKey("LibraryID")->stringValue(), "lib-1");
  EXPECT_FALSE(message->parameterForKey("Missing"));
  ASSERT_TRUE(message->nameString());
  EXPECT_EQ(*message->nameString(), "Capabilities");
}

TEST_F(TQMessageTest, MadeMessagesTakeTheCounterWithoutAdvancingIt) {
  // Without a session argument the message takes the current counter, which SetUp left at 0.
  auto invalid = TQMessage::messageWithName("ConnectionInvalid", nullptr);
  EXPECT_EQ(invalid->sessionNumber(), 0u);
  EXPECT_TRUE(plistEqual(invalid->dictionary(),
                         PlistValue::dictionary({{"Session", PlistValue::integer(0)},
                                                 {"Command", str("ConnectionInvalid")}})));

  TQMessage::setSessionNumber(12);
  EXPECT_EQ(TQMessage::messageWithName("Pong", nullptr)->sessionNumber(), 12u);
  // An explicit session wins over the counter. Neither this call nor the one before it moves the
  // counter, as the next line checks.
  EXPECT_EQ(TQMessage::messageWithName(str("Pong"), nullptr, 7)->sessionNumber(), 7u);
  EXPECT_EQ(TQMessage::currentSessionNumber(), 12u);

  // A name that is not a string and parameters that are not a dictionary.
  auto odd = TQMessage::messageWithName(PlistValue::integer(1), str("x"));
  EXPECT_FALSE(odd->name());
  EXPECT_FALSE(odd->parameters());
  // The cast selects the overload for C strings, where a null pointer means a message without a
  // name.
  EXPECT_FALSE(TQMessage::messageWithName(static_cast<const char*>(nullptr), nullptr)->name());
}

TEST_F(TQMessageTest, SessionCounterAdvancesAndWraps) {
  // Returns the number it has just advanced to, so the first call after a reset to 0 gives 1 and
  // the current number then equals the last one returned.
  EXPECT_EQ(TQMessage::nextSessionNumber(), 1u);
  EXPECT_EQ(TQMessage::nextSessionNumber(), 2u);
  EXPECT_EQ(TQMessage::currentSessionNumber(), 2u);
  TQMessage::setSessionNumber(4294967295u);
  EXPECT_EQ(TQMessage::currentSessionNumber(), 4294967295u);
  // 4294967295 + 1 wraps to 0, the same number a fresh counter has, so 0 does not prove that no
  // session was ever started.
  EXPECT_EQ(TQMessage::nextSessionNumber(), 0u);
  EXPECT_EQ(TQMessage::currentSessionNumber(), 0u);
}

// Undecodable bytes, and bytes whose top value is no dictionary: null and
// exactly one level-3 line in the message record's category.
TEST_F(TQMessageTest, BytesThatHoldNoMessageGiveNullAndOneErrorLine) {
  const std::vector<uint8_t> garbage = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'l', 'i', 's', 't'};
  std::vector<uint8_t> truncated = *TQMessage::messageWithName("Pong", params())->data();
  // A binary property list ends in a 32-byte trailer. Taking off 5 bytes leaves the header and the
  // objects whole but spoils the trailer.
  truncated.resize(truncated.size() - 5);
  // The first three inputs cannot be decoded at all. The last three are valid property lists whose
  // top value is an array, a string and an integer. Both kinds must end in the same way.
  const std::vector<std::vector<uint8_t>> inputs = {
      {},
      garbage,
      truncated,
      *writeBinaryPlist(PlistValue::array({str("Command"), str("Pong")})),
      *writeBinaryPlist(str("Pong")),
      *writeBinaryPlist(PlistValue::integer(4)),
  };
  for (size_t i = 0; i < inputs.size(); ++i) {
    // Created anew for each input, so every round counts from zero lines. The inputs were built
    // before it, so nothing logged while building them would be counted.
    LogCapture log;
    EXPECT_FALSE(TQMessage::messageFromData(inputs[i])) << "input " << i;
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << "input " << i;
    EXPECT_EQ(lines[0].level, 3);
    EXPECT_EQ(lines[0].category, "TQFramework");
    EXPECT_TRUE(lines[0].message.starts_with("Couldn't create message, data ")) << lines[0].message;
  }
}

TEST_F(TQMessageTest, TheErrorLineShowsShortBytesWholeAndCutsLongOnes) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string expected;
  };
  // Only the first 64 bytes are to appear, as 128 hex digits of "ab", followed by the full length
  // of 100000. This keeps a large bad frame from filling the log.
  std::vector<uint8_t> large(100000, 0xab);
  std::string first64;
  for (int i = 0; i < 64; ++i) first64 += "ab";
  const Case cases[] = {
      {{}, "Couldn't create message, data <>"},
      {{0x00, 0x7f, 0xff}, "Couldn't create message, data <007fff>"},
      {large, "Couldn't create message, data <" + first64 + "... (100000 bytes)>"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_FALSE(TQMessage::messageFromData(c.bytes));
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, c.expected);
  }
}

TEST_F(TQMessageTest, DecodableMessageLogsNothing) {
  auto bytes = TQMessage::messageWithName(str("Pong"), params(), 4294967295u)->data();
  ASSERT_TRUE(bytes);
  // Starts after the bytes have been made, so it listens to the read alone.
  LogCapture log;
  auto message = TQMessage::messageFromData(*bytes);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->sessionNumber(), 4294967295u);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(TQMessageTest, UnserialisableParametersGiveNoBytesAndLeaveTheBufferAlone) {
  // 0xff and 0xfe never occur in UTF-8, so this string has no valid text form to write. The length
  // is given explicitly to the std::string constructor.
  auto message = TQMessage::messageWithName(
      "Sync", PlistValue::dictionary({{"Bad", PlistValue::string(std::string("\xff\xfe", 2))}}));
  EXPECT_FALSE(message->data());
  // Filled beforehand, so that output cleared or partly written before the failure would be seen.
  std::vector<uint8_t> out = {1, 2, 3};
  EXPECT_FALSE(message->appendData(out));
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(TQMessageTest, AppendDataAddsTheByteFormAfterWhatIsThere) {
  auto message = TQMessage::messageWithName(str("Pong"), params(), 5);
  std::vector<uint8_t> out = {9, 9};
  ASSERT_TRUE(message->appendData(out));
  auto bytes = message->data();
  ASSERT_TRUE(bytes);
  // Must hold before the next line, which skips two bytes and compares the rest with the byte
  // form.
  ASSERT_EQ(out.size(), bytes->size() + 2);
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 2, out.end()), *bytes);
  // The byte form starts with the eight-byte signature of a binary property list.
  EXPECT_TRUE(std::equal(bytes->begin(), bytes->begin() + 8, "bplist00"));
}

TEST_F(TQMessageTest, DescriptionText) {
  struct Case {
    std::shared_ptr<TQMessage> message;
    const char* expected;
  };
  auto withSig = TQMessage::messageWithName(str("Capabilities"), params(), 4294967295u);
  withSig->setSig(sigBytes());
  auto sigNoParams = TQMessage::messageWithName(str("Sync"), nullptr, 2);
  sigNoParams->setSig(sigBytes());
  const Case cases[] = {
      {TQMessage::messageWithName(str("Capabilities"), params(), 0),
       "<Session: 0, Command: Capabilities, Params: {\"LibraryID\" = \"lib-1\"; }>"},
      {withSig,
       "<Session: 4294967295, Command: Capabilities, Params: {\"LibraryID\" = \"lib-1\"; }, "
       "Sig:<0102ff>>"},
      {sigNoParams, "<Session: 2, Command: Sync, Params: (null), Sig:<0102ff>>"},
      {std::make_shared<TQMessage>(), "<Session: 0, Command: (null), Params: (null)>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.message->description(), c.expected);
}

}  // namespace

namespace {

// A dictionary of the given entries, as the parent or the device sends it.
Plist dictOf(std::initializer_list<std::pair<std::string, Plist>> entries) {
  return PlistValue::dictionary(entries);
}

}  // namespace

// A message read from bytes keeps them exactly when its dictionary is what
// it would write again; it then writes those very bytes, and otherwise it
// is encoded from its fields as before.
TEST_F(TQMessageTest, BytesAreKeptExactlyWhenTheDictionaryWouldBeWrittenAgainUnchanged) {
  struct Case {
    const char* what;
    Plist dictionary;
    bool kept;
  };
  const Case cases[] = {
      {"all four fields",
       dictOf({{"Session", PlistValue::integer(7)},
               {"Command", str("Sync")},
               {"Params", params()},
               {"Sig", sigBytes()}}),
       true},
      {"session alone", dictOf({{"Session", PlistValue::integer(0)}}), true},
      {"largest session",
       dictOf({{"Session", PlistValue::unsignedInteger(4294967295u)}, {"Command", str("A")}}),
       true},
      {"no session", dictOf({{"Command", str("Sync")}, {"Params", params()}}), false},
      {"negative session", dictOf({{"Session", PlistValue::integer(-1)}, {"Command", str("A")}}),
       false},
      {"session above 32 bits", dictOf({{"Session", PlistValue::integer(4294967296)}}), false},
      {"real session", dictOf({{"Session", PlistValue::real(3.0)}}), false},
      {"boolean session", dictOf({{"Session", PlistValue::boolean(true)}}), false},
      {"command not a string",
       dictOf({{"Session", PlistValue::integer(1)}, {"Command", PlistValue::integer(2)}}), false},
      {"params not a dictionary",
       dictOf({{"Session", PlistValue::integer(1)}, {"Params", str("p")}}), false},
      {"sig not data", dictOf({{"Session", PlistValue::integer(1)}, {"Sig", str("s")}}), false},
      {"another key",
       dictOf({{"Session", PlistValue::integer(1)}, {"Command", str("A")}, {"Extra", str("x")}}),
       false},
      // Names that a batch does not keep in place: they are read as before.
      {"a long name",
       dictOf({{"Session", PlistValue::integer(1)},
               {"Command", PlistValue::string(std::string(60, 'L'))}}),
       true},
      {"a name in UTF-16",
       dictOf({{"Session", PlistValue::integer(1)}, {"Command", str("Synch\u00e9")}}), true},
      {"an empty name", dictOf({{"Session", PlistValue::integer(1)}, {"Command", str("")}}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(TQMessage::relaysUnchanged(c.dictionary), c.kept);
    const std::optional<std::vector<uint8_t>> in = writeBinaryPlist(c.dictionary);
    ASSERT_TRUE(in);
    const auto message = TQMessage::messageFromData(*in);
    ASSERT_TRUE(message);
    EXPECT_EQ(static_cast<bool>(message->body()), c.kept);
    const auto fields = std::make_shared<TQMessage>(c.dictionary);
    EXPECT_EQ(message->description(), fields->description());
    // What a peer reads of the bytes written is what it reads today.
    const std::optional<std::vector<uint8_t>> out = message->data();
    ASSERT_TRUE(out);
    if (c.kept) {
      EXPECT_EQ(*out, *in);
    }
    EXPECT_TRUE(plistEqual(readBinaryPlist(*out), fields->dictionary()));

    // Read in a batch, as the parent link and the device link read (a scan,
    // nothing decoded where it can be relayed): the same message.
    TQMessageBatch batch;
    ASSERT_TRUE(batch.read(TQMessageBody::copyOf(*in)));
    const std::vector<std::shared_ptr<TQMessage>> read = batch.finish();
    ASSERT_EQ(read.size(), 1u);
    ASSERT_TRUE(read[0]);
    EXPECT_EQ(static_cast<bool>(read[0]->body()), c.kept);
    EXPECT_EQ(read[0]->sessionNumber(), fields->sessionNumber());
    const std::string_view* name = read[0]->nameString();
    const std::string_view* expected = fields->nameString();
    ASSERT_EQ(name == nullptr, expected == nullptr);
    if (name) {
      EXPECT_EQ(*name, *expected);
    }
    EXPECT_TRUE(plistEqual(read[0]->name(), fields->name()));
    EXPECT_EQ(read[0]->description(), fields->description());
    EXPECT_EQ(read[0]->data(), out);
  }
}

namespace {

// `bytes` (a binary property list) with `stray` put between its last object
// and its offset table, the trailer's table offset moved to match: still a
// valid body of the same values, but with bytes that no value holds.
std::vector<uint8_t> withStrayBytes(std::vector<uint8_t> bytes, const std::string& stray) {
  const size_t field = bytes.size() - 8;  // the table offset, the trailer's last 8 bytes
  uint64_t table = 0;
  for (size_t i = 0; i < 8; ++i) table = (table << 8) | bytes[field + i];
  bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(table), stray.begin(), stray.end());
  table += stray.size();
  for (size_t i = 0; i < 8; ++i)
    bytes[bytes.size() - 1 - i] = static_cast<uint8_t>(table >> (8 * i));
  return bytes;
}

}  // namespace

// Bytes that hold anything beside their values are never relayed as they
// came, whichever reader made the message: it is written again from its
// values, and the stray bytes are gone.
TEST_F(TQMessageTest, BytesWithAnythingBesideTheValuesAreWrittenAgainFromTheValues) {
  const std::string stray = "SECRET-NOT-IN-THE-VALUE";
  const Plist dictionary = dictOf({{"Session", PlistValue::integer(7)},
                                   {"Command", str("Sync")},
                                   {"Params", params()},
                                   {"Sig", sigBytes()}});
  const std::vector<uint8_t> clean = *writeBinaryPlist(dictionary);
  const std::vector<uint8_t> loose = withStrayBytes(clean, stray);
  ASSERT_TRUE(plistEqual(readBinaryPlist(loose), dictionary));
  const auto fields = std::make_shared<TQMessage>(dictionary);
  const std::vector<uint8_t> values = *fields->data();

  TQMessageBatch batch;
  ASSERT_TRUE(batch.read(TQMessageBody::copyOf(loose)));
  const std::shared_ptr<TQMessage> scanned = batch.finish().at(0);
  const std::shared_ptr<TQMessage> messages[] = {
      TQMessage::messageFromData(loose),
      TQMessage::messageFromDictionary(readBinaryPlist(loose), loose), scanned};
  for (const std::shared_ptr<TQMessage>& message : messages) {
    ASSERT_TRUE(message);
    EXPECT_FALSE(message->body());
    EXPECT_EQ(message->data(), values);
    EXPECT_EQ(message->description(), fields->description());
    EXPECT_EQ(message->weight(), loose.size());
  }
  // The same body without the stray bytes is relayed as it came.
  EXPECT_TRUE(TQMessage::messageFromData(clean)->body());
}

// Frames that are no message give a null message in their place in the
// batch, and the messages around them keep their order.
TEST_F(TQMessageTest, ABatchKeepsItsOrderAndPutsNullWhereAFrameWasNoMessage) {
  TQMessageBatch batch;
  const auto bytesOf = [](int64_t session) {
    return *writeBinaryPlist(
        dictOf({{"Session", PlistValue::integer(session)}, {"Command", str("M")}}));
  };
  EXPECT_TRUE(batch.read(TQMessageBody::copyOf(bytesOf(1))));
  EXPECT_FALSE(batch.read(TQMessageBody::copyOf(std::vector<uint8_t>{'n', 'o'})));
  EXPECT_FALSE(
      batch.read(TQMessageBody::copyOf(*writeBinaryPlist(PlistValue::array({str("not a dict")})))));
  EXPECT_TRUE(batch.read(TQMessageBody::copyOf(bytesOf(4))));
  const std::vector<std::shared_ptr<TQMessage>> read = batch.finish();
  ASSERT_EQ(read.size(), 4u);
  EXPECT_EQ(read[0]->sessionNumber(), 1u);
  EXPECT_FALSE(read[1]);
  EXPECT_FALSE(read[2]);
  EXPECT_EQ(read[3]->sessionNumber(), 4u);
  EXPECT_TRUE(batch.empty()) << "finish leaves the batch empty for the next read";
}

// A message made from a body writes it as it is and reads its fields from
// it only when asked; a setter lets go of the body.
TEST_F(TQMessageTest, MessageWithABodyReadsItsFieldsOnDemandAndASetterLetsTheBodyGo) {
  const auto original = TQMessage::messageWithName(str("Sync"), params(), 12);
  const std::vector<uint8_t> bytes = *original->data();
  const auto message = TQMessage::messageWithBody(TQMessageBody::copyOf(bytes));
  EXPECT_EQ(message->body().size(), bytes.size());
  // For a message with a body, the weight is the size of its bytes.
  EXPECT_EQ(message->weight(), bytes.size());
  // Checked before any field is asked for, so the bytes are written from the body alone.
  EXPECT_EQ(*message->data(), bytes);
  EXPECT_EQ(message->sessionNumber(), 12u);
  ASSERT_TRUE(message->nameString());
  EXPECT_EQ(*message->nameString(), "Sync");
  EXPECT_EQ(message->description(), original->description());
  EXPECT_TRUE(plistEqual(message->dictionary(), original->dictionary()));

  // Each round starts from a new message whose fields nobody has read yet, so the setter is the
  // first call to touch it.
  for (int setter = 0; setter < 3; ++setter) {
    SCOPED_TRACE(setter);
    const auto changed = TQMessage::messageWithBody(TQMessageBody::copyOf(bytes));
    if (setter == 0) changed->setName(str("Other"));
    if (setter == 1) changed->setParameters(PlistValue::dictionary({{"K", str("v")}}));
    if (setter == 2) changed->setSig(sigBytes());
    EXPECT_FALSE(changed->body());
    // The setter has to read the remaining fields out of the body before dropping it; otherwise
    // the session 12 would be lost with the bytes.
    EXPECT_EQ(changed->sessionNumber(), 12u) << "the other fields were read before the change";
    // With the body gone, the bytes are encoded from the fields, and must hold the changed field
    // together with the ones that were kept.
    EXPECT_TRUE(plistEqual(readBinaryPlist(*changed->data()), changed->dictionary()));
    EXPECT_NE(*changed->data(), bytes);
  }
}
