// The memory that reading reserves stays within kExpansionFactor times the
// input plus kExpansionSlack, whatever the input claims or shares; a read is
// one heap block; memory that runs out is no malformed input. This test
// binary replaces operator new and delete to measure the peak of the bytes
// live on the heap while a read runs, count the blocks, and refuse large
// ones on demand.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "plist/PlistTestSupport.h"

namespace {

constexpr size_t kHeader = 16;  // keeps the allocation's size; keeps alignment
std::atomic<size_t> gLive{0};
std::atomic<size_t> gPeak{0};
std::atomic<size_t> gBlocks{0};
// Allocations of this many bytes or more fail, as when memory runs out.
std::atomic<size_t> gRefuseFrom{~size_t{0}};

void* countedAlloc(size_t n) {
  if (n >= gRefuseFrom.load()) return nullptr;
  gBlocks.fetch_add(1);
  void* p = std::malloc(n + kHeader);
  if (!p) return nullptr;
  *static_cast<size_t*>(p) = n;
  size_t live = gLive.fetch_add(n) + n;
  size_t peak = gPeak.load();
  while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(p) + kHeader;
}

void countedFree(void* p) {
  if (!p) return;
  char* base = static_cast<char*>(p) - kHeader;
  gLive.fetch_sub(*reinterpret_cast<size_t*>(base));
  std::free(base);
}

void* throwingAlloc(size_t n) {
  void* p = countedAlloc(n);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(size_t n) { return throwingAlloc(n); }
void* operator new[](size_t n) { return throwingAlloc(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return countedAlloc(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return countedAlloc(n); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, size_t) noexcept { countedFree(p); }
void operator delete[](void* p, size_t) noexcept { countedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { countedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { countedFree(p); }

using namespace plisttest;

namespace {

// The most heap that `f` holds at once, beyond what was live before it.
template <class F>
size_t peakDuring(F f) {
  const size_t base = gLive.load();
  gPeak.store(base);
  f();
  return gPeak.load() - base;
}

size_t bound(const Bytes& input) {
  return BinaryPlistLimits::kExpansionFactor * input.size() + BinaryPlistLimits::kExpansionSlack;
}

struct Outcome {
  bool accepted;
  size_t peak;
};

Outcome readMeasured(const Bytes& input) {
  bool accepted = false;
  size_t peak = peakDuring([&] { accepted = readBinaryPlist(input) != nullptr; });
  return {accepted, peak};
}

// An array of `dicts` one-entry dictionaries that all use one key of
// `keyLength` characters: a reader that copied the key into every entry
// would multiply it; ours views one copy of it from every entry.
Bytes sharedLongKey(size_t dicts, size_t keyLength) {
  RawPlist p;
  p.refSize = 4;
  p.offsetSize = 4;
  p.add({});
  p.add(RawPlist::ascii(std::string(keyLength, 'k')));
  p.add(RawPlist::int8(1));
  Bytes top = RawPlist::marker(0xA0, dicts);
  for (size_t i = 0; i < dicts; ++i) {
    putBigEndian(top, p.add(p.dict({{1, 2}})), 4);
  }
  p.objects[0] = top;
  return p.bytes();
}

TEST(BinaryPlistMemoryTest, HostileInputsStayWithinTheBound) {
  struct Case {
    const char* what;
    Bytes input;
    bool accepted;
  };
  Bytes hugeArray = {0xAF, 0x13, 0x40, 0, 0, 0, 0, 0, 0, 0, 1, 1};
  RawPlist duplicates;
  duplicates.refSize = 2;
  duplicates.offsetSize = 4;
  duplicates.add({});
  duplicates.add(RawPlist::ascii(std::string(4000, 'd')));
  {
    Bytes dict = RawPlist::marker(0xD0, 30000);
    for (int i = 0; i < 30000; ++i) putBigEndian(dict, 1, 2);
    for (int i = 0; i < 30000; ++i) putBigEndian(dict, 1, 2);
    duplicates.objects[0] = dict;
  }
  RawPlist manyTrue;
  manyTrue.refSize = 4;
  manyTrue.offsetSize = 4;
  {
    Bytes top = RawPlist::marker(0xA0, 60000);
    for (uint64_t i = 1; i <= 60000; ++i) putBigEndian(top, i, 4);
    manyTrue.add(top);
    for (int i = 0; i < 60000; ++i) manyTrue.add({0x09});
  }
  RawPlist oneTrueManyRefs;
  {
    Bytes top = RawPlist::marker(0xA0, 200000);
    top.insert(top.end(), 200000, 1);
    oneTrueManyRefs.add(top);
    oneTrueManyRefs.add({0x09});
    oneTrueManyRefs.offsetSize = 4;
  }
  const Case cases[] = {
      {"sixty-deep shared chain", sharedChain(60).bytes(), true},
      {"array claiming 2^62 items",
       [&] {
         RawPlist p;
         p.add(hugeArray);
         p.add({0x09});
         return p.bytes();
       }(),
       false},
      {"one long key in 30000 dictionaries", sharedLongKey(30000, 4000), true},
      {"one long key 30000 times in one dictionary", duplicates.bytes(), false},
      {"60000 distinct one-byte objects", manyTrue.bytes(), true},
      {"200000 references to one object", oneTrueManyRefs.bytes(), true},
      {"records sharing short keys", sharedLongKey(30000, 15), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = readMeasured(c.input);
    EXPECT_EQ(o.accepted, c.accepted);
    EXPECT_LE(o.peak, bound(c.input)) << "input of " << c.input.size() << " bytes";
  }
}

TEST(BinaryPlistMemoryTest, SharedChainIsSmallWhenReadAndWhenWrittenBack) {
  Bytes input = sharedChain(60).bytes();
  Plist v;
  size_t readPeak = peakDuring([&] { v = readBinaryPlist(input); });
  ASSERT_TRUE(v);
  EXPECT_LT(readPeak, 16 * 1024u);
  std::optional<Bytes> out;
  size_t writePeak = peakDuring([&] { out = writeBinaryPlist(v); });
  ASSERT_TRUE(out);
  EXPECT_LT(out->size(), 512u);
  EXPECT_LT(writePeak, 16 * 1024u);
}

TEST(BinaryPlistMemoryTest, LargeDataIsCopiedOnce) {
  constexpr size_t kSize = 1 << 20;
  Plist big = X(Bytes(kSize, 0x42));
  std::optional<Bytes> bytes;
  size_t writePeak = peakDuring([&] { bytes = writeBinaryPlist(big); });
  ASSERT_TRUE(bytes);
  EXPECT_LT(writePeak, kSize + 4096);  // the output and little else
  Plist back;
  size_t readPeak = peakDuring([&] { back = readBinaryPlist(*bytes); });
  ASSERT_TRUE(back);
  EXPECT_LT(readPeak, kSize + 4096);  // the value and little else
  EXPECT_TRUE(plistEqual(back, big));
}

// Records enough that one read fills thousands of nodes.
Plist manyRecords(int n) {
  std::vector<Plist> items;
  for (int i = 0; i < n; ++i)
    items.push_back(
        D({{"ID", I(i)}, {"Name", S("record " + std::to_string(i))}, {"Active", B(i % 2 == 0)}}));
  return A(std::move(items));
}

TEST(BinaryPlistMemoryTest, MemoryKeptBetweenReadsAndWritesIsBoundedAndFreedWithItsThread) {
  // Reading and writing keep some memory on the thread for the next call;
  // however large the message, what stays is bounded, and a thread that
  // ends hands it all back.
  const Plist value = manyRecords(100000);
  const Bytes input = encode(value);
  const Bytes small = encode(manyRecords(200));
  const size_t before = gLive.load();
  std::thread([&] {
    const size_t start = gLive.load();
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(readBinaryPlist(input));
      ASSERT_TRUE(writeBinaryPlist(value));
    }
    EXPECT_LE(gLive.load() - start, 2u << 20) << "kept on the thread after large reads and writes";
  }).join();
  EXPECT_EQ(gLive.load(), before) << "kept memory outlived its thread";

  std::thread([&] {
    Plist kept;
    for (int i = 0; i < 3; ++i) {
      kept = readBinaryPlist(small);  // the read before is released here
      ASSERT_TRUE(kept);
      ASSERT_TRUE(writeBinaryPlist(kept));
    }
  }).join();
  EXPECT_EQ(gLive.load(), before) << "kept memory outlived its thread";
}

TEST(BinaryPlistMemoryTest, AReadIsOneHeapBlock) {
  const Bytes input = encode(manyRecords(1000));
  ASSERT_TRUE(readBinaryPlist(input));  // the thread's slot table is made here
  const size_t before = gBlocks.load();
  Plist v = readBinaryPlist(input);
  EXPECT_EQ(gBlocks.load() - before, 1u);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->count(), 1000u);
}

// Memory that runs out while a message is read, scanned or written is told
// as std::bad_alloc, so that the caller can refuse that one message: it is
// never taken for a malformed message (a null read, a failed scan or a
// refused write, which callers report as bad input), a write takes back what
// it had appended, and the thread's tables serve the next call.
TEST(BinaryPlistMemoryTest, OutOfMemoryIsThrownAndIsNotBadInput) {
  constexpr size_t kSize = 1 << 20;
  const Plist big = D({{"Blob", X(Bytes(kSize, 0x42))}});
  const Bytes input = encode(big);
  // Many objects: the scan's and the reader's tables grow with their count.
  const Bytes many = encode(manyRecords(20000));
  struct RefusedMemory {
    size_t from;
    ~RefusedMemory() { gRefuseFrom = ~size_t{0}; }
  };
  {
    RefusedMemory refused{kSize};
    gRefuseFrom = refused.from;
    EXPECT_THROW((void)readBinaryPlist(input), std::bad_alloc);
    std::vector<uint8_t> out{1, 2, 3};
    EXPECT_THROW((void)writeBinaryPlist(big, out), std::bad_alloc);
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3})) << "what the write appended is taken back";
  }
  {
    RefusedMemory refused{64 * 1024};
    gRefuseFrom = refused.from;
    BinaryPlistScan scan;
    EXPECT_THROW((void)scanBinaryPlist(many, scan), std::bad_alloc);
    EXPECT_THROW((void)readBinaryPlist(many), std::bad_alloc);
  }
  // Memory enough: all of them work again on the same thread.
  EXPECT_TRUE(plistEqual(readBinaryPlist(input), big));
  std::vector<uint8_t> out;
  ASSERT_TRUE(writeBinaryPlist(big, out));
  EXPECT_EQ(out, input);
  BinaryPlistScan scan;
  EXPECT_TRUE(scanBinaryPlist(many, scan));
  EXPECT_EQ(readBinaryPlist(many)->count(), 20000u);
}

}  // namespace
