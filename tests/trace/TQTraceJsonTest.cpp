// The trace's body mapping against the tools' mapping: the same value gives
// the same JSON text, byte for byte, and what the tools refuse the trace
// refuses too.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/plist/PlistValue.h"
#include "tools/common/PlistJson.h"
#include "trace/TQTraceJson.h"

namespace {

// Sets the items in the order given, so a case decides the order in which keys are inserted.
Plist dict(std::vector<std::pair<std::string, Plist>> items) {
  MutablePlist d = PlistValue::dictionary({});
  for (auto& [k, v] : items) d->set(k, v);
  return d;
}

// Gives the double with exactly these bits. memcpy is the defined way to do this; reading through
// a cast pointer would break the aliasing rules.
double fromBits(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

TEST(TQTraceJson, GivesTheToolsMappingByteForByte) {
  // The values sit where number formatting tends to differ: the sign of -0.0, sizes around the
  // switch to an exponent, the largest finite and smallest subnormal double, and 1 + 2^-52, which
  // needs 17 digits. NaN and the infinities have no JSON number, yet both mappings must still give
  // text for them.
  const std::vector<double> reals = {0.0,
                                     -0.0,
                                     1.5,
                                     2.0,
                                     -3.25,
                                     0.1,
                                     1e-4,
                                     1.5e-5,
                                     1e-10,
                                     123456789012345.0,
                                     1e15,
                                     1e16,
                                     1.7976931348623157e308,
                                     5e-324,
                                     1.0 / 3.0,
                                     100.0,
                                     12345.678,
                                     std::nan(""),
                                     std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity(),
                                     fromBits(0x3FF0000000000001)};
  // "message" inserts "Z" before "A" and nests containers, so the two mappings must also agree on
  // key order and separators.
  std::vector<std::pair<std::string, Plist>> cases = {
      {"true", PlistValue::boolean(true)},
      {"false", PlistValue::boolean(false)},
      {"zero", PlistValue::integer(0)},
      {"min int", PlistValue::integer(std::numeric_limits<int64_t>::min())},
      {"max unsigned", PlistValue::unsignedInteger(std::numeric_limits<uint64_t>::max())},
      {"plain string", PlistValue::string("Hello")},
      {"escapes", PlistValue::string("q\" b\\ \n\r\t\b\f \x01 \x1f \x7f end")},
      {"utf-8", PlistValue::string("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80")},
      {"empty data", PlistValue::data(PlistValue::Bytes{})},
      {"data", PlistValue::data(PlistValue::Bytes{0x00, 0xFF, 0x10, 0x20})},
      {"date with fraction", PlistValue::date(819220800.25)},
      {"date without text", PlistValue::date(1e-10)},
      {"date not finite", PlistValue::date(std::numeric_limits<double>::infinity())},
      {"empty array", PlistValue::array({})},
      {"empty dictionary", dict({})},
      {"one dollar key", dict({{"$real", PlistValue::integer(1)}})},
      {"dollar key among others",
       dict({{"$x", PlistValue::integer(1)}, {"y", PlistValue::integer(2)}})},
      {"message",
       dict({{"Session", PlistValue::integer(7)},
             {"Command", PlistValue::string("Sync")},
             {"Params",
              dict({{"List", PlistValue::array({PlistValue::integer(1), PlistValue::string("a"),
                                                PlistValue::array({})})},
                    {"Z", PlistValue::boolean(false)},
                    {"A", PlistValue::real(2.5)}})},
             {"Sig", PlistValue::data(PlistValue::Bytes{1, 2, 3})}})},
  };
  // The index in the name leads back to the list: "real 4" is -3.25.
  for (size_t i = 0; i < reals.size(); ++i)
    cases.push_back({"real " + std::to_string(i), PlistValue::real(reals[i])});
  for (const auto& [name, value] : cases) {
    std::string error;
    // The expected text comes from the tools' mapping at run time, so a change made to only one of
    // the two mappings shows up here.
    const std::optional<std::string> tools = plistToJsonText(value, error);
    ASSERT_TRUE(tools) << name << ": " << error;
    // Text already in the string must survive, since the function appends.
    std::string trace = "prefix";
    ASSERT_TRUE(TQTraceAppendPlist(trace, value)) << name;
    EXPECT_EQ(trace, "prefix" + *tools) << name;
  }
}

TEST(TQTraceJson, RefusesWhatTheToolsRefuseAndLeavesTheTextAsItWas) {
  Plist deep = PlistValue::integer(1);
  // Each turn wraps the value once more, which leaves the integer inside 600 arrays.
  for (int i = 0; i < 600; ++i) deep = PlistValue::array({deep});
  // 0xFF can occur nowhere in UTF-8, and 0xC3 opens a two-byte sequence that the key does not
  // finish.
  const std::vector<std::pair<std::string, Plist>> cases = {
      {"null", nullptr},
      {"string not UTF-8", PlistValue::string("a\xff")},
      {"key not UTF-8", dict({{"k\xc3", PlistValue::integer(1)}})},
      {"nested too deep", deep},
  };
  for (const auto& [name, value] : cases) {
    std::string error;
    EXPECT_FALSE(plistToJsonText(value, error)) << name;
    // A refusal may come after part of the value was written, as deep inside the nested arrays, so
    // the text has to return to its earlier length.
    std::string trace = "kept";
    EXPECT_FALSE(TQTraceAppendPlist(trace, value)) << name;
    EXPECT_EQ(trace, "kept") << name;
  }
}

TEST(TQTraceJson, StringsStayValidJsonWhateverTheirBytes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "\"plain\""},
      {"a\"b\\c\n", "\"a\\\"b\\\\c\\n\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"bad \xff byte", "\"bad \\ufffd byte\""},
      {"cut \xe2\x82", "\"cut \\ufffd\\ufffd\""},
      {"surrogate \xed\xa0\x80", "\"surrogate \\ufffd\\ufffd\\ufffd\""},
      {"overlong \xc0\xaf", "\"overlong \\ufffd\\ufffd\""},
      {"euro \xe2\x82\xac", "\"euro \xe2\x82\xac\""},
  };
  for (const auto& [text, expected] : cases) {
    std::string out;
    TQTraceAppendString(out, text);
    EXPECT_EQ(out, expected);
  }
}

}  // namespace
