// The JSON mapping of property lists: every type round trips exactly, the
// text forms are the documented ones, bad documents are refused with a
// reason and a place, and shared input is refused instead of expanded.
#include "tools/common/PlistJson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using Bytes = PlistValue::Bytes;

// Most tests pass through a few helpers that call the writer or the reader and turn an unexpected
// outcome into a test failure carrying the error text. One table of values and texts drives the
// mapping in both directions, and further tables hold looser spellings that are accepted and
// documents that are refused. The remaining tests build values in memory to reach what a JSON text
// cannot express, such as cycles, shared nodes, null items and malformed UTF-8.
Plist str(const std::string& s) { return PlistValue::string(s); }

// Uses EXPECT because ASSERT needs a function that returns void. After a failure the empty string
// goes back, which no value's JSON text equals.
std::string toText(const Plist& value) {
  std::string error;
  auto text = plistToJsonText(value, error);
  EXPECT_TRUE(text) << error;
  return text.value_or("");
}

// Gives a null value after a failure, so callers assert on the result before they look into it.
Plist fromText(const std::string& text) {
  std::string error;
  Plist value = plistFromJsonText(text, error);
  EXPECT_TRUE(value) << text << ": " << error;
  return value;
}

// A refusal has two halves, checked apart: no value comes back, and the reason is not empty.
std::string errorOf(const std::string& text) {
  std::string error;
  Plist value = plistFromJsonText(text, error);
  EXPECT_FALSE(value) << text << " was accepted";
  EXPECT_FALSE(error.empty()) << text;
  return error;
}

// Unlike ==, this tells -0.0 from 0.0. It would also tell one NaN from another by its payload, so
// callers leave NaN out.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A value, the compact JSON text it must give, and back to an equal value.
struct TextCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* label;
  Plist value;
  std::string json;
};

// GoogleTest finds this by argument lookup when it prints a parameter; without it a failure would
// show the struct's raw bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.label; }

class JsonTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(JsonTextTest, WritesTheDocumentedTextAndReadsItBack) {
  const TextCase& c = GetParam();
  EXPECT_EQ(toText(c.value), c.json);
  // Reads the expected text and not the writer's output, so a mistake shared by writer and reader
  // cannot cancel itself out.
  Plist back = fromText(c.json);
  ASSERT_TRUE(back);
  EXPECT_TRUE(plistEqual(back, c.value)) << back->describe() << " vs " << c.value->describe();
  // Checked apart from equality, so that a real coming back as an integer of the same value is
  // noticed whatever plistEqual makes of it.
  EXPECT_EQ(back->type(), c.value->type());
  if (c.value->is(PlistType::Integer)) {
    EXPECT_EQ(back->integerValue(), c.value->integerValue());
  }
  // Reals and dates: the very same bits (equality alone takes -0 for 0).
  if (c.value->is(PlistType::Real) && !std::isnan(*c.value->realValue())) {
    EXPECT_TRUE(sameBits(*back->realValue(), *c.value->realValue()));
  }
  // Dates need this as well: -0.0 as a date has no calendar text and is written as a number to
  // keep its sign.
  if (c.value->is(PlistType::Date) && !std::isnan(*c.value->dateValue())) {
    EXPECT_TRUE(sameBits(*back->dateValue(), *c.value->dateValue()));
  }
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Some rows show a rule. Half a second before the reference date is 23:59:59.5 of the day before,
// so times round down, not toward zero. The bytes fb ef be split into four groups of 111110, each
// 62, hence "++++". A dictionary whose one key starts with a dollar sign would read as a tag, so
// it is wrapped in "$dict"; a second key makes that needless. In NestedDollarDictionaries the
// outer and inner "$dict" are such wrappers and the middle one is the real key. Dictionary keys
// come out sorted.
INSTANTIATE_TEST_SUITE_P(
    EveryType, JsonTextTest,
    ::testing::Values(
        TextCase{"True", PlistValue::boolean(true), "true"},
        TextCase{"False", PlistValue::boolean(false), "false"},
        TextCase{"Zero", PlistValue::integer(0), "0"},
        TextCase{"MinusOne", PlistValue::integer(-1), "-1"},
        TextCase{"Int64Min", PlistValue::integer(std::numeric_limits<int64_t>::min()),
                 "-9223372036854775808"},
        TextCase{"Int64Max", PlistValue::integer(std::numeric_limits<int64_t>::max()),
                 "9223372036854775807"},
        TextCase{"TwoTo63", PlistValue::unsignedInteger(uint64_t{1} << 63), "9223372036854775808"},
        TextCase{"Uint64Max", PlistValue::unsignedInteger(std::numeric_limits<uint64_t>::max()),
                 "18446744073709551615"},
        TextCase{"Real", PlistValue::real(1.5), R"({"$real":1.5})"},
        TextCase{"IntegralReal", PlistValue::real(2.0), R"({"$real":2.0})"},
        TextCase{"NegativeZero", PlistValue::real(-0.0), R"({"$real":-0.0})"},
        TextCase{"OneTenth", PlistValue::real(0.1), R"({"$real":0.1})"},
        TextCase{"Largest", PlistValue::real(std::numeric_limits<double>::max()),
                 R"({"$real":1.7976931348623157e+308})"},
        TextCase{"SmallestSubnormal", PlistValue::real(std::numeric_limits<double>::denorm_min()),
                 R"({"$real":5e-324})"},
        TextCase{"NaN", PlistValue::real(kNaN), R"({"$real":"nan"})"},
        TextCase{"Infinity", PlistValue::real(kInf), R"({"$real":"inf"})"},
        TextCase{"MinusInfinity", PlistValue::real(-kInf), R"({"$real":"-inf"})"},
        TextCase{"DateAtReference", PlistValue::date(0), R"({"$date":"2001-01-01T00:00:00Z"})"},
        TextCase{"Date", PlistValue::date(819651600), R"({"$date":"2026-12-22T17:00:00Z"})"},
        TextCase{"DateQuarterSecond", PlistValue::date(819651600.25),
                 R"({"$date":"2026-12-22T17:00:00.25Z"})"},
        TextCase{"DateMilliseconds", PlistValue::date(819651600.123),
                 R"({"$date":"2026-12-22T17:00:00.123Z"})"},
        TextCase{"DateNanosecond", PlistValue::date(1e-9),
                 R"({"$date":"2001-01-01T00:00:00.000000001Z"})"},
        TextCase{"DateBeforeReference", PlistValue::date(-0.5),
                 R"({"$date":"2000-12-31T23:59:59.5Z"})"},
        TextCase{"DateLeapDay", PlistValue::date(-26481600), R"({"$date":"2000-02-29T12:00:00Z"})"},
        TextCase{"DateUnixEpoch", PlistValue::date(-978307200),
                 R"({"$date":"1970-01-01T00:00:00Z"})"},
        TextCase{"DateFirstYear", PlistValue::date(-63113904000.0),
                 R"({"$date":"0001-01-01T00:00:00Z"})"},
        TextCase{"DateLastSecond", PlistValue::date(252423993599.0),
                 R"({"$date":"9999-12-31T23:59:59Z"})"},
        // No exact UTC text: seconds since 2001 as a number.
        TextCase{"DateBelowNanoseconds", PlistValue::date(1e-10), R"({"$date":1e-10})"},
        TextCase{"DateNegativeZero", PlistValue::date(-0.0), R"({"$date":-0.0})"},
        TextCase{"DateAfterYear9999", PlistValue::date(252423993600.0),
                 R"({"$date":252423993600.0})"},
        TextCase{"DateBeforeYear1", PlistValue::date(-63113904001.0),
                 R"({"$date":-63113904001.0})"},
        TextCase{"DateNaN", PlistValue::date(kNaN), R"({"$date":"nan"})"},
        TextCase{"DateInfinity", PlistValue::date(-kInf), R"({"$date":"-inf"})"},
        TextCase{"EmptyData", PlistValue::data(Bytes{}), R"({"$data":""})"},
        TextCase{"DataOneByte", PlistValue::data(Bytes{0xff}), R"({"$data":"/w=="})"},
        TextCase{"DataTwoBytes", PlistValue::data(Bytes{0xff, 0x00}), R"({"$data":"/wA="})"},
        TextCase{"DataThreeBytes", PlistValue::data(Bytes{0xfb, 0xef, 0xbe}),
                 R"({"$data":"++++"})"},
        TextCase{"EmptyString", str(""), R"("")"},
        TextCase{"Unicode", str("h\xc3\xa9llo \xf0\x9f\x98\x80"),
                 "\"h\xc3\xa9llo \xf0\x9f\x98\x80\""},
        TextCase{"ControlsAndNul", str(std::string("a\0b\n\"\\", 6)), R"("a\u0000b\n\"\\")"},
        TextCase{"StringLooksLikeTag", str("$data"), R"("$data")"},
        TextCase{"EmptyArray", PlistValue::array(), "[]"},
        TextCase{"Array",
                 PlistValue::array({PlistValue::integer(1), str("two"), PlistValue::array()}),
                 R"([1,"two",[]])"},
        TextCase{"EmptyDictionary", PlistValue::dictionary(), "{}"},
        TextCase{"Dictionary",
                 PlistValue::dictionary({{"b", PlistValue::integer(2)}, {"a", str("x")}}),
                 R"({"a":"x","b":2})"},
        TextCase{"DictionaryWithOneDollarKey", PlistValue::dictionary({{"$data", str("x")}}),
                 R"({"$dict":{"$data":"x"}})"},
        TextCase{"DollarKeyAmongOthers",
                 PlistValue::dictionary({{"$data", str("x")}, {"y", str("z")}}),
                 R"({"$data":"x","y":"z"})"},
        TextCase{"NestedDollarDictionaries",
                 PlistValue::dictionary(
                     {{"$dict", PlistValue::dictionary({{"$x", PlistValue::integer(1)}})}}),
                 R"({"$dict":{"$dict":{"$dict":{"$x":1}}}})"},
        TextCase{
            "Message",
            PlistValue::dictionary({{"Session", PlistValue::integer(3)},
                                    {"Command", str("Capabilities")},
                                    {"Params", PlistValue::dictionary({{"LibraryID", str("lib")}})},
                                    {"Sig", PlistValue::data(Bytes{1, 2, 3})}}),
            R"({"Command":"Capabilities","Params":{"LibraryID":"lib"},"Session":3,"Sig":{"$data":"AQID"}})"}),
    [](const auto& tc) { return std::string(tc.param.label); });

TEST(PlistJsonTest, AllByteValuesRoundTripThroughBase64) {
  Bytes all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  // Steps of 37 give the lengths 0, 37, 74 and so on, whose remainders by 3 are 0, 1 and 2 in
  // turn, so each form of base64 padding occurs.
  for (size_t n = 0; n <= all.size(); n += 37) {
    Plist value = PlistValue::data(Bytes(all.begin(), all.begin() + static_cast<long>(n)));
    Plist back = fromText(toText(value));
    ASSERT_TRUE(back);
    EXPECT_TRUE(plistEqual(back, value)) << n;
  }
}

TEST(PlistJsonTest, HandWrittenFormsThatAreAlsoAccepted) {
  struct Case {
    const char* json;
    Plist expected;
  };
  // The tag decides the type, so {"$real": 3} is a real although its number is an integer. A bare
  // -0 is the integer 0, since integers have no negative zero. A "$dict" around a dictionary that
  // does not need it is simply taken off.
  const Case cases[] = {
      {R"({"$real": 3})", PlistValue::real(3.0)},
      {R"({"$real": -7})", PlistValue::real(-7.0)},
      {R"({"$real": 1e3})", PlistValue::real(1000.0)},
      {R"({"$date": 819651600})", PlistValue::date(819651600)},
      {R"({"$date": 0.5})", PlistValue::date(0.5)},
      {R"({"$date": "2026-12-22T17:00:00.500000000Z"})", PlistValue::date(819651600.5)},
      {R"({"$dict": {"a": 1, "b": 2}})",
       PlistValue::dictionary({{"a", PlistValue::integer(1)}, {"b", PlistValue::integer(2)}})},
      {R"({"$dict": {}})", PlistValue::dictionary()},
      {" [ true , -0 ]\n", PlistValue::array({PlistValue::boolean(true), PlistValue::integer(0)})},
  };
  for (const auto& c : cases) {
    Plist value = fromText(c.json);
    ASSERT_TRUE(value) << c.json;
    EXPECT_TRUE(plistEqual(value, c.expected)) << c.json << " gave " << value->describe();
    // Would catch {"$real": 3} coming back as the integer 3.
    EXPECT_EQ(value->type(), c.expected->type()) << c.json;
  }
}

TEST(PlistJsonTest, RefusedDocumentsNameTheFault) {
  struct Case {
    const char* json;
    // A part of the message, not all of it: the wording around it may change without breaking the
    // row.
    const char* inError;
  };
  // Base64 must be canonical: in "AB==" the B is 000001, whose last four bits belong to no byte,
  // and since they are not zero the text is refused instead of being read like "AA==". Dates must
  // exist (2026 has no 29 February), end in Z and have one to nine fraction digits if they have a
  // point. Places are JSON Pointers, where "/" in a key is written ~1 and "~" is written ~0, so
  // the keys "a/b" and "c~d" give /a~1b/c~0d. A "$dict" wrapper counts as a step of the place.
  const Case cases[] = {
      {"", "not JSON"},
      {"[1, 2", "not JSON"},
      {"{} x", "not JSON"},
      {"{'a': 1}", "not JSON"},
      {"\"\xff\"", "not JSON"},
      {"null", "null"},
      {"[1, null]", "at /1"},
      {"1.5", "{\"$real\": 1.5}"},
      {"[0.5]", "the bare number 0.5 (a real is written {\"$real\": 0.5}) at /0"},
      {"18446744073709551616",
       "the integer 18446744073709551616 is outside -2^63 to 2^64-1 at the top"},
      {"-9223372036854775809", "the integer -9223372036854775809 is outside"},
      {R"({"a": [1, {"b": 99999999999999999999}]})", "is outside -2^63 to 2^64-1 at /a/1/b"},
      {R"({"a": 1, "a": 2})", "\"a\" appears twice"},
      {R"({"x": {"a": 1, "b": {}, "a": 1}})", "\"a\" appears twice in one object at /x/a"},
      {R"([{}, {"k": 1, "k": 1}])", "at /1/k"},
      {R"({"$data": "abc"})", "malformed base64"},
      {R"({"$data": "AB=="})", "malformed base64"},
      {R"({"$data": "AA=A"})", "malformed base64"},
      {R"({"$data": "A A="})", "malformed base64"},
      {R"({"$data": 12})", "\"$data\""},
      {R"({"$real": "NaN"})", "\"$real\""},
      {R"({"$real": true})", "\"$real\""},
      {R"({"$date": "2026-02-29T00:00:00Z"})", "\"$date\""},
      {R"({"$date": "2026-12-22T24:00:00Z"})", "\"$date\""},
      {R"({"$date": "2026-12-22T17:00:60Z"})", "\"$date\""},
      {R"({"$date": "2026-12-22T17:00:00"})", "\"$date\""},
      {R"({"$date": "2026-12-22T17:00:00+01:00"})", "\"$date\""},
      {R"({"$date": "2026-12-22 17:00:00Z"})", "\"$date\""},
      {R"({"$date": "2026-12-22T17:00:00.Z"})", "\"$date\""},
      {R"({"$date": "2026-12-22T17:00:00.1234567890Z"})", "\"$date\""},
      {R"({"$date": "0000-01-01T00:00:00Z"})", "\"$date\""},
      {R"({"$date": true})", "\"$date\""},
      {R"({"$dict": [1]})", "\"$dict\""},
      {R"({"$foo": 1})", "unknown tag \"$foo\""},
      {R"({"Params": {"List": [1, {"$data": "!"}]}})", "at /Params/List/1"},
      {R"({"a/b": {"c~d": null}})", "at /a~1b/c~0d"},
      {R"({"$dict": {"k": null}})", "at /$dict/k"},
  };
  for (const auto& c : cases) {
    std::string error = errorOf(c.json);
    EXPECT_NE(error.find(c.inError), std::string::npos) << c.json << " -> " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

// Found by plist_json_reader_fuzz: a key typed with "\n" or "\r" in the
// document came out raw in the error's "at /..." part, and so the
// one-line refusal broke into two lines (and an escape sequence in a key
// reached the terminal of whoever read the error). Keys and tags in errors
// are now written with JSON's escapes.
TEST(PlistJsonTest, ErrorsShowControlCharactersOfKeysEscaped) {
  struct Case {
    const char* json;
    const char* inError;
  };
  // These are raw strings: the document holds a backslash and an n, the reader turns them into a
  // newline, and the error must show the two characters again. Both escapings combine in the fifth
  // row: the key is q, a quote, a backslash, a slash, a tilde and the byte 7f. The slash and tilde
  // become ~1 and ~0, and the other three get JSON escapes.
  const Case cases[] = {
      {R"({"a\nb": null})", R"(at /a\nb)"},
      {R"({"Params": {"Sig\r\n": {"$data": "!"}}})", R"(malformed base64 at /Params/Sig\r\n)"},
      {R"({"x\t": 1, "x\t": 2})", R"(the key "x\t" appears twice in one object at /x\t)"},
      {R"({"$\u001b[2J": 1})", R"(the unknown tag "$\u001b[2J")"},
      {R"({"q\"\\/~\u007f": null})", R"(at /q\"\\~1~0\u007f)"},
      {R"([{"\u0000": null}])", R"(at /0/\u0000)"},
  };
  for (const auto& c : cases) {
    const std::string error = errorOf(c.json);
    EXPECT_NE(error.find(c.inError), std::string::npos) << c.json << " -> " << error;
    for (char ch : error) {
      // Where char is signed, bytes from 0x80 up are negative and would fail the test against
      // 0x20; the cast prevents that.
      const auto byte = static_cast<unsigned char>(ch);
      EXPECT_TRUE(byte >= 0x20 && byte != 0x7F)
          << c.json << ": control byte " << int{byte} << " in " << error;
    }
  }
}

// The depth counts every array, the innermost included: 3 gives [[[]]].
std::string nestedArrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(PlistJsonTest, NestingIsBoundedBothWays) {
  // The bound itself is still accepted, and one level more is refused.
  EXPECT_TRUE(fromText(nestedArrays(PlistJsonLimits::kMaxDepth)));
  EXPECT_NE(errorOf(nestedArrays(PlistJsonLimits::kMaxDepth + 1)).find("nested deeper"),
            std::string::npos);
  // Far deeper than any stack would take: refused, not crashed.
  EXPECT_FALSE(errorOf(nestedArrays(200000)).empty());

  MutablePlist deep = PlistValue::array();
  // The array made above is already level 1, so counting from 1 ends at exactly kMaxDepth levels.
  // The writer must take these, and refuse the one that is added below.
  for (size_t i = 1; i < PlistJsonLimits::kMaxDepth; ++i) deep = PlistValue::array({deep});
  std::string error;
  EXPECT_TRUE(plistToJson(deep, error)) << error;
  deep = PlistValue::array({deep});
  EXPECT_FALSE(plistToJson(deep, error));
  EXPECT_NE(error.find("nested deeper"), std::string::npos) << error;
}

TEST(PlistJsonTest, ACycleIsRefused) {
  MutablePlist cyclic = PlistValue::array();
  // The array now holds a reference to itself, so a walk without a bound would never end.
  cyclic->append(cyclic);
  std::string error;
  EXPECT_FALSE(plistToJson(cyclic, error));
  // Only asks for some reason, because the test leaves open which check stops the walk.
  EXPECT_FALSE(error.empty());
  cyclic->clear();  // break the cycle so that it is freed
}

// An array of two references to one array of two references ..., sixty deep:
// 2^60 values as JSON. It must be refused after a bounded amount of work.
TEST(PlistJsonTest, SharedValuesThatWouldMultiplyAreRefused) {
  MutablePlist shared = PlistValue::array();
  // Each pass adds one array in memory but doubles what would be written, so building this is
  // cheap: 61 arrays in all.
  for (int i = 0; i < 60; ++i) shared = PlistValue::array({shared, shared});
  std::string error;
  EXPECT_FALSE(plistToJsonText(shared, error));
  EXPECT_NE(error.find("more than 1000000 values"), std::string::npos) << error;

  // Few values, but a long string repeated: the text bound refuses it.
  Plist big = str(std::string(1 << 20, 'x'));
  // 200 references to one string of 1 MiB would make 200 MiB of text. That is only 201 values, far
  // below the value bound, so the length alone must lead to the refusal.
  PlistValue::ArrayItems items(200, big);
  // Emptied before each call, so that the message checked next cannot be one left by the call
  // before.
  error.clear();
  EXPECT_FALSE(plistToJson(PlistValue::array(items), error));
  EXPECT_NE(error.find("longer than"), std::string::npos) << error;

  // A list that is itself past the value bound, with nothing shared but
  // its one boolean, says so, and does not blame sharing.
  items.assign(PlistJsonLimits::kMaxNodes + 1, PlistValue::boolean(true));
  error.clear();
  EXPECT_FALSE(plistToJson(PlistValue::array(items), error));
  EXPECT_NE(error.find("the property list holds more than 1000000 values"), std::string::npos)
      << error;
  // The first case of this test also runs past the value bound, but by sharing; this list is long
  // by itself, and the message must keep the two apart.
  EXPECT_EQ(error.find("shares"), std::string::npos) << error;

  // Just under the value bound is still written.
  items.assign(PlistJsonLimits::kMaxNodes - 1, PlistValue::boolean(true));
  // The items and the array that holds them make kMaxNodes values together, so counting the array
  // itself must not tip it over the bound.
  error.clear();
  EXPECT_TRUE(plistToJson(PlistValue::array(items), error)) << error;
}

TEST(PlistJsonTest, ValuesWithoutAJsonFormAreRefused) {
  std::string error;
  // A null root is refused with a reason like any other value, not dereferenced.
  EXPECT_FALSE(plistToJson(nullptr, error));
  EXPECT_FALSE(error.empty());

  error.clear();
  // The byte c3 opens a sequence of two, but 28 is an ordinary "(" and cannot continue it. The
  // string before it is fine, so the place must be /1 and not the array.
  EXPECT_FALSE(
      plistToJsonText(PlistValue::array({str("ok"), str(std::string("\xc3\x28", 2))}), error));
  EXPECT_NE(error.find("UTF-8"), std::string::npos);
  EXPECT_NE(error.find("at /1"), std::string::npos) << error;

  error.clear();
  // Here the malformed text is a key, since keys must be checked as well as string values.
  MutablePlist dict = PlistValue::dictionary();
  dict->set(std::string("\xed\xa0\x80", 3), PlistValue::integer(1));  // a lone surrogate
  EXPECT_FALSE(plistToJsonText(dict, error));
  EXPECT_NE(error.find("UTF-8"), std::string::npos) << error;

  error.clear();
  MutablePlist withNull = PlistValue::array();
  // A container accepts a null item when it is built, so the writer has to meet it and name its
  // place.
  withNull->append(nullptr);
  EXPECT_FALSE(plistToJson(withNull, error));
  EXPECT_NE(error.find("at /0"), std::string::npos) << error;
}

TEST(PlistJsonTest, IndentedTextReadsBackTheSame) {
  MutablePlist value = PlistValue::dictionary(
      {{"list", PlistValue::array({PlistValue::real(-0.0), PlistValue::date(0.25)})},
       {"when", PlistValue::date(819651600)}});
  std::string error;
  // The last argument is the indent for each level; toText leaves it out and gets everything on
  // one line, as checked below.
  auto pretty = plistToJsonText(value, error, 2);
  ASSERT_TRUE(pretty) << error;
  // The keys of the outermost dictionary stand one level in, so a line break and two spaces come
  // before "list".
  EXPECT_NE(pretty->find("\n  \"list\""), std::string::npos) << *pretty;
  EXPECT_EQ(toText(value).find('\n'), std::string::npos);
  Plist back = fromText(*pretty);
  ASSERT_TRUE(back);
  EXPECT_TRUE(plistEqual(back, value));
  // plistEqual would accept 0.0 here, so the sign of the list's first item is looked at directly.
  EXPECT_TRUE(std::signbit(*(*back->get("list")->arrayItems())[0]->realValue()));
}

}  // namespace
