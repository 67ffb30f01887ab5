// The parent's last messages, with real processes: this test as the parent
// on the FIFOs and as the device's sync service (tqh-devsim hands each
// sync connection to a socket of the test). A parent that writes its last
// messages and closes R at once must have them relayed to a linked device
// before tqh ends; also those still in the pipe while tqh held its reading
// back; and what the patience of the end could not deliver is counted in
// one line before the last.
#include <sys/socket.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "e2e/E2eStreams.h"

namespace {

using namespace e2e;

const std::string kLastLine = "TQH|Lost connection to parent, closing TQH immediately.";
const std::string kUndeliveredSuffix = " messages from the parent were not delivered to the device";

// The frames of `count` "Record" messages numbered 0, 1, ... of about 80
// bytes each, laid end to end.
std::vector<uint8_t> smallFrames(uint32_t count) {
  std::vector<uint8_t> out;
  for (uint32_t n = 0; n < count; ++n) {
    const std::vector<uint8_t> frame = frameOf(
        message("Record", n,
                PlistValue::dictionary({{"Name", PlistValue::string("record " + std::to_string(n))},
                                        {"Pad", PlistValue::string("0123456789abcdef")}})));
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

// How many whole frames the first `size` bytes of `bytes` hold.
size_t wholeFrames(const std::vector<uint8_t>& bytes, size_t size) {
  size_t at = 0;
  size_t count = 0;
  while (size - at >= 4) {
    const size_t next = at + 4 + getFrameLength(bytes.data() + at);
    if (next > size) break;
    at = next;
    ++count;
  }
  return count;
}

class ParentEndTest : public EndToEndTest {
 protected:
  // Closes R and waits for tqh's end, which must be status 0 with its usual
  // last line; answers tqh's lines.
  std::vector<std::string> closeAndWaitForTheEnd() {
    parent->closeToChild();
    const auto exit = parent->waitForExit(static_cast<int>(kPatience * 2000));
    EXPECT_TRUE(exit && exit->exited && exit->status == 0) << tqhOutput() << tqhErrors();
    parent.reset();
    std::vector<std::string> lines;
    std::istringstream in(tqhOutput());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_FALSE(lines.empty());
    if (!lines.empty()) {
      EXPECT_EQ(lines.back(), kLastLine);
    }
    return lines;
  }
  // The count of the line before the last line that tells the undelivered
  // messages; nullopt when that line is not there.
  static std::optional<size_t> undeliveredCount(const std::vector<std::string>& lines) {
    if (lines.size() < 2) return std::nullopt;
    const std::string& line = lines[lines.size() - 2];
    if (line.rfind("TQH|", 0) != 0 || !line.ends_with(kUndeliveredSuffix)) return std::nullopt;
    return std::strtoul(line.c_str() + 4, nullptr, 10);
  }
};

// 2,000 messages in one write, then the close at once: before, 0 of them
// reached a reading device and tqh said nothing.
TEST_F(ParentEndTest, MessagesWrittenRightBeforeTheCloseReachTheDevice) {
  constexpr uint32_t kMessages = 2000;
  setenv("TQ_TEST_END_PATIENCE_MS", "20000", 1);  // a busy machine must not make it short
  ServiceSocket service(folder() + "/service.sock");
  ASSERT_NO_FATAL_FAILURE(startDevsim({"dev-1"}, service.path));
  ASSERT_NO_FATAL_FAILURE(startTqh(std::nullopt));
  ASSERT_TRUE(service.accept()) << tqhOutput();
  // The link is up on tqh's side too (the service connection is accepted
  // before tqh has had the broker's reply): what it reads goes to a link.
  ASSERT_TRUE(eventually([&] { return tqhLinesStarting("Link to device established ") >= 1; }))
      << tqhOutput();

  const std::vector<uint8_t> frames = smallFrames(kMessages);
  std::string error;
  ASSERT_TRUE(parent->sendBytes(frames, error)) << error;
  const std::vector<std::string> lines = closeAndWaitForTheEnd();

  Reader device(service.connection);
  device.readUntil(kMessages);
  std::printf("[ figures ] closed right after one write: %zu of %u delivered\n",
              device.sessions.size(), kMessages);
  EXPECT_TRUE(device.inOrderOnce(kMessages)) << device.sessions.size() << " of " << kMessages;
  EXPECT_EQ(undeliveredCount(lines), std::nullopt) << "nothing was left undelivered";
}

// The device reads nothing, so tqh holds the parent back; the parent fills
// the pipe and closes R. What is in the pipe is read all the same. A device
// that reads again gets every whole frame the parent wrote; one that never
// does costs tqh the patience, and the line before the last counts the
// messages that tqh had not written whole to the connection.
TEST_F(ParentEndTest, WhatThePipeHeldAtTheCloseIsReadAndRelayedOrCounted) {
  struct Case {
    const char* name;
    bool deviceReadsAgain;
    const char* patienceMs;
  };
  for (const Case& c : {Case{"the device reads again", true, "20000"},
                        Case{"the device never reads", false, "1000"}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    std::ofstream(prefsFolder() + "/tqh.conf")
        << "TQInFlightLimit = " << 256 * 1024 << "\nTQQueueLimit = " << 256 * 1024 << "\n";
    setenv("TQ_TEST_END_PATIENCE_MS", c.patienceMs, 1);
    ServiceSocket service(folder() + "/service.sock");
    ASSERT_NO_FATAL_FAILURE(startDevsim({"dev-1"}, service.path));
    ASSERT_NO_FATAL_FAILURE(startTqh(std::nullopt));
    ASSERT_TRUE(service.accept()) << tqhOutput();

    const std::vector<uint8_t> frames = smallFrames(60000);
    Writer writer(parent->toChildFd(), frames);
    ASSERT_TRUE(writer.waitUntilBlocked())
        << "the parent was never held back; wrote " << writer.written();
    ASSERT_TRUE(waitForTqh(
        "Holding back the parent's messages: the host holds as much as it may for the device"));
    writer.stop();
    const size_t written = wholeFrames(frames, writer.written());

    Reader device(service.connection);
    std::vector<std::string> lines;
    if (c.deviceReadsAgain) {
      std::thread reading([&] { device.readUntil(written); });
      lines = closeAndWaitForTheEnd();
      reading.join();
    } else {
      lines = closeAndWaitForTheEnd();
      device.readUntil(written, 0, 2.0);  // what tqh wrote before it ended
    }
    const size_t delivered = device.sessions.size();
    std::printf("[ figures ] %s: %zu of %zu whole frames delivered; tqh said: %s\n", c.name,
                delivered, written, lines.size() >= 2 ? lines[lines.size() - 2].c_str() : "");
    EXPECT_TRUE(device.inOrderOnce(delivered));
    if (c.deviceReadsAgain) {
      EXPECT_EQ(delivered, written);
      EXPECT_EQ(undeliveredCount(lines), std::nullopt);
    } else {
      // The count hides no loss. It may name a few that did arrive: those
      // of the write under way when tqh ended, which the connection had
      // taken in part.
      EXPECT_LT(delivered, written);
      const std::optional<size_t> undelivered = undeliveredCount(lines);
      ASSERT_TRUE(undelivered) << lines[lines.size() - 2];
      EXPECT_GE(*undelivered, written - delivered);
      EXPECT_LE(*undelivered, written);
    }
  }
}

// A parent that takes nothing more on W (here it closed its end) has ended
// the link as much as one that closes R: tqh's first write that fails ends
// it as at the end of R, with the same patience for what it had read and
// the same last line. Before, tqh ran on, dropping every message for the
// parent, "ConnectionInvalid" included.
TEST_F(ParentEndTest, AParentThatTakesNoMoreOnWEndsTheLink) {
  setenv("TQ_TEST_END_PATIENCE_MS", "20000", 1);
  ServiceSocket service(folder() + "/service.sock");
  ASSERT_NO_FATAL_FAILURE(startDevsim({"dev-1"}, service.path));
  ASSERT_NO_FATAL_FAILURE(startTqh(std::nullopt));
  ASSERT_TRUE(service.accept()) << tqhOutput();

  parent->closeFromChild();
  constexpr uint32_t kMessages = 100;
  std::string error;
  ASSERT_TRUE(parent->sendBytes(smallFrames(kMessages), error)) << error;
  Reader device(service.connection);
  ASSERT_TRUE(device.readUntil(kMessages));
  const std::vector<uint8_t> reply = frameOf(message("Reply", 1));
  ASSERT_EQ(::write(service.connection, reply.data(), reply.size()),
            static_cast<ssize_t>(reply.size()));

  const auto exit = parent->waitForExit(static_cast<int>(kPatience * 1000));
  ASSERT_TRUE(exit && exit->exited && exit->status == 0) << "tqh ran on\n"
                                                         << tqhOutput() << tqhErrors();
  parent.reset();
  EXPECT_EQ(lastLineStarting(tqhOutput(), "TQH|"), kLastLine);
  EXPECT_EQ(countLines(tqhErrors(),
                       "TQProcessLink: a message for the parent was lost: Broken pipe; the parent "
                       "takes no more, the link ends"),
            1u)
      << tqhErrors();
  EXPECT_TRUE(device.inOrderOnce(kMessages));
}

// The device speaks before the parent has opened W (it has opened R): the
// main thread must not wait in the send for W (it waited 5 s, then dropped
// the message), and the message must reach the parent once W is open. The
// device then closes its connection: tqh, not held, links again at once,
// and its "ConnectionInvalid" waits for W behind the message.
TEST_F(ParentEndTest, DeviceMessagesBeforeWIsOpenWaitForItWithoutHoldingTqh) {
  ServiceSocket service(folder() + "/service.sock");
  ASSERT_NO_FATAL_FAILURE(startDevsim({"dev-1"}, service.path));
  ASSERT_NO_FATAL_FAILURE(startTqh(std::nullopt, "dev-1", /*connect=*/false));
  // R alone: the open returns once tqh has opened its end; tqh then waits
  // in its open of W.
  const int toChild = open(parent->readPipe().c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(toChild, 0);
  ASSERT_TRUE(service.accept()) << tqhOutput();
  const std::vector<uint8_t> early = frameOf(message("Early", 1));
  ASSERT_EQ(::write(service.connection, early.data(), early.size()),
            static_cast<ssize_t>(early.size()));
  ::close(std::exchange(service.connection, -1));
  // Not held in a send: tqh hears of the close and links again, W still closed.
  ASSERT_TRUE(service.accept()) << tqhOutput();
  EXPECT_TRUE(waitForTqh("Connection to tqc closed, attempting to reconnect...")) << tqhOutput();

  const int fromChild = open(parent->writePipe().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  ASSERT_GE(fromChild, 0);
  Reader toParent(fromChild);
  EXPECT_TRUE(toParent.readUntil(0, 2)) << tqhErrors();
  EXPECT_EQ(toParent.otherNames, (std::vector<std::string>{"Early", "ConnectionInvalid"}));
  EXPECT_EQ(tqhErrors().find("no parent link is open"), std::string::npos) << tqhErrors();
  close(toChild);
  const auto exit = parent->waitForExit(static_cast<int>(kPatience * 1000));
  EXPECT_TRUE(exit && exit->exited && exit->status == 0) << tqhOutput();
  close(fromChild);
  parent.reset();
}

}  // namespace
