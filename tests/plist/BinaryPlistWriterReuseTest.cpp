// The writer keeps its working tables on each thread from one write to the
// next. Nothing of an earlier write may leak into a later one: each value's
// bytes are the same whatever was written before on that thread, on any
// thread, and after a failed write.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "plist/PlistTestSupport.h"

using namespace plisttest;

namespace {

// Many distinct strings and keys, and shared nodes, so that the tables grow.
Plist large(int salt) {
  MutablePlist shared = A({S("shared " + std::to_string(salt)), I(salt)});
  std::vector<Plist> items;
  for (int i = 0; i < 3000; ++i)
    items.push_back(D({{"k" + std::to_string(i % 97), S("v" + std::to_string(i + salt))},
                       {"s", shared},
                       {"b", B(i % 2 == 0)}}));
  return A(std::move(items));
}

// The same texts as some in `large`, each written once here.
Plist small() {
  return D({{"k1", S("v1")}, {"k2", A({S("v1"), S("k1"), S("shared 0")})}, {"s", I(0)}});
}

// The object count of the trailer.
uint64_t objectCount(const Bytes& b) {
  uint64_t v = 0;
  for (size_t i = b.size() - 24; i < b.size() - 16; ++i) v = (v << 8) | b[i];
  return v;
}

Bytes onFreshThread(const Plist& v) {
  Bytes out;
  std::thread([&] { out = encode(v); }).join();
  return out;
}

TEST(BinaryPlistWriterReuseTest, EarlierWritesOnTheThreadDoNotChangeTheBytes) {
  const Plist big0 = large(0);
  const Plist big1 = large(1);
  const Plist tiny = small();
  const Bytes big0Alone = onFreshThread(big0);
  const Bytes big1Alone = onFreshThread(big1);
  const Bytes tinyAlone = onFreshThread(tiny);
  ASSERT_FALSE(big0Alone.empty());
  ASSERT_FALSE(tinyAlone.empty());
  // Equal texts are written once: the dictionary, its three keys (one of
  // them also an item), "v1", the array, "shared 0" and 0.
  EXPECT_EQ(objectCount(tinyAlone), 8u);

  // A failed write in between (a null deep inside) leaves nothing behind.
  MutablePlist withNull = A({S("v1"), S("k1"), A({I(1), Plist{}})});
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(encode(big0), big0Alone);
    EXPECT_EQ(encode(tiny), tinyAlone);
    EXPECT_FALSE(writeBinaryPlist(withNull));
    EXPECT_EQ(encode(big1), big1Alone);
    EXPECT_EQ(encode(tiny), tinyAlone);
  }
  EXPECT_TRUE(plistEqual(decode(encode(big1)), big1));
}

TEST(BinaryPlistWriterReuseTest, ThreadsWritingAtOnceGiveTheBytesOfOneWriteAlone) {
  const Plist big = large(7);
  const Plist tiny = small();
  const Bytes bigAlone = onFreshThread(big);
  const Bytes tinyAlone = onFreshThread(tiny);
  std::vector<std::thread> writers;
  std::vector<int> mismatches(4, 0);
  for (size_t t = 0; t < mismatches.size(); ++t) {
    writers.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        if (encode((round + t) % 2 ? big : tiny) != ((round + t) % 2 ? bigAlone : tinyAlone))
          ++mismatches[t];
      }
    });
  }
  for (auto& w : writers) w.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
