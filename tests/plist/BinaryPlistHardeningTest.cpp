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
      const uint8_t replacements[] = {0x00,
                                      0xFF,
                                      static_cast<uint8_t>(original ^ 0x01),
                                      static_cast<uint8_t>(original ^ 0x80),
                                      static_cast<uint8_t>(original + 1),
                                      0x0F,
                                      0xAF,
                                      0x13};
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
