// tqh's log as its readers get it, end to end: what the parent and the
// device send cannot forge a line in either destination (standard output
// and the system log), whatever control bytes their names carry; and the
// lines logged just before tqh ends reach the system log too.

#include "e2e/E2eSupport.h"
#include "support/ChildProcess.h"
#include "support/LogTestSupport.h"

namespace {

using namespace e2e;

// True when `text` holds a byte that a terminal or a line reader acts on,
// other than the line ends that `lineEnds` allows.
bool holdsControlBytes(const std::string& text, bool lineEnds) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (lineEnds && byte == '\n') continue;
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

class TqhLogLinesTest : public EndToEndTest {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    // Every line to both destinations, the long prefix included.
    std::ofstream(prefsFolder() + "/global.conf") << "TQOutputLevel = 7\nTQLogLevel = 7\n";
    syslog = std::make_unique<logtest::DatagramSink>(folder() + "/syslog.sock");
    ASSERT_TRUE(syslog->bound());
    setenv("TQ_SYSLOG_SOCKET", syslog->path().c_str(), 1);
  }
  void TearDown() override {
    EndToEndTest::TearDown();
    syslog.reset();
  }

  std::unique_ptr<logtest::DatagramSink> syslog;
};

// A command name from the parent and one from the device, each with a line
// break, a carriage return and a terminal escape, pass through tqh's log
// lines ("Sending message ...", "Relaying message to parent: ...") as
// escapes: no line of either destination begins with the forged text, and
// no raw control byte reaches either. The messages themselves are relayed
// unchanged.
TEST_F(TqhLogLinesTest, NamesFromThePeersCannotForgeLogLines) {
  ASSERT_NO_FATAL_FAILURE(startDevsim({"dev-1"}));
  ASSERT_NO_FATAL_FAILURE(startTqh(std::nullopt));
  waitForService();
  const std::string fromParent = "Hello\nTQH|FORGED by the parent\x1b[2J";
  toTqh(message(fromParent, 1));
  ASSERT_EQ(waitForReceived(1), std::vector<std::string>{fromParent});
  ctl(R"(send dev-1 {"Session": 2, "Command": "Reply\rTQH|FORGED by the device\n\u007f"})");
  const Plist reply = fromTqh();
  ASSERT_TRUE(reply);
  EXPECT_EQ(commandOf(reply), "Reply\rTQH|FORGED by the device\n\x7f");

  const std::string parentShown = "Hello\\x0aTQH|FORGED by the parent\\x1b[2J";
  const std::string deviceShown = "Reply\\x0dTQH|FORGED by the device\\x0a\\x7f";
  ASSERT_TRUE(eventually([&] {
    const std::string out = tqhOutput();
    return out.find(parentShown) != std::string::npos && out.find(deviceShown) != std::string::npos;
  })) << tqhOutput();
  const std::string out = tqhOutput();
  EXPECT_EQ(countLinesStarting(out, "TQH|FORGED"), 0u) << out;
  EXPECT_FALSE(holdsControlBytes(out, true)) << out;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(line.starts_with("TQH|")) << line;

  ASSERT_TRUE(eventually([&] {
    size_t found = 0;
    for (const std::string& d : syslog->received())
      found += d.find(parentShown) != std::string::npos || d.find(deviceShown) != std::string::npos;
    return found >= 2;
  })) << testing::PrintToString(syslog->received());
  for (const std::string& datagram : syslog->received())
    EXPECT_FALSE(holdsControlBytes(datagram, false)) << datagram;
}

// Whether some datagram holds `text`, waiting for it with generous patience.
bool systemLogGets(logtest::DatagramSink& sink, const std::string& text) {
  return eventually([&] {
    for (const std::string& datagram : sink.received())
      if (datagram.find(text) != std::string::npos) return true;
    return false;
  });
}

// The last line before each end of tqh reaches the system log as well as
// standard output, though tqh ends at once after it: the end waits a
// moment (at most 100 ms) for the log queue. Before, the process ended
// while the queue still held the line.
TEST_F(TqhLogLinesTest, TheLastLinesBeforeTheEndReachTheSystemLog) {
  // A command line too short: "Invalid arguments", status 1, no parent.
  const testsupport::ChildResult refused = testsupport::runChild(
      {buildPath("host/tqh"), "--pipe", "R"}, {.in = testsupport::ChildStream::inherit(),
                                               .out = testsupport::ChildStream::null(),
                                               .err = testsupport::ChildStream::null(),
                                               .patience = kPatience});
  ASSERT_TRUE(refused.started);
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(systemLogGets(*syslog, "|Invalid arguments"))
      << testing::PrintToString(syslog->received());

  // The parent ends the link: the level-6 line, status 0.
  ASSERT_NO_FATAL_FAILURE(startDevsim({"dev-1"}));
  ASSERT_NO_FATAL_FAILURE(startTqh(std::nullopt));
  waitForService();
  parent->closeToChild();
  const auto exit = parent->waitForExit(static_cast<int>(kPatience * 1000));
  ASSERT_TRUE(exit && exit->exited);
  EXPECT_EQ(exit->status, 0);
  parent.reset();
  EXPECT_TRUE(systemLogGets(*syslog, "|Lost connection to parent, closing TQH immediately."))
      << testing::PrintToString(syslog->received());
}

}  // namespace
