// The reader against hostile bytes: every malformed form it must refuse,
// every cut of a valid input, and a sweep of single-byte corruptions whose
// results, when accepted, must be values that go back out unchanged.
#include <gtest/gtest.h>

#include "plist/PlistMalformedInputs.h"

using namespace plisttest;

namespace {

TEST(BinaryPlistHardeningTest, SmallInputIsValid) {
  Plist v = decode(small().bytes());
  ASSERT_TRUE(v);
  EXPECT_TRUE(plistEqual(v, A({S("a"), I(5), D({{"k", S("a")}})})));
}

TEST(BinaryPlistHardeningTest, MalformedInputsGiveNull) {
  for (const MalformedInput& c : malformedInputs()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decode(c.make()), nullptr);
  }
}

// Rich enough to hold every type, shared objects and counts past 15.
Plist richValue() {
  MutablePlist shared = A({I(1), S("shared")});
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

TEST(BinaryPlistHardeningTest, EveryCutOfAValidInputGivesNull) {
  Bytes full = encode(richValue());
  ASSERT_TRUE(decode(full));
  for (size_t n = 0; n < full.size(); ++n) {
    Bytes cut(full.begin(), full.begin() + static_cast<long>(n));
    EXPECT_EQ(decode(cut), nullptr) << "cut at " << n << " of " << full.size();
  }
}

// A corruption the reader accepts must still give a sound value: one that
// the writer takes and that reads back the same.
TEST(BinaryPlistHardeningTest, CorruptedBytesGiveNullOrASoundValue) {
  std::vector<Bytes> inputs = {encode(richValue()), sharedChain(12).bytes(), small().bytes()};
  size_t accepted = 0, refused = 0;
  for (const Bytes& input : inputs) {
    for (size_t i = 0; i < input.size(); ++i) {
      const uint8_t original = input[i];
      const uint8_t replacements[] = {0x00, 0xFF, static_cast<uint8_t>(original ^ 0x01),
                                      static_cast<uint8_t>(original ^ 0x80),
                                      static_cast<uint8_t>(original + 1), 0x0F, 0xAF, 0x13};
      for (uint8_t r : replacements) {
        if (r == original) continue;
        Bytes bad = input;
        bad[i] = r;
        Plist v = decode(bad);
        if (!v) {
          ++refused;
          continue;
        }
        ++accepted;
        auto again = writeBinaryPlist(v);
        ASSERT_TRUE(again) << "byte " << i << " set to " << int(r);
        Plist back = decode(*again);
        ASSERT_TRUE(back) << "byte " << i << " set to " << int(r);
        EXPECT_EQ(canon(back), canon(v)) << "byte " << i << " set to " << int(r);
      }
    }
  }
  // Both outcomes must occur, or the sweep has not reached the checks.
  EXPECT_GT(accepted, 0u);
  EXPECT_GT(refused, 0u);
}

}  // namespace
