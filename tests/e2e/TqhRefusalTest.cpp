// A message whose memory cannot be had, with real processes: tqh runs with
// an LD_PRELOAD shim of the test's own (fail_large_allocation_shim.c) that
// makes every allocation of 16 MiB or more fail. A 20 MiB message from the
// parent, and one from the device, must each be refused with a line and a
// "refused" in the trace, the messages around them relayed as usual, and
// tqh must go on (it used to end: an uncaught std::bad_alloc).
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "e2e/E2eStreams.h"

namespace {

using namespace e2e;

constexpr size_t kFailFrom = 16u << 20;
constexpr size_t kLarge = 20u << 20;

class RefusalTest : public EndToEndTest {
 protected:
  // Starts tqh with the shim failing every allocation of `failFrom` bytes
  // or more, then sends `large` between two small messages from the parent
  // and from the device: each small one must arrive, `large` must be
  // refused with `parentLine` on standard error or standard output and
  // with the device's line, and counted twice in the trace, tqh going on.
  void refusesOneEachWay(size_t failFrom, const Plist& large, const std::string& parentLine) {
    const std::string trace = folder() + "/trace.jsonl";
    setenv("TQ_TRACE", trace.c_str(), 1);
    ServiceSocket service(folder() + "/service.sock");
    ASSERT_NO_FATAL_FAILURE(startDevsim({"dev-1"}, service.path));
    // The shim for tqh alone.
    setenv("LD_PRELOAD", TQ_FAIL_LARGE_ALLOCATION_SHIM, 1);
    setenv("TQ_FAIL_ALLOCATIONS_FROM", std::to_string(failFrom).c_str(), 1);
    startTqh(std::nullopt);
    unsetenv("LD_PRELOAD");
    unsetenv("TQ_FAIL_ALLOCATIONS_FROM");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(service.accept()) << tqhOutput();

    std::vector<uint8_t> frames = frameOf(message("Before", 1));
    const std::vector<uint8_t> big = frameOf(large);
    const std::vector<uint8_t> after = frameOf(message("After", 1));

    // From the parent.
    {
      Writer writer(parent->toChildFd(), [&] {
        std::vector<uint8_t> all = frames;
        all.insert(all.end(), big.begin(), big.end());
        all.insert(all.end(), after.begin(), after.end());
        return all;
      }());
      Reader device(service.connection);
      ASSERT_TRUE(device.readUntil(0, 2)) << tqhErrors() << tqhOutput();
      EXPECT_EQ(device.otherNames, (std::vector<std::string>{"Before", "After"}));
      EXPECT_TRUE(eventually([&] { return writer.done(); }));
    }
    EXPECT_TRUE(eventually([&] {
      return countLinesContaining(tqhErrors(), parentLine) +
                 countLinesContaining(tqhOutput(), parentLine) ==
             1;
    })) << tqhErrors()
        << tqhOutput();

    // From the device.
    std::vector<uint8_t> fromDevice = frameOf(message("Before", 2));
    fromDevice.insert(fromDevice.end(), big.begin(), big.end());
    const std::vector<uint8_t> after2 = frameOf(message("After", 2));
    fromDevice.insert(fromDevice.end(), after2.begin(), after2.end());
    {
      Writer writer(service.connection, std::move(fromDevice));
      Reader toParent(parent->fromChildFd());
      ASSERT_TRUE(toParent.readUntil(0, 2)) << tqhOutput() << tqhErrors();
      EXPECT_EQ(toParent.otherNames, (std::vector<std::string>{"Before", "After"}));
      EXPECT_TRUE(eventually([&] { return writer.done(); }));
    }
    EXPECT_EQ(tqhLines("A message of " + std::to_string(big.size() - 4) +
                       " bytes from the device cannot be held: out of memory; refused"),
              1u)
        << tqhOutput();

    // The trace counts both; tqh is still there and ends as usual (TearDown).
    EXPECT_TRUE(eventually([&] {
      return countLinesContaining(readFile(trace), "\"ev\":\"refused\"") == 2;
    })) << readFile(trace).substr(0, 2000);
    EXPECT_EQ(kill(parent->childPid(), 0), 0) << "tqh ended";
  }
};

TEST_F(RefusalTest, AMessageThatCannotBeHeldIsRefusedAndTheOthersGoOn) {
  const Plist large = message(
      "Large", 1,
      PlistValue::dictionary({{"Blob", PlistValue::data(std::vector<uint8_t>(kLarge, 7))}}));
  const size_t body = frameOf(large).size() - 4;
  refusesOneEachWay(kFailFrom, large,
                    "frame 2 from the parent (" + std::to_string(body) +
                        " bytes) cannot be held: out of memory; refused");
}

// The body itself fits, but reading it does not: 450,000 objects in 5 MB
// need a table of 14 MB, more than the shim lets tqh have. The message is
// refused like one whose frame cannot be held (it used to end tqh: the
// reader aborted).
TEST_F(RefusalTest, AMessageWhoseReadingRunsOutOfMemoryIsRefusedAndTheOthersGoOn) {
  std::vector<Plist> numbers;
  numbers.reserve(450000);
  for (int64_t i = 0; i < 450000; ++i) numbers.push_back(PlistValue::integer(i));
  const Plist large = message(
      "Many", 1, PlistValue::dictionary({{"Numbers", PlistValue::array(std::move(numbers))}}));
  const size_t body = frameOf(large).size() - 4;
  ASSERT_LT(body, 8u << 20) << "the frame itself must fit";
  refusesOneEachWay(12u << 20, large,
                    "A message of " + std::to_string(body) +
                        " bytes from the parent cannot be held: out of memory; refused");
}

}  // namespace
