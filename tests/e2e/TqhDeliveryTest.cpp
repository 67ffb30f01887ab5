// What a broken device link costs, with real processes: this test as the
// parent on the FIFOs and as the device's sync service (tqh-devsim hands
// each sync connection to a socket of the test). The device stops reading
// while the parent sends on, so that tqh holds frames queued for the link's
// send thread and holds the parent back; then the device sends its last
// messages and closes. The parent gets the device's messages, then one
// "ConnectionInvalid"; what is lost is exactly what tqh had handed to the
// dead link and the device had not read; nothing arrives twice, and every
// message that tqh had not yet handed to the dead link reaches the next
// one, in order.
#include <sys/socket.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <utility>

#include "e2e/E2eStreams.h"

namespace {

using namespace e2e;

// The bound on what the link may hold: more than every socket on the way to
// the device can take (see roomOnTheWay), so that frames are still queued to
// the send thread when the connection breaks.
constexpr size_t kInFlightLimit = 2 * 1024 * 1024;
constexpr uint32_t kMessages = 12000;
// What the device reads before it stops.
constexpr size_t kReadFirst = 200;

// The bytes of one record's frame (numberedFrames), at least.
constexpr size_t kFrameBytes = 550;

// What the sockets between tqh and a device that reads no more can take, at
// most: tqh's socket to tqh-devsim and the relay's socket to the device,
// each up to its send buffer and one more buffer's worth of the last write,
// and the relay's own buffer.
size_t roomOnTheWay() {
  size_t buffer = 212992;
  std::ifstream("/proc/sys/net/core/wmem_default") >> buffer;
  return 2 * (2 * buffer) + 64 * 1024;
}

class DeliveryTest : public EndToEndTest {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    EndToEndTest::SetUp();
    std::ofstream(prefsFolder() + "/tqh.conf") << "TQInFlightLimit = " << kInFlightLimit << "\n";
    // Level 7 names each message handed to a link ("Sending message").
    std::ofstream(prefsFolder() + "/global.conf") << "TQOutputLevel = 7\n";
  }

  // How many lines of tqh's log contain `text` and not `unless` (when
  // given), before the first line that contains `stop` (when given). At
  // level 7 a line holds the function and the file before its text.
  size_t linesWith(const std::string& text, const std::string& stop = "",
                   const std::string& unless = "") const {
    size_t n = 0;
    std::istringstream in(tqhOutput());
    for (std::string line; std::getline(in, line);) {
      if (!stop.empty() && line.find(stop) != std::string::npos) return n;
      n += line.find(text) != std::string::npos &&
           (unless.empty() || line.find(unless) == std::string::npos);
    }
    return n;
  }
  // tqh's lines that contain one of `texts`, at most the last 40.
  std::string linesOf(const std::vector<std::string>& texts) const {
    std::vector<std::string> found;
    std::istringstream in(tqhOutput());
    for (std::string line; std::getline(in, line);)
      for (const std::string& text : texts)
        if (line.find(text) != std::string::npos) {
          found.push_back(line.substr(0, 200));
          break;
        }
    std::string out;
    for (size_t i = found.size() > 40 ? found.size() - 40 : 0; i < found.size(); ++i)
      out += found[i] + "\n";
    return out;
  }
  bool waitForLineWith(const std::string& text) const {
    return eventually([&] { return linesWith(text) > 0; });
  }
};

TEST_F(DeliveryTest, ABreakLosesOnlyWhatTheDeadLinkHeldAndThenOneConnectionInvalid) {
  ServiceSocket service(folder() + "/service.sock");
  ASSERT_NO_FATAL_FAILURE(startDevsim({"dev-1"}, service.path));
  ASSERT_NO_FATAL_FAILURE(startTqh(std::nullopt));
  ASSERT_TRUE(service.accept()) << tqhOutput();

  // The records, then a last message that tells the end.
  std::vector<uint8_t> frames = numberedFrames(kMessages);
  const std::vector<uint8_t> end = frameOf(message("End", 1));
  frames.insert(frames.end(), end.begin(), end.end());
  Writer writer(parent->toChildFd(), std::move(frames));
  Reader firstLink(service.connection);
  ASSERT_TRUE(firstLink.readUntil(kReadFirst));
  // The device reads no more: the link's frames pile up, and tqh holds the
  // parent back once the link holds as much as it may.
  ASSERT_TRUE(writer.waitUntilBlocked())
      << "the parent was never held back; wrote " << writer.written();
  ASSERT_TRUE(waitForLineWith(
      "|Holding back the parent's messages: the host holds as much as it may for the device"))
      << "the link was never over its send bound";
  // A hold and a blocked parent alone do not say that frames wait in the
  // link: on a busy machine tqh also holds the parent back while its main
  // thread lags. And a writer asleep on a full socket does not say that they
  // stay there: the kernel wakes a sleeping writer only once the socket is
  // down to a quarter of its buffer, but any other wake-up (the device's
  // last words arriving, its end) lets it fill the rest. So wait until tqh
  // has handed the link more than everything on the way could ever take.
  const size_t unwritable = firstLink.sessions.size() + roomOnTheWay() / kFrameBytes + 1;
  ASSERT_TRUE(eventually([&] {
    return linesWith("|Sending message ", "", "without a link") >= unwritable;
  })) << "tqh handed the link "
      << linesWith("|Sending message ", "", "without a link") << " messages, not " << unwritable;

  // The device's last words, then its end of the stream: the connection
  // ends behind them (tqh-devsim's relay ends both ways once one way ends,
  // so the device ends its writing, not its reading, to have them relayed).
  for (int n = 1; n <= 2; ++n) {
    const std::vector<uint8_t> reply = frameOf(message("Reply", n));
    ASSERT_EQ(::write(service.connection, reply.data(), reply.size()),
              static_cast<ssize_t>(reply.size()));
  }
  ::shutdown(service.connection, SHUT_WR);
  const int firstConnection = std::exchange(service.connection, -1);

  // The parent hears them, then of the break, once.
  Reader toParent(parent->fromChildFd());
  setNonBlocking(parent->fromChildFd());
  ASSERT_TRUE(toParent.readUntil(0, 3))
      << ::testing::PrintToString(toParent.otherNames) << "; tqh said:\n"
      << linesOf({"Received data", "Connection to", "Can't send", "Relaying", "Holding", "Taking",
                  "Too much"});
  EXPECT_EQ(toParent.otherNames, (std::vector<std::string>{"Reply", "Reply", "ConnectionInvalid"}));
  ASSERT_TRUE(waitForLineWith("|Connection to tqc closed, attempting to reconnect..."));

  ::close(firstConnection);

  // The next link carries the rest, up to the last message.
  ASSERT_TRUE(service.accept()) << tqhOutput().substr(0, 4000);
  setNonBlocking(service.connection);
  Reader secondLink(service.connection);
  ASSERT_TRUE(secondLink.readUntil(0, 1))
      << secondLink.sessions.size() << " records on the second link";
  EXPECT_EQ(secondLink.otherNames, std::vector<std::string>{"End"});
  EXPECT_TRUE(eventually([&] { return writer.done(); }));

  // The first link delivered a prefix, in order, once.
  const size_t delivered = firstLink.sessions.size();
  EXPECT_TRUE(firstLink.inOrderOnce(delivered));
  // The second link has every record from some number on, in order, once.
  ASSERT_FALSE(secondLink.sessions.empty());
  const uint64_t resumed = secondLink.sessions.front();
  for (size_t i = 0; i < secondLink.sessions.size(); ++i)
    ASSERT_EQ(secondLink.sessions[i], resumed + i) << "at " << i << " on the second link";
  EXPECT_EQ(resumed + secondLink.sessions.size(), kMessages);

  // What went between is exactly what tqh had handed to the first link and
  // the device had not read: lost, not sent again, and nothing else lost.
  const std::string breakLine = "Connection to tqc closed, attempting to reconnect...";
  const size_t handed = linesWith("|Sending message ", breakLine, "without a link");
  const size_t written = linesWith("|Sent ", breakLine);
  EXPECT_GE(resumed, delivered);
  EXPECT_EQ(resumed, handed)
      << "the first message that tqh had not handed to the dead link comes first";
  EXPECT_GT(handed, written) << "frames were still queued to the send thread at the break";
  EXPECT_GT(written, delivered) << "frames written to the connection and never read by the device";

  // Nothing more for the parent: one "ConnectionInvalid" for one break.
  EXPECT_FALSE(toParent.readUntil(0, 4, 0.5));
  EXPECT_EQ(toParent.otherNames.size(), 3u);
}

}  // namespace
