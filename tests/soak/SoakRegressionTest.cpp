// Inputs that a soak run found, kept as tests with the real processes:
// tqh-devsim, tqh and the soak's own parent and device, judged by the
// soak's checks. Every wait is bounded; the fixture ends what it started.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.h"
#include "tools/tqh-soak/SoakDevice.h"
#include "tools/tqh-soak/SoakDevsim.h"
#include "tools/tqh-soak/SoakLedger.h"
#include "tools/tqh-soak/SoakParent.h"
#include "tools/tqh-soak/SoakRandom.h"

namespace {

constexpr uint64_t kSeed = 7;
constexpr const char* kTarget = "soak-dev";

std::string binary(const std::string& relative) {
  const char* build = std::getenv("TQ_BUILD_DIR");
  return std::string(build && *build ? build : ".") + "/" + relative;
}

std::string all(const std::vector<std::string>& findings) {
  std::string text;
  for (const std::string& f : findings) text += f + "\n";
  return text;
}

class SoakRegressionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_dir.ok());
    _folder = _dir.path();
    std::filesystem::create_directory(_folder + "/prefs");
    std::ofstream(_folder + "/prefs/tqh.conf") << "TQOutputLevel = 6\n";

    SoakDevice::Settings settings;
    settings.runSeed = kSeed;
    settings.libraryIdentifier = "lib";
    settings.targetIdentifier = kTarget;
    settings.replyPerMille = 0;
    settings.identifierOf = [this](uint64_t id) {
      std::lock_guard<std::mutex> hold(_mutex);
      return _identifiers[id];
    };
    device = std::make_unique<SoakDevice>(ledger, devsim, settings);
    std::string error;
    ASSERT_TRUE(device->listen(_folder + "/sync.sock", error)) << error;
    const std::string broker = _folder + "/k.sock";
    ASSERT_TRUE(devsim.start(binary("tools/tqh-devsim/tqh-devsim"),
                             {"--socket", broker, "--service-socket", _folder + "/sync.sock"},
                             _folder + "/devsim.log", 10000, error))
        << error;
    ASSERT_TRUE(control.connect(broker + ".ctl", error)) << error;
    setenv("KESTRANE_SOCKET", broker.c_str(), 1);
    setenv("TQ_TEST_RETRY_MS", "100", 1);
    setenv("TQ_PREFERENCES_DIR", (_folder + "/prefs").c_str(), 1);
    setenv("TQ_INTERNAL_MARKER", (_folder + "/no-marker").c_str(), 1);
    setenv("TQ_SYSLOG_SOCKET", (_folder + "/no-syslog").c_str(), 1);
    parent = std::make_unique<SoakParent>(ledger, kSeed);
    ASSERT_TRUE(parent->start({binary("host/tqh"), "--target", kTarget, "--library", "lib"},
                              _folder + "/tqh.log", error))
        << error;
  }

  void TearDown() override {
    if (parent) {
      ledger.closingBegins();
      device->closingBegins();
      parent->closeLink();
      const auto exit = parent->waitForExit(10000);
      EXPECT_TRUE(exit && exit->exited && exit->status == 0);
    }
    parent.reset();
    if (device) device->stop();
    devsim.stop(5000);
    for (const char* name : {"KESTRANE_SOCKET", "TQ_TEST_RETRY_MS", "TQ_PREFERENCES_DIR",
                             "TQ_INTERNAL_MARKER", "TQ_SYSLOG_SOCKET"})
      unsetenv(name);
    // The folder goes with the fixture, so a failure shows the logs' ends here.
    if (HasFailure()) {
      for (const char* log : {"devsim.log", "tqh.log"})
        std::printf("--- %s:\n%s\n", log, tail(_dir.read(log)).c_str());
    }
  }

  uint64_t attach() {
    std::lock_guard<std::mutex> hold(_mutex);
    const auto reply = control.command(std::string("attach ") + kTarget);
    EXPECT_TRUE(reply.ok) << reply.text;
    const uint64_t id = reply.ok ? std::stoull(reply.text) : 0;
    _identifiers[id] = kTarget;
    return id;
  }

  SoakLedger ledger{true};
  SoakDevsim devsim;
  SoakControl control;
  std::unique_ptr<SoakDevice> device;
  std::unique_ptr<SoakParent> parent;

 private:
  // The last lines of a log, enough to see how a run ended.
  static std::string tail(const std::string& log, size_t lines = 60) {
    size_t at = log.size();
    while (lines-- > 0 && at > 0) {
      const size_t newline = log.rfind('\n', at - 1);
      at = newline == std::string::npos ? 0 : newline;
    }
    return log.substr(at);
  }

  testsupport::TempDir _dir{"soak-regression"};
  std::string _folder;
  std::mutex _mutex;
  std::map<uint64_t, std::string> _identifiers;
};

// Found by the soak (seeds 1, 3, 11..15, 77): a device that sends its last
// messages and closes, while tqh is still writing the messages it had
// queued, lost those last messages. tqh's write failed first, the link
// closed on the send side, and its receive thread, started only after the
// queue was handed over, found the link closed and never read what the
// device had sent. A failed write now ends the connection and lets the
// receive side read what had arrived before it closes the link.
TEST_F(SoakRegressionTest, DeviceMessagesBeforeACloseReachTheParentWhileTqhDrainsItsQueue) {
  for (int i = 0; i < 2000; ++i) ASSERT_NE(parent->sendMessage(), 0u);
  attach();
  ASSERT_TRUE(device->waitForLiveAfter(0, 10000));
  const uint32_t first = device->liveConnection();
  const uint32_t last = device->sendMessages(first, 5);
  ASSERT_NE(last, 0u);
  ASSERT_TRUE(device->closeCleanly(first));
  // tqh connects again; on the new link a message each way, which comes
  // after everything of the first.
  ASSERT_TRUE(device->waitForLiveAfter(first, 10000));
  const uint32_t seq = parent->sendMessage();
  ASSERT_TRUE(device->waitForParentMessage(seq, 10000));
  const uint32_t probe = device->sendMessages(device->liveConnection(), 1);
  ASSERT_NE(probe, 0u);
  ASSERT_TRUE(parent->waitForDeviceMessage(probe, 10000));

  SoakLedger::Totals totals;
  const auto findings = ledger.check(totals);
  EXPECT_TRUE(findings.empty()) << all(findings);
  EXPECT_EQ(totals.deviceDelivered, 6u);
  EXPECT_EQ(totals.connectionInvalid, 1u);
}

// Found by the soak (seed 113310250945, after about 20 minutes): when the
// device announced a frame above the limit, tqh logged it, closed the link
// and told the parent, but the device's end of the connection stayed open
// until tqh's next link was up, which took long while the device could not
// be linked (unpaired). The closed link was still held by the task that
// told the host of its end, and that task ran the whole reconnection; the
// link closed itself without ending its connection, which only its release
// did. A link that closes itself now ends its connection at once.
TEST_F(SoakRegressionTest, ALinkThatRefusedALyingLengthEndsItsConnectionWhileTqhConnectsAgain) {
  const uint64_t id = attach();
  ASSERT_TRUE(device->waitForLiveAfter(0, 10000));
  const uint32_t link = device->liveConnection();
  ASSERT_TRUE(control.command("unpair #" + std::to_string(id)).ok);  // no next link for now
  SoakRandom random(1);
  ASSERT_TRUE(device->sendOversize(link, random));
  EXPECT_TRUE(device->waitForEnd(link, 5000))
      << "tqh refused the length, but the connection stayed open";

  ASSERT_TRUE(control.command("pair #" + std::to_string(id)).ok);
  ASSERT_TRUE(device->waitForLiveAfter(link, 10000));
  const uint32_t probe = device->sendMessages(device->liveConnection(), 1);
  ASSERT_NE(probe, 0u);
  ASSERT_TRUE(parent->waitForDeviceMessage(probe, 10000));
  EXPECT_EQ(parent->connectionInvalidCount(), 1u);
}

}  // namespace
