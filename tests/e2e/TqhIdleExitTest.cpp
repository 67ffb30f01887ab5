// Idle exits with real processes: this test as the parent on the FIFOs and
// as the device's sync service (tqh-devsim hands each sync connection to a
// socket of the test). An idle-exiting service says "IdleExit" and closes
// its connection right after; tqh must take that as the idle exit it is,
// whatever order it hears the two in, and it must hand back to its queue
// what the link had taken and not written, for the next link.
#include <sys/socket.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <utility>

#include "e2e/E2eStreams.h"

namespace {

using namespace e2e;

class IdleExitTest : public EndToEndTest {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    EndToEndTest::SetUp();
  }

  // Whatever tqh sent the parent within `seconds`, by command.
  std::vector<std::string> parentReceived(double seconds) {
    std::vector<std::string> names;
    for (Plist m = fromTqh(seconds); m; m = fromTqh(seconds)) names.push_back(commandOf(m));
    return names;
  }
};

// The close follows the "IdleExit" at once, so that tqh's receive thread
// meets the connection's end before the main thread has acted on the
// message: each round must still be an idle exit, ended only by the
// parent's next message, which then follows "Capabilities" on the next link.
TEST_F(IdleExitTest, AnIdleExitWithTheCloseRightBehindItIsNoBreak) {
  ServiceSocket service(folder() + "/service.sock");
  ASSERT_NO_FATAL_FAILURE(startDevsim({"dev-1"}, service.path));
  ASSERT_NO_FATAL_FAILURE(startTqh(std::string("lib-1")));
  constexpr int kRounds = 6;
  for (int round = 0; round <= kRounds; ++round) {
    ASSERT_TRUE(service.accept()) << "round " << round << "\n" << tqhOutput();
    Reader link(service.connection);
    // "Capabilities", then (after the first round) the parent's message
    // that ended the idle exit.
    ASSERT_TRUE(link.readUntil(0, round == 0 ? 1 : 2)) << "round " << round;
    std::vector<std::string> expected{"Capabilities"};
    if (round > 0) expected.push_back("Wake");
    EXPECT_EQ(link.otherNames, expected) << "round " << round;
    if (round == kRounds) break;

    const std::vector<uint8_t> idle = frameOf(message("IdleExit", 0));
    ASSERT_EQ(::write(service.connection, idle.data(), idle.size()), static_cast<ssize_t>(idle.size()));
    ::close(std::exchange(service.connection, -1));
    ASSERT_TRUE(waitForTqh("Device is idle-exiting", static_cast<size_t>(round + 1))) << tqhOutput();
    toTqh(message("Wake", round + 1));
  }

  // A break would have told the parent, before the next link came up.
  EXPECT_EQ(parentReceived(0.5), std::vector<std::string>{});
  EXPECT_EQ(tqhLines("Connection to tqc closed, attempting to reconnect..."), 0u) << tqhOutput();
  EXPECT_EQ(tqhLinesStarting("connectToDevice called and we already have a link!"), 0u) << tqhOutput();
  EXPECT_EQ(tqhLines("Reconnecting from idle-exit"), static_cast<size_t>(kRounds)) << tqhOutput();
}

}  // namespace
