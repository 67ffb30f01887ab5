// What tqh holds for waiting messages, with real processes: this test as
// the parent on the FIFOs and as the device's sync service (tqh-devsim
// hands each sync connection to a socket of the test). Small messages
// written one per write, each meeting a read of its own, toward a side that
// does not read: each waiting message must cost about its frame, not the
// read buffer it arrived in (the parent link's 256 KiB block, the link's
// 10 KiB receive area), so that tqh stays within its bounds.
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <csignal>
#include <fstream>

#include "e2e/E2eStreams.h"

namespace {

using namespace e2e;

constexpr uint32_t kMessages = 20000;
// Below what the read buffers kept per message cost (about 85 MiB and 46
// MiB for these 20,000), far above what the messages themselves take (2.4
// MiB) with tqh's fixed needs (about 6 MiB).
constexpr long kResidentCapKiB = 32 * 1024;

// A sanitizer's own memory (shadow, quarantine) says nothing of tqh's: the
// figure is printed, not judged.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TQ_MEMORY_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TQ_MEMORY_TEST_SANITIZED 1
#endif
#ifdef TQ_MEMORY_TEST_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

long peakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// Bytes written to `fd` (a pipe's write end or a socket) that its reader
// has not taken yet; -1 when neither can tell.
int untaken(int fd) {
  int left = 0;
  if (ioctl(fd, SIOCOUTQ, &left) == 0 || ioctl(fd, FIONREAD, &left) == 0) return left;
  return -1;
}

class MemoryTest : public EndToEndTest {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    // Only warnings, so that a line per frame does not slow tqh down.
    std::ofstream(prefsFolder() + "/global.conf") << "TQOutputLevel = 4\n";
  }
};

TEST_F(MemoryTest, SmallMessagesOneAWriteCostAboutTheirFrames) {
  struct Case {
    const char* name;
    bool deviceSends;  // else the parent sends, to a device that does not read
  };
  for (const Case& c : {Case{"toward a device that does not read", false},
                        Case{"toward a parent that does not read", true}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ServiceSocket service(folder() + "/service.sock");
    ASSERT_NO_FATAL_FAILURE(startDevsim({"dev-1"}, service.path));
    ASSERT_NO_FATAL_FAILURE(startTqh(std::nullopt));
    ASSERT_TRUE(service.accept()) << tqhOutput();
    const pid_t tqh = parent->childPid();

    // One frame a write, each once the reader has taken the one before.
    const int sendFd = c.deviceSends ? service.connection : parent->toChildFd();
    for (uint32_t n = 0; n < kMessages; ++n) {
      const std::vector<uint8_t> frame = frameOf(message(
          "Record", n, PlistValue::dictionary({{"Item", PlistValue::string("record-01")}})));
      ASSERT_EQ(::write(sendFd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()))
          << "at " << n;
      ASSERT_TRUE(testsupport::pollUntil(
          [&] { return untaken(sendFd) == 0; }, kPatience,
          [](double) { std::this_thread::sleep_for(std::chrono::microseconds(50)); }))
          << "tqh stopped reading at " << n;
    }
    const long peak = peakResidentKiB(tqh);
    std::printf("[ figures ] %s: %u messages one a write, tqh's peak resident %ld KiB\n", c.name,
                kMessages, peak);
    EXPECT_GT(peak, 0);
    if (!kSanitized) {
      EXPECT_LT(peak, kResidentCapKiB);
    }

    // The slow side reads: every one arrives, in order, once.
    const int readFd = c.deviceSends ? parent->fromChildFd() : service.connection;
    setNonBlocking(readFd);
    Reader reader(readFd);
    EXPECT_TRUE(reader.readUntil(kMessages)) << reader.sessions.size();
    EXPECT_TRUE(reader.inOrderOnce(kMessages)) << reader.sessions.size() << " records";
  }
}

}  // namespace
