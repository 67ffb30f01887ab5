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

// The frames of `count` "Record" messages numbered 0, 1, ... of about
// `size` bytes each, laid end to end.
std::vector<uint8_t> recordFrames(uint32_t count, size_t size) {
  std::vector<uint8_t> out;
  for (uint32_t n = 0; n < count; ++n) {
    const std::vector<uint8_t> frame =
        frameOf(message("Record", n,
                        PlistValue::dictionary(
                            {{"Blob", PlistValue::data(std::vector<uint8_t>(size, uint8_t(n)))}})));
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

class IdleExitTest : public EndToEndTest {
 protected:
  std::string tracePath() const { return folder() + "/trace.jsonl"; }
  // Asks tqh for its state line until `part` is in it.
  bool waitForState(const std::string& part) {
    return eventually([&] {
      kill(parent->childPid(), SIGUSR1);
      return eventually([&] { return countLinesStarting(tqhErrors(), "tqh state: ") > 0; }, 1.0) &&
             lastLineStarting(tqhErrors(), "tqh state: ").find(part) != std::string::npos;
    });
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
    ASSERT_EQ(::write(service.connection, idle.data(), idle.size()),
              static_cast<ssize_t>(idle.size()));
    ::close(std::exchange(service.connection, -1));
    ASSERT_TRUE(waitForTqh("Device is idle-exiting", static_cast<size_t>(round + 1)))
        << tqhOutput();
    toTqh(message("Wake", round + 1));
  }

  // A break would have told the parent, before the next link came up.
  EXPECT_EQ(parentReceived(0.5), std::vector<std::string>{});
  EXPECT_EQ(tqhLines("Connection to tqc closed, attempting to reconnect..."), 0u) << tqhOutput();
  EXPECT_EQ(tqhLinesStarting("connectToDevice called and we already have a link!"), 0u)
      << tqhOutput();
  EXPECT_EQ(tqhLines("Reconnecting from idle-exit"), static_cast<size_t>(kRounds)) << tqhOutput();
}

// 600 messages of 10 KB go to a link whose device reads nothing; then the
// device says "IdleExit" and reads what reaches it until the connection
// ends. What tqh had written arrives there; what it had not written whole
// goes first on the next link, after "Capabilities", in order: nothing
// lost, nothing twice. Before, 550 of 600 were lost without a word.
TEST_F(IdleExitTest, WhatTheLinkHadNotWrittenGoesFirstOnTheNextLink) {
  constexpr uint32_t kMessages = 600;
  setenv("TQ_TRACE", tracePath().c_str(), 1);
  ServiceSocket service(folder() + "/service.sock");
  ASSERT_NO_FATAL_FAILURE(startDevsim({"dev-1"}, service.path));
  ASSERT_NO_FATAL_FAILURE(startTqh(std::string("lib-1")));
  ASSERT_TRUE(service.accept()) << tqhOutput();
  Reader first(service.connection);
  ASSERT_TRUE(first.readUntil(0, 1));
  ASSERT_EQ(first.otherNames, std::vector<std::string>{"Capabilities"});

  Writer writer(parent->toChildFd(), recordFrames(kMessages, 10 * 1000));
  ASSERT_TRUE(eventually([&] { return writer.done(); })) << "wrote " << writer.written();
  // Every message handed to the link, which can write only what the
  // connection's buffers take.
  ASSERT_TRUE(waitForState(" to-device=" + std::to_string(kMessages) + " ")) << tqhErrors();

  const std::vector<uint8_t> idle = frameOf(message("IdleExit", 0));
  ASSERT_EQ(::write(service.connection, idle.data(), idle.size()),
            static_cast<ssize_t>(idle.size()));
  // Read only once tqh has taken the idle exit: reading sooner makes room
  // for what tqh writes until it gets to it, as much as a slow machine lets
  // it write meanwhile.
  ASSERT_TRUE(waitForTqh("Device is idle-exiting"));
  first.readUntil(kMessages);  // to the connection's end
  ::close(std::exchange(service.connection, -1));
  const size_t onFirst = first.sessions.size();
  EXPECT_TRUE(first.inOrderOnce(onFirst));

  toTqh(message("Wake", 1));
  ASSERT_TRUE(service.accept()) << tqhOutput();
  Reader second(service.connection);
  second.readUntil(kMessages - onFirst, 2);
  std::printf(
      "[ figures ] idle exit with %u handed: %zu on the first link, %zu on the next, %zu lost\n",
      kMessages, onFirst, second.sessions.size(), kMessages - onFirst - second.sessions.size());
  EXPECT_EQ(second.otherNames, (std::vector<std::string>{"Capabilities", "Wake"}));
  EXPECT_EQ(second.otherAt, (std::vector<size_t>{0, kMessages - onFirst}))
      << "Capabilities first, Wake last";
  ASSERT_EQ(second.sessions.size(), kMessages - onFirst) << "lost across the idle exit";
  for (size_t i = 0; i < second.sessions.size(); ++i)
    ASSERT_EQ(second.sessions[i], onFirst + i) << "at " << i;
  EXPECT_LT(onFirst, kMessages / 2) << "the link had most of them still to write";

  EXPECT_EQ(parentReceived(0.5), std::vector<std::string>{});
  EXPECT_EQ(tqhLines("The link had not sent " + std::to_string(kMessages - onFirst) +
                     " messages; they go first on the next link"),
            1u)
      << tqhOutput();
  // The trace gives them their own fate: handed back, then handed to link 2.
  const std::string trace = readFile(tracePath());
  EXPECT_EQ(countLinesContaining(trace, "\"ev\":\"handed-back\""), kMessages - onFirst);
  EXPECT_EQ(countLinesContaining(trace, "\"ev\":\"lost\""), 0u);
  EXPECT_EQ(countLinesContaining(
                trace, "\"ev\":\"handed\",\"p\":" + std::to_string(onFirst + 1) + ",\"link\":2,"),
            1u)
      << "the first message handed back goes to link 2";
}

}  // namespace
