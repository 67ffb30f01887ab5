// What a read gives back belongs to its holders alone: any part of it may
// outlive the rest, serve as the start of a changed copy, and be released on
// another thread than the one that read it, while other reads run. The
// reader lays the nodes of one read out in one block, so these tests release
// them piecemeal and across threads (run under AddressSanitizer and
// ThreadSanitizer too).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "plist/PlistTestSupport.h"

using namespace plisttest;

namespace {

// Records of every scalar type, enough of them that one read builds
// thousands of nodes; booleans and some strings recur.
Plist records(int n, int salt) {
  std::vector<Plist> items;
  for (int i = 0; i < n; ++i) {
    items.push_back(D({{"ID", I(i + salt)},
                       {"Name", S("record " + std::to_string(i + salt))},
                       {"Score", R(i / 8.0)},
                       {"Active", B(i % 2 == 0)},
                       {"Kind", S(i % 3 ? "plain" : "a kind longer than fifteen bytes")},
                       {"Seen", T(1000.0 + i)},
                       {"Blob", X(Bytes(static_cast<size_t>(i % 5), static_cast<uint8_t>(i)))}}));
  }
  return D({{"Command", S("Records")}, {"Records", A(std::move(items))}});
}

Plist recordAt(const Plist& top, size_t i) {
  return (*top->get("Records")->arrayItems())[i]->share();
}

void expectRecord(const Plist& record, int id) {
  ASSERT_TRUE(record && record->is(PlistType::Dictionary));
  EXPECT_EQ(record->get("ID")->int64Value(), id);
  EXPECT_EQ(*record->get("Name")->stringValue(), "record " + std::to_string(id));
  EXPECT_EQ(record->get("Active")->boolValue(), id % 2 == 0);
}

TEST(BinaryPlistReleaseTest, PartsOfAReadOutliveTheRestAndStartChangedCopies) {
  const Plist original = records(500, 0);
  Plist top = decode(encode(original));
  ASSERT_TRUE(top);
  ASSERT_TRUE(plistEqual(top, original));

  // Keep a few scattered parts, drop the whole, then use and change them.
  Plist first = recordAt(top, 0);
  Plist middle = recordAt(top, 250);
  Plist lastName = recordAt(top, 499)->get("Name");
  Plist kind = recordAt(top, 3)->get("Kind");
  Plist yes = recordAt(top, 0)->get("Active");
  top.reset();

  expectRecord(first, 0);
  expectRecord(middle, 250);
  EXPECT_EQ(*lastName->stringValue(), "record 499");
  EXPECT_EQ(*kind->stringValue(), "a kind longer than fifteen bytes");
  EXPECT_EQ(yes->boolValue(), true);

  // A read value never changes; a copy of its entries does, and shares
  // the values it keeps with the read.
  MutablePlist changed = PlistValue::dictionaryCopy(*middle);
  ASSERT_TRUE(changed);
  changed->set("Name", S("renamed"));
  changed->set("Extra", A({S("x"), I(7)}));
  changed->remove("Score");
  EXPECT_EQ(*changed->get("Name")->stringValue(), "renamed");
  EXPECT_EQ(changed->get("Extra")->count(), 2u);
  EXPECT_EQ(changed->find("Kind"), middle->find("Kind"));
  expectRecord(middle, 250);
  EXPECT_TRUE(middle->get("Score"));
  middle.reset();
  first.reset();
  EXPECT_EQ(yes->boolValue(), true);                 // shared with the record just dropped
  EXPECT_EQ(changed->get("ID")->int64Value(), 250);  // kept by the copy alone

  // What is left is still whole enough to write and read again.
  Bytes again = encode(changed);
  Plist back = decode(again);
  EXPECT_TRUE(plistEqual(back, changed));
}

TEST(BinaryPlistReleaseTest, ReadsOnManyThreadsReleasedOnOthers) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  constexpr int kRecords = 200;
  std::vector<Bytes> inputs;
  for (int t = 0; t < kThreads; ++t) inputs.push_back(encode(records(kRecords, 1000 * t)));

  // Reads at once on every thread, each keeping its records past the top.
  std::vector<std::thread> readers;
  for (int t = 0; t < kThreads; ++t) {
    readers.emplace_back([&, t] {
      std::vector<Plist> kept;
      for (int round = 0; round < kRounds; ++round) {
        Plist top = decode(inputs[t]);
        ASSERT_TRUE(top);
        for (int i = 0; i < kRecords; ++i) kept.push_back(recordAt(top, static_cast<size_t>(i)));
        top.reset();
        for (int i = 0; i < kRecords; ++i) expectRecord(kept[static_cast<size_t>(i)], 1000 * t + i);
        kept.clear();
      }
    });
  }
  for (auto& r : readers) r.join();

  // Hand-off proper: reads on one thread, releases on another, both running.
  for (int round = 0; round < kRounds; ++round) {
    std::vector<Plist> tops(kThreads);
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
      workers.emplace_back([&, t] { tops[static_cast<size_t>(t)] = decode(inputs[t]); });
    for (auto& w : workers) w.join();
    workers.clear();
    for (int t = 0; t < kThreads; ++t) {
      // Thread t drops the records of read t at even places, thread t+1 the
      // odd ones, at the same time; the tops go last.
      for (int parity = 0; parity < 2; ++parity) {
        std::vector<Plist> part;
        Plist top = tops[static_cast<size_t>(t)];
        ASSERT_TRUE(top);
        for (int i = parity; i < kRecords; i += 2)
          part.push_back(recordAt(top, static_cast<size_t>(i)));
        workers.emplace_back([part = std::move(part), parity, t]() mutable {
          for (size_t k = 0; k < part.size(); ++k)
            expectRecord(part[k], 1000 * t + parity + 2 * static_cast<int>(k));
          part.clear();
        });
      }
    }
    tops.clear();
    for (auto& w : workers) w.join();
  }
}

// Held by a thread until it ends, set before the thread's first read.
thread_local Plist tHeldToTheEnd;

TEST(BinaryPlistReleaseTest, ValuesReleasedAsTheirThreadEndsAreFreed) {
  // The memory of released reads is kept on the thread for its next reads;
  // a thread that ends must hand it back (a leak the sanitizers report
  // otherwise), also for a value that it releases only as it ends, after
  // its kept memory was handed back.
  const Bytes input = encode(records(300, 0));
  for (int round = 0; round < 3; ++round) {
    std::thread([&] {
      tHeldToTheEnd = A({});
      for (int i = 0; i < 4; ++i) ASSERT_TRUE(decode(input));  // read and released here
      tHeldToTheEnd = decode(input);
      ASSERT_TRUE(tHeldToTheEnd);
      expectRecord(recordAt(tHeldToTheEnd, 299), 299);
    }).join();
  }
}

}  // namespace
