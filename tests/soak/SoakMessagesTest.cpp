// The soak's messages: every one carries a number that survives tqh's
// message record, the form the soak expects after tqh is the one the
// message record really gives, and a seed makes the same messages again.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "message/TQMessage.h"
#include "platform/plist/BinaryPlist.h"
#include "support/PollUntil.h"
#include "support/TempDir.h"
#include "tools/tqh-soak/ProcessProbe.h"
#include "tools/tqh-soak/SoakMessages.h"

namespace {

// Checks the soak's helpers in two groups. The message tests build parent and device messages from
// a seed and a number, pass them through binary plist bytes and TQMessage, and compare the outcome
// with soakExpectedForm and soakTag. The probe tests point soakThreads, soakDescriptors and
// soakStacks at the test process itself, so each test first creates a thread, pipe or script whose
// effect on the readings is known. The tests share no mutable state and can run in any order.
constexpr uint64_t kSeed = 20240601;
// Large enough for the special command names looked up after the first test's loop to turn up; a
// smaller count could fail there with no message being wrong.
constexpr uint32_t kMessages = 3000;

// What tqh makes of a message: its byte form read into the message record
// and back to the dictionary form, as on the way parent -> device.
Plist throughTheRecord(const Plist& sent) {
  const auto bytes = writeBinaryPlist(sent);
  // ASSERT_* needs a function returning void, so a failed encoding is recorded with EXPECT and the
  // caller gets a null Plist.
  EXPECT_TRUE(bytes);
  if (!bytes) return nullptr;
  const Plist decoded = readBinaryPlist(*bytes);
  return TQMessage(decoded).dictionary();
}

TEST(SoakMessages, EveryParentMessageKeepsItsNumberAndItsExpectedForm) {
  std::set<std::string> commands;
  // Numbers start at 1 because a Session of 0 reads as no tag at all.
  for (uint32_t seq = 1; seq <= kMessages; ++seq) {
    const Plist sent = soakParentMessage(kSeed, seq);
    const Plist after = throughTheRecord(sent);
    ASSERT_TRUE(plistEqual(after, soakExpectedForm(sent)))
        << "message " << seq << ": " << plistDescribe(after, 500) << " vs "
        << plistDescribe(soakExpectedForm(sent), 500);
    // The tag is read from the message after the record, not from the one sent, so a number lost
    // on the way shows here.
    ASSERT_EQ(soakTag(after), std::optional<uint32_t>(seq)) << plistDescribe(after, 500);
    // Some parent messages carry the command Capabilities themselves; they must still not be taken
    // for the host's own announcement.
    ASSERT_FALSE(soakIsCapabilities(after)) << plistDescribe(after, 500);
    // A message may have no Command. One that is present after the record is a string, since the
    // record drops other types, so its stringValue is dereferenced unchecked.
    if (const Plist command = after->get("Command"))
      commands.insert(std::string(*command->stringValue()));
  }
  // The names that mean something elsewhere in the system are among them.
  for (const char* name : {"Ping", "Pong", "IdleExit", "Capabilities", "ConnectionInvalid", ""})
    EXPECT_EQ(commands.count(name), 1u) << name;
}

TEST(SoakMessages, EveryDeviceMessageKeepsItsNumberAndIsNoneOfTheHostsOwn) {
  for (uint32_t seq = 1; seq <= kMessages; ++seq) {
    const Plist sent = soakDeviceMessage(kSeed, seq, SoakDeviceKind::Relayed);
    const Plist after = throughTheRecord(sent);
    ASSERT_TRUE(plistEqual(after, soakExpectedForm(sent))) << "message " << seq;
    ASSERT_EQ(soakTag(after), std::optional<uint32_t>(seq));
    ASSERT_FALSE(soakIsConnectionInvalid(after)) << plistDescribe(after, 500);
    const Plist command = after->get("Command");
    ASSERT_FALSE(command &&
                 (*command->stringValue() == "Pong" || *command->stringValue() == "IdleExit"));
  }
  const Plist pong = throughTheRecord(soakDeviceMessage(kSeed, 7, SoakDeviceKind::Pong));
  EXPECT_EQ(soakTag(pong), std::optional<uint32_t>(7));
  EXPECT_EQ(*pong->get("Command")->stringValue(), "Pong");
}

TEST(SoakMessages, TheSeedMakesTheSameMessagesAgain) {
  for (uint32_t seq = 1; seq <= 200; ++seq) {
    ASSERT_TRUE(plistEqual(soakParentMessage(kSeed, seq), soakParentMessage(kSeed, seq)));
    ASSERT_TRUE(plistEqual(soakDeviceMessage(kSeed, seq, SoakDeviceKind::Relayed),
                           soakDeviceMessage(kSeed, seq, SoakDeviceKind::Relayed)));
  }
  // Guards against a generator that ignores its seed, which would pass the loop above.
  int different = 0;
  for (uint32_t seq = 1; seq <= 200; ++seq)
    different += !plistEqual(soakParentMessage(kSeed, seq), soakParentMessage(kSeed + 1, seq));
  // Two seeds may happen to give equal messages for some numbers, so up to 49 matches out of 200
  // are tolerated.
  EXPECT_GT(different, 150);
}

TEST(SoakMessages, ExpectedFormKeepsOnlyWhatTheRecordKeeps) {
  struct Case {
    const char* name;
    Plist sent;
    Plist expected;
  };
  MutablePlist params = PlistValue::dictionary({{"a", PlistValue::integer(1)}});
  const Plist sig = PlistValue::data(PlistValue::Bytes{1, 2});
  // An absent Session becomes 0, and so does one of the wrong type: the string "5" is not parsed.
  // Integers keep their low 32 bits, so -1 gives 4294967295 and 2^64 - 2 gives 4294967294. Unknown
  // keys such as Other disappear, as do Command, Params and Sig when their type is wrong.
  const std::vector<Case> cases = {
      {"nothing", PlistValue::dictionary(),
       PlistValue::dictionary({{"Session", PlistValue::integer(0)}})},
      {"everything",
       PlistValue::dictionary({{"Session", PlistValue::integer(5)},
                               {"Command", PlistValue::string("C")},
                               {"Params", params},
                               {"Sig", sig},
                               {"Other", PlistValue::boolean(true)}}),
       PlistValue::dictionary({{"Session", PlistValue::integer(5)},
                               {"Command", PlistValue::string("C")},
                               {"Params", params},
                               {"Sig", sig}})},
      {"negative session", PlistValue::dictionary({{"Session", PlistValue::integer(-1)}}),
       PlistValue::dictionary({{"Session", PlistValue::integer(4294967295)}})},
      {"huge session",
       PlistValue::dictionary(
           {{"Session", PlistValue::unsignedInteger(std::numeric_limits<uint64_t>::max() - 1)}}),
       PlistValue::dictionary({{"Session", PlistValue::integer(4294967294)}})},
      {"wrong types",
       PlistValue::dictionary({{"Session", PlistValue::string("5")},
                               {"Command", PlistValue::integer(1)},
                               {"Params", PlistValue::array()},
                               {"Sig", PlistValue::string("x")}}),
       PlistValue::dictionary({{"Session", PlistValue::integer(0)}})},
  };
  for (const Case& c : cases) {
    // The prediction and the real record are each held against the same handwritten result, so an
    // error common to both cannot pass as agreement.
    EXPECT_TRUE(plistEqual(soakExpectedForm(c.sent), c.expected)) << c.name;
    EXPECT_TRUE(plistEqual(throughTheRecord(c.sent), c.expected)) << c.name;
  }
}

TEST(SoakMessages, UndecodableBodiesAreNoMessage) {
  // One generator is drawn from across all rounds, so each body depends on the draws before it.
  SoakRandom random(kSeed);
  std::set<size_t> sizes;
  for (int i = 0; i < 200; ++i) {
    const auto body = soakUndecodableBody(random);
    // Recorded before the empty body is skipped, or the zero size checked at the end would never
    // be in the set.
    sizes.insert(body.size());
    if (body.empty()) continue;
    const Plist value = readBinaryPlist(body);
    // A body may still decode as a plist; it is no message as long as the value is not a
    // dictionary.
    EXPECT_TRUE(!value || !value->is(PlistType::Dictionary)) << "body " << i;
  }
  EXPECT_EQ(sizes.count(0), 1u);  // zero-length frames are among them
}

TEST(SoakMessages, TagsAndTheHostsOwnMessages) {
  EXPECT_EQ(soakTag(PlistValue::dictionary({{"Session", PlistValue::integer(0)}})), std::nullopt);
  EXPECT_EQ(soakTag(PlistValue::dictionary({{"Session", PlistValue::integer(9)}})),
            std::optional<uint32_t>(9));
  // The tag inside Params wins over Session: with 9 in Session and 4 under kSoakTagKey the number
  // is 4.
  EXPECT_EQ(soakTag(PlistValue::dictionary(
                {{"Session", PlistValue::integer(9)},
                 {"Params", PlistValue::dictionary({{kSoakTagKey, PlistValue::integer(4)}})}})),
            std::optional<uint32_t>(4));
  const Plist capabilities =
      TQMessage::messageWithName("Capabilities",
                                 PlistValue::dictionary({{"LibraryID", PlistValue::string("lib")}}))
          ->dictionary();
  EXPECT_TRUE(soakIsCapabilities(capabilities));
  // The same command name with a soak tag in its Params is a soak message, not the host's own.
  EXPECT_FALSE(soakIsCapabilities(soakExpectedForm(PlistValue::dictionary(
      {{"Command", PlistValue::string("Capabilities")},
       {"Params", PlistValue::dictionary({{kSoakTagKey, PlistValue::integer(3)}})}}))));
  const Plist invalid = TQMessage::messageWithName("ConnectionInvalid", nullptr)->dictionary();
  EXPECT_TRUE(soakIsConnectionInvalid(invalid));
}

TEST(SoakProcessProbe, SeesThreadsAndDescriptorsComeAndGo) {
  const pid_t self = getpid();
  // Both baselines are taken before the pipe and the thread exist, so the later counts can be
  // compared exactly.
  const size_t threads = soakThreads(self).size();
  const size_t descriptors = soakDescriptors(self).size();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::mutex mutex;
  std::condition_variable cv;
  bool go = false;
  std::thread waiter([&] {
    std::unique_lock<std::mutex> hold(mutex);
    // The predicate lets the thread finish even if the notification comes before it starts to
    // wait.
    cv.wait(hold, [&] { return go; });
  });
  // EXPECT rather than ASSERT from here to the join: an early return would destroy a joinable
  // std::thread, which terminates the process.
  EXPECT_EQ(soakThreads(self).size(), threads + 1);
  // A pipe adds two descriptors, one for each end.
  EXPECT_EQ(soakDescriptors(self).size(), descriptors + 2);
  {
    // Setting the flag under the mutex keeps the change from falling between the waiter's check
    // and its sleep, where the notification would be lost.
    std::lock_guard<std::mutex> hold(mutex);
    go = true;
  }
  cv.notify_all();
  waiter.join();
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(soakDescriptors(self).size(), descriptors);
  // A joined thread has finished, but the kernel may list it in /proc for a
  // moment longer (the join is told before the thread is released): wait
  // for it to go.
  EXPECT_TRUE(testsupport::sleepUntil([&] { return soakThreads(self).size() == threads; }, 10.0,
                                      std::chrono::milliseconds(1)))
      << soakThreads(self).size() << " threads of " << threads;
  // A reading that could not be taken counts as 0 and so fails the check.
  EXPECT_GT(soakResidentKiB(self).value_or(0), 0);
}

// The part of soakStacks' text about the thread named `name`.
std::string threadEntry(const std::string& stacks, const std::string& name) {
  // The surrounding space and " (" make the whole name match, not a part of a longer one. The
  // entry returned starts at that space, after the thread's number.
  const size_t at = stacks.find(" " + name + " (");
  if (at == std::string::npos) return "";
  const size_t end = stacks.find("\nthread ", at);
  // Without a following thread the entry runs to the end of the text, including whatever stands
  // after the last thread.
  return stacks.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(SoakProcessProbe, StacksNameEveryThreadAndWhereItWaits) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::atomic<bool> named{false};
  std::thread held([&] {
    // Linux allows 15 characters in a thread name; a longer one would be refused and the entry
    // never found.
    pthread_setname_np(pthread_self(), "probe-held");
    named.store(true);
    char byte;
    (void)!read(fds[0], &byte, 1);
  });
  // Lets the thread go and closes the pipe, also when an assertion fails.
  struct Release {
    int* fds;
    std::thread& thread;
    ~Release() {
      (void)!write(fds[1], "x", 1);
      // The byte written above ends the blocked read, so the join can return; the descriptors are
      // closed after it, when the thread no longer uses them. As this object is declared after the
      // thread, it is destroyed first, and the thread is already joined when its own destructor
      // runs.
      thread.join();
      close(fds[0]);
      close(fds[1]);
    }
  } release{fds, held};
  ASSERT_TRUE(
      testsupport::sleepUntil([&] { return named.load(); }, 30.0, std::chrono::milliseconds(1)));
  // Wait until the thread sleeps in its read (state S), where the stacks
  // are meant to find it.
  std::string entry;
  ASSERT_TRUE(testsupport::sleepUntil(
      [&] {
        // Kept outside the lambda so that a timeout prints the last entry seen.
        entry = threadEntry(soakStacks(getpid(), "", 0), "probe-held");
        return entry.find("(S") != std::string::npos;
      },
      30.0, std::chrono::milliseconds(5)))
      << entry;
  const std::string stacks = soakStacks(getpid(), "", 0);
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(stacks.rfind("process " + std::to_string(getpid()) + ": ", 0), 0u) << stacks;
  EXPECT_NE(stacks.find(" threads\n"), std::string::npos);
  entry = threadEntry(stacks, "probe-held");
  EXPECT_NE(entry.find("wchan "), std::string::npos) << stacks;
  // Where the kernel lets the stack be read, it shows the pipe's read.
  EXPECT_TRUE(entry.find("pipe_read") != std::string::npos ||
              entry.find("(no kernel stack readable)") != std::string::npos)
      << entry;
  EXPECT_NE(stacks.find("(no debugger at )"), std::string::npos);
}

TEST(SoakProcessProbe, StacksAskTheDebuggerForEveryThreadAndEndOneThatHangs) {
  testsupport::TempDir folder("tqh-soak-probe");
  ASSERT_TRUE(folder.ok());
  const std::string telling = folder.file("telling-gdb");
  const std::string hanging = folder.file("hanging-gdb");
  // Echoes its own arguments, which makes the command line given to the debugger visible in the
  // returned text.
  folder.write("telling-gdb", "#!/bin/sh\necho \"debugger: $*\"\n");
  // With exec the sleep replaces the shell, so ending the started process ends the sleep too and
  // leaves no child holding the output open.
  folder.write("hanging-gdb", "#!/bin/sh\nexec sleep 300\n");
  ASSERT_EQ(chmod(telling.c_str(), 0755), 0);
  ASSERT_EQ(chmod(hanging.c_str(), 0755), 0);
  const std::string pid = std::to_string(getpid());

  const std::string told = soakStacks(getpid(), telling, 60);
  EXPECT_NE(told.find("debugger: -nx -q -batch -p " + pid + " -ex thread apply all bt\n"),
            std::string::npos)
      << told;
  EXPECT_EQ(told.find("was ended"), std::string::npos) << told;

  // A limit of 1 s against a sleep of 300 s forces the timeout; the 60 s given to the script that
  // answers leaves room on a busy machine.
  const std::string hung = soakStacks(getpid(), hanging, 1);
  EXPECT_NE(hung.find("(the debugger took longer than 1 s and was ended)"), std::string::npos)
      << hung;
  // The /proc part stands before the debugger's.
  EXPECT_EQ(hung.rfind("process " + pid + ": ", 0), 0u) << hung;

  // No script called none was written to the folder, so this path leads to nothing that could be
  // started.
  EXPECT_NE(soakStacks(getpid(), folder.file("none"), 60).find("(no debugger at "),
            std::string::npos);
}

TEST(SoakProcessProbe, DifferenceNamesWhatCameAndWent) {
  EXPECT_EQ(soakDifference({"a", "b", "b"}, {"a", "b", "b"}), "none");
  // Entries are counted, not just listed: a goes from one to zero, c from zero to two, and b,
  // present once on both sides, is left out.
  EXPECT_EQ(soakDifference({"a", "b"}, {"b", "c", "c"}), "-1 a, +2 c");
}

}  // namespace
