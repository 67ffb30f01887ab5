// tqh between peers that stop reading, with real processes: this test as
// the parent on the FIFOs and as the device's sync service (tqh-devsim
// hands each sync connection to a socket of the test). With small bounds in
// tqh.conf, the side that sends finds its writes blocked while the other
// does not read, tqh stays small, the other direction still flows, and once
// the slow side reads again every message arrives, in order, exactly once;
// the parent's end while a side is held ends tqh at once.
#include <cctype>
#include <csignal>
#include <cstring>
#include <fstream>

#include "e2e/E2eStreams.h"

namespace {

using namespace e2e;

constexpr size_t kInFlightLimit = 256 * 1024;
constexpr size_t kQueueLimit = 1024 * 1024;
// What tqh may hold at most with the default bounds, and so with these.
constexpr long kResidentCapKiB = 256 * 1024;
// Enough messages to fill every bound and buffer on the way many times.
constexpr uint32_t kMessages = 20000;

long peakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// How long tqh gives the parent's last messages at the parent link's end.
constexpr int kEndPatienceMs = 500;

enum class Stall { Device, Parent, NoDevice };

struct Case {
  const char* what;
  Stall stall;
  bool parentEndsWhileHeld;
};

class StalledPeerTest : public EndToEndTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    // The bounds, small to keep the test quick; and only warnings in
    // tqh's output, so that its lines per frame do not slow it down.
    std::ofstream(prefsFolder() + "/tqh.conf")
        << "TQInFlightLimit = " << kInFlightLimit << "\nTQQueueLimit = " << kQueueLimit << "\n";
    std::ofstream(prefsFolder() + "/global.conf") << "TQOutputLevel = 4\n";
    setenv("TQ_TEST_END_PATIENCE_MS", std::to_string(kEndPatienceMs).c_str(), 1);
  }

  // The parent ends its side while tqh holds one back: tqh ends within the
  // patience that it gives the parent's last messages, with status 0.
  void expectParentEndEndsTqhAtOnce() {
    const auto start = std::chrono::steady_clock::now();
    parent->closeToChild();
    const auto exit = parent->waitForExit(3000 + kEndPatienceMs);
    ASSERT_TRUE(exit && exit->exited && exit->status == 0) << tqhOutput();
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(2000 + kEndPatienceMs));
    parent.reset();
  }
};

TEST_P(StalledPeerTest, TheSenderIsHeldTqhStaysSmallAndEveryMessageArrivesOnceInOrder) {
  const Case& c = GetParam();
  ServiceSocket service(folder() + "/service.sock");
  const bool attached = c.stall != Stall::NoDevice;
  ASSERT_NO_FATAL_FAILURE(startDevsim(
      attached ? std::vector<std::string>{"dev-1"} : std::vector<std::string>{}, service.path));
  ASSERT_NO_FATAL_FAILURE(startTqh(std::nullopt));
  if (attached) {
    ASSERT_TRUE(service.accept()) << tqhOutput();
  }
  const pid_t tqh = parent->childPid();

  // The side that sends, and the side that does not read.
  const bool deviceSends = c.stall == Stall::Parent;
  const int sendFd = deviceSends ? service.connection : parent->toChildFd();
  Writer writer(sendFd, numberedFrames(kMessages));
  ASSERT_TRUE(writer.waitUntilBlocked())
      << "the sender was never held back; wrote " << writer.written();
  EXPECT_GT(peakResidentKiB(tqh), 0);
  EXPECT_LT(peakResidentKiB(tqh), kResidentCapKiB);
  const std::string holdLine =
      deviceSends ? "Holding back the device's messages: the parent is not taking them"
                  : "Holding back the parent's messages: the host holds as much as it may "
                    "for the device";
  EXPECT_GE(tqhLines(holdLine), 1u) << tqhOutput();

  if (c.parentEndsWhileHeld) {
    writer.stop();  // it writes no more; tqh still holds the side back
    ASSERT_NO_FATAL_FAILURE(expectParentEndEndsTqhAtOnce());
    return;
  }

  // The other direction still flows while this one is held (with a device).
  if (c.stall == Stall::Device) {
    const std::vector<uint8_t> reply = frameOf(message("Reply", 1));
    ASSERT_EQ(::write(service.connection, reply.data(), reply.size()),
              static_cast<ssize_t>(reply.size()));
    Reader fromTqh(parent->fromChildFd());
    ASSERT_TRUE(fromTqh.readUntil(0, 1));
    EXPECT_EQ(fromTqh.otherNames, std::vector<std::string>{"Reply"});
  } else if (c.stall == Stall::Parent) {
    const std::vector<uint8_t> hello = frameOf(message("Hello", 1));
    std::string error;
    ASSERT_TRUE(parent->sendBytes(hello, error));
  }

  // The slow side reads again (the device attaches): all arrive.
  if (c.stall == Stall::NoDevice) {
    ctl("attach dev-1");
    ASSERT_TRUE(service.accept()) << tqhOutput();
  }
  const int readFd = deviceSends ? parent->fromChildFd() : service.connection;
  setNonBlocking(readFd);
  Reader reader(readFd);
  EXPECT_TRUE(reader.readUntil(kMessages)) << reader.sessions.size();
  EXPECT_TRUE(reader.inOrderOnce(kMessages)) << reader.sessions.size() << " records";
  EXPECT_TRUE(eventually([&] { return writer.done(); }));
  if (c.stall == Stall::Parent) {
    // The parent's message reached the device while the device was held.
    Reader device(service.connection);
    setNonBlocking(service.connection);
    ASSERT_TRUE(device.readUntil(0, 1));
    EXPECT_EQ(device.otherNames, std::vector<std::string>{"Hello"});
  }
  EXPECT_LT(peakResidentKiB(tqh), kResidentCapKiB);
  const std::string letGoLine =
      deviceSends ? "Taking the device's messages again" : "Taking the parent's messages again";
  EXPECT_GE(tqhLines(letGoLine), 1u) << tqhOutput();
}

INSTANTIATE_TEST_SUITE_P(
    Peers, StalledPeerTest,
    ::testing::Values(Case{"the device stops reading", Stall::Device, false},
                      Case{"the parent stops reading", Stall::Parent, false},
                      Case{"no device attached", Stall::NoDevice, false},
                      Case{"the parent ends while the device does not read", Stall::Device, true},
                      Case{"the parent ends while it does not read", Stall::Parent, true},
                      Case{"the parent ends while no device is attached", Stall::NoDevice, true}),
    [](const ::testing::TestParamInfo<Case>& param) {
      std::string name;
      for (const char* p = param.param.what; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
      return name;
    });

}  // namespace
