// The fast forms of the codec's text conversions against their plain forms
// (one code point a step): on every length around the eight-unit steps,
// with surrogate halves paired and lone at every place, runs of ASCII
// that begin and end anywhere, and the bytes after the text not zero, the
// UTF-16 length and check, UTF-16 to UTF-8 and UTF-8 to UTF-16 answer and
// write exactly what the plain forms do.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/plist/BinaryPlistText.h"
#include "platform/plist/Utf8.h"

using namespace binaryplisttext;

namespace {

// Units of every width the text of a sync holds: ASCII, two bytes of UTF-8
// (Latin, Greek, Cyrillic, Arabic), three (CJK, Hangul, and the last unit
// before the surrogates and the first after), and pairs for emoji.
constexpr uint16_t kSingles[] = {0x0000, 0x0020, 0x0041, 0x007F, 0x0080, 0x00E9,
                                 0x03B1, 0x0416, 0x0627, 0x07FF, 0x0800, 0x4E2D,
                                 0xAC00, 0xD7FF, 0xE000, 0xFEFF, 0xFFFF};

struct Random {
  uint32_t state;
  uint32_t next(uint32_t bound) {
    state = state * 1103515245 + 12345;
    return (state >> 8) % bound;
  }
};

// `count` units of well-formed text (a pair counts two): sometimes ASCII
// throughout, sometimes words of one width (two or three bytes of UTF-8)
// between spaces, else any mix.
std::vector<uint16_t> wellFormed(Random& random, size_t count) {
  std::vector<uint16_t> units;
  const uint32_t kind = random.next(4);
  const bool asciiOnly = kind == 0;
  if (kind == 1) {
    const uint16_t base = random.next(2) ? 0x4E00 : 0x0410;  // CJK or Cyrillic
    while (units.size() < count)
      units.push_back(random.next(5) == 0 ? uint16_t{0x20}
                                          : static_cast<uint16_t>(base + random.next(0x20)));
    return units;
  }
  while (units.size() < count) {
    const uint32_t pick = random.next(10);
    if (!asciiOnly && pick == 0 && units.size() + 2 <= count) {
      const uint32_t point = 0x10000 + random.next(0x100000);
      units.push_back(static_cast<uint16_t>(0xD800 + ((point - 0x10000) >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 + ((point - 0x10000) & 0x3FF)));
    } else if (asciiOnly || pick < 5) {
      units.push_back(static_cast<uint16_t>(0x20 + random.next(0x5F)));
    } else {
      units.push_back(kSingles[random.next(std::size(kSingles))]);
    }
  }
  return units;
}

// The units as big-endian bytes, followed by 32 bytes that are no zero (the
// fast forms may read past the units, and must not use what they read).
std::vector<uint8_t> bigEndian(const std::vector<uint16_t>& units, uint8_t after) {
  std::vector<uint8_t> bytes;
  for (uint16_t u : units) {
    bytes.push_back(static_cast<uint8_t>(u >> 8));
    bytes.push_back(static_cast<uint8_t>(u));
  }
  bytes.insert(bytes.end(), 32, after);
  return bytes;
}

std::string toUtf8(const std::vector<uint16_t>& units) {
  const std::vector<uint8_t> bytes = bigEndian(units, 0);
  const size_t len = utf8LengthOfUtf16Plain(bytes.data(), units.size());
  std::string out(len, '\0');
  utf16ToUtf8Plain(bytes.data(), units.size(), out.data());
  return out;
}

TEST(BinaryPlistTextTest, TheUtf16CheckAndLengthAnswerAsThePlainOne) {
  Random random{7};
  size_t refused = 0;
  for (size_t count = 0; count <= 72; ++count) {
    for (int round = 0; round < 300; ++round) {
      std::vector<uint16_t> units = wellFormed(random, count);
      // Now and then a lone half, or a pair split, at any place (also the
      // last unit, and either side of an eight-unit step).
      if (count && random.next(3) == 0) {
        const size_t at = random.next(static_cast<uint32_t>(count));
        units[at] = random.next(2) ? static_cast<uint16_t>(0xD800 + random.next(0x400))
                                   : static_cast<uint16_t>(0xDC00 + random.next(0x400));
      }
      // A high half just past the units must not pair with the last one.
      const std::vector<uint8_t> bytes = bigEndian(units, random.next(2) ? 0xDC : 0x41);
      const size_t plain = utf8LengthOfUtf16Plain(bytes.data(), count);
      ASSERT_EQ(utf8LengthOfUtf16(bytes.data(), count), plain) << "count " << count;
      refused += plain == std::string::npos;
    }
  }
  EXPECT_GT(refused, 1000u);  // the lone halves were met, not only text
}

TEST(BinaryPlistTextTest, LoneHalvesAtEveryPlaceOfAStepAreRefused) {
  for (size_t count = 1; count <= 40; ++count) {
    for (size_t at = 0; at < count; ++at) {
      for (uint16_t half :
           {uint16_t{0xD800}, uint16_t{0xDBFF}, uint16_t{0xDC00}, uint16_t{0xDFFF}}) {
        std::vector<uint16_t> units(count, 0x0416);
        units[at] = half;
        const std::vector<uint8_t> bytes = bigEndian(units, 0xDC);
        EXPECT_EQ(utf8LengthOfUtf16(bytes.data(), count), std::string::npos)
            << "count " << count << " at " << at << " half " << std::hex << half;
      }
    }
    // A pair across every place is accepted and counts four bytes.
    for (size_t at = 0; at + 1 < count; ++at) {
      std::vector<uint16_t> units(count, 0x0041);
      units[at] = 0xD83D;
      units[at + 1] = 0xDE00;
      const std::vector<uint8_t> bytes = bigEndian(units, 0xDC);
      EXPECT_EQ(utf8LengthOfUtf16(bytes.data(), count), count - 2 + 4) << count << " " << at;
    }
  }
}

TEST(BinaryPlistTextTest, Utf16BecomesTheSameUtf8AsThePlainForm) {
  Random random{11};
  for (size_t count = 0; count <= 48; ++count) {
    for (int round = 0; round < 200; ++round) {
      const std::vector<uint16_t> units = wellFormed(random, count);
      const std::vector<uint8_t> bytes = bigEndian(units, 0xEE);
      const size_t len = utf8LengthOfUtf16(bytes.data(), count);
      ASSERT_NE(len, std::string::npos);
      // The room ends at the text, and a guard after it stays untouched.
      std::string fast(len + 8, '#');
      utf16ToUtf8(bytes.data(), count, len, fast.data());
      EXPECT_EQ(fast.substr(len), std::string(8, '#')) << "wrote past the text, count " << count;
      fast.resize(len);
      EXPECT_EQ(fast, toUtf8(units)) << "count " << count;
      EXPECT_TRUE(isValidUtf8(fast));
    }
  }
}

TEST(BinaryPlistTextTest, Utf8BecomesTheSameUtf16AsThePlainForm) {
  Random random{13};
  for (size_t count = 0; count <= 48; ++count) {
    for (int round = 0; round < 200; ++round) {
      const std::vector<uint16_t> units = wellFormed(random, count);
      const std::string text = toUtf8(units);
      ASSERT_EQ(utf8Utf16Units(text), count);
      std::vector<uint8_t> fast(2 * count + 8, 0x23);
      std::vector<uint8_t> plain(2 * count + 8, 0x23);
      utf8ToUtf16(text.data(), text.size(), fast.data());
      utf8ToUtf16Plain(text.data(), text.size(), plain.data());
      EXPECT_EQ(fast, plain) << "count " << count;
      std::vector<uint8_t> expected = bigEndian(units, 0x23);
      expected.resize(fast.size(), 0x23);
      EXPECT_EQ(fast, expected) << "count " << count;
    }
  }
}

}  // namespace
