// The parent side of the link: its receiving of damaged streams, and a real
// child process (processlink_echo_child) started, talked to and reaped.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ProcessLinkFixtures.h"
#include "parentlink/TQProcessLinkParent.h"

namespace {

using namespace processlink_test;
using Receive = TQProcessLinkParent::Receive;

// Upper bound for waits that are expected to succeed, so a hang shows up as a failed expectation.
// Cases that expect a timeout pass their own short values, such as 50 or 200 ms.
constexpr int kTimeoutMs = 20000;

// The child's ends of the pipes, opened by hand, so that a test can write
// any bytes a child might.
struct RawChild {
  // -1 means not open. A test that closes an end by hand sets it back to -1, or the destructor
  // would close the same number again, which by then could belong to another file.
  int fromParent = -1;
  int toParent = -1;
  ~RawChild() {
    if (fromParent >= 0) close(fromParent);
    if (toParent >= 0) close(toParent);
  }
};

// Plays the child's half of the handshake. Opening a FIFO blocks until its other end is opened
// too, so the child's two opens run on a thread of their own while connect() opens the parent's
// ends here.
void connectRaw(TQProcessLinkParent& parent, RawChild& child) {
  std::string error;
  ASSERT_TRUE(parent.createPipes(error)) << error;
  std::thread opener([&] {
    child.fromParent = open(parent.readPipe().c_str(), O_RDONLY | O_CLOEXEC);
    child.toParent = open(parent.writePipe().c_str(), O_WRONLY | O_CLOEXEC);
  });
  const bool connected = parent.connect(kTimeoutMs, error);
  // Joined before anything is asserted: a failed ASSERT returns at once, and destroying a thread
  // that is still joinable terminates the process. The join also makes the descriptors written by
  // the thread ready to read here.
  opener.join();
  ASSERT_TRUE(connected) << error;
  ASSERT_GE(child.fromParent, 0);
  ASSERT_GE(child.toParent, 0);
}

struct ReceiveCase {
  const char* what;
  Bytes stream;  // written by the child, which then closes its end
  // One entry per receive() call. The session is -1, and not compared, where the result is not
  // Message. A last result listed twice checks that the link keeps giving it.
  std::vector<std::pair<Receive, int64_t>> expected;  // results and sessions, in order
};

// Feeds each stream to a fresh parent and compares the results call by call. A close between
// frames must give End, a close within a frame or its length Truncated, and a bad body must cost
// only its own frame.
TEST(ParentReceive, DamagedAndUnusualStreams) {
  const Bytes m1 = frameOf(sampleMessage(1));
  const Bytes big = frameOf(sampleMessage(2, 3 << 20));  // spans many reads
  const Bytes garbage = rawFrame(Bytes{1, 2, 3});
  const Bytes half(m1.begin(), m1.begin() + 9);
  // In the last case a good frame follows the oversize length, yet the second receive must still
  // say Oversize: the body is not skipped, so that frame is never looked for.
  const ReceiveCase cases[] = {
      {"frames, zero-length ones skipped",
       concat({frameHeader(0), m1, frameHeader(0), big}),
       {{Receive::Message, 1}, {Receive::Message, 2}, {Receive::End, -1}, {Receive::End, -1}}},
      {"a body that is no dictionary is reported and passed",
       concat({garbage, frameOf(PlistValue::array()), m1}),
       {{Receive::NotDictionary, -1},
        {Receive::NotDictionary, -1},
        {Receive::Message, 1},
        {Receive::End, -1}}},
      {"the child vanishes inside a frame",
       concat({m1, half}),
       {{Receive::Message, 1}, {Receive::Truncated, -1}}},
      {"the child vanishes inside a length",
       concat({m1, Bytes{1, 0}}),
       {{Receive::Message, 1}, {Receive::Truncated, -1}}},
      {"a length above the limit stops the link for good",
       concat({m1, frameHeader(kMaxFrameBody + 1), m1}),
       {{Receive::Message, 1}, {Receive::Oversize, -1}, {Receive::Oversize, -1}}},
  };
  for (const ReceiveCase& c : cases) {
    SCOPED_TRACE(c.what);
    TQProcessLinkParent parent;
    RawChild child;
    connectRaw(parent, child);
    // Writing needs its own thread because the 3 MiB message is more than the pipe holds: on this
    // thread the write would block before the first receive could drain it. Closing the end
    // afterwards is what produces End or Truncated.
    std::thread writer([&] {
      writeFully(child.toParent, c.stream.data(), c.stream.size());
      close(child.toParent);
      child.toParent = -1;
    });
    for (const auto& [result, session] : c.expected) {
      Plist message;
      std::string error;
      EXPECT_EQ(parent.receive(message, kTimeoutMs, error), result);
      if (result == Receive::Message) {
        EXPECT_EQ(sessionOf(message), session);
        // The session number also selects the blob size to compare with: session 2 was built with
        // 3 << 20 bytes, session 1 with sampleMessage's default, which the 16 here has to match.
        EXPECT_TRUE(plistEqual(message, sampleMessage(session, session == 2 ? 3 << 20 : 16)));
      } else {
        // The message is declared anew for each call, so this shows that a receive without a
        // message does not fill it in.
        EXPECT_FALSE(message);
      }
    }
    // Closed before the join: if the receives stopped early, a writer blocked on a full pipe would
    // otherwise wait forever for a reader, and the join with it.
    parent.closeFromChild();
    writer.join();
  }
}

TEST(ParentReceive, TimesOutWhileTheChildIsQuietOrMidFrame) {
  TQProcessLinkParent parent;
  RawChild child;
  connectRaw(parent, child);
  Plist message;
  std::string error;
  EXPECT_EQ(parent.receive(message, 50, error), Receive::Timeout);
  // Half a frame is kept and completed by the next bytes.
  const Bytes m1 = frameOf(sampleMessage(1));
  ASSERT_TRUE(writeFully(child.toParent, m1.data(), 10));
  // Ten bytes of a frame are in, but the child's end is still open, so this is Timeout and not
  // Truncated. The receive after it must join those ten bytes to the rest.
  EXPECT_EQ(parent.receive(message, 50, error), Receive::Timeout);
  ASSERT_TRUE(writeFully(child.toParent, m1.data() + 10, m1.size() - 10));
  ASSERT_EQ(parent.receive(message, kTimeoutMs, error), Receive::Message);
  EXPECT_TRUE(plistEqual(message, sampleMessage(1)));
}

TEST(ParentSend, SendToAChildThatIsGoneFailsWithoutSigpipe) {
  struct sigaction previous {};
  // The default action of SIGPIPE ends the process. It is set here so that the test means
  // something even if the signal was ignored before: a send that let it through would kill the
  // test program.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &byDefault, &previous);
  TQProcessLinkParent parent;
  RawChild child;
  connectRaw(parent, child);
  // This was the pipe's only reading end, so the parent's next write fails with EPIPE.
  close(child.fromParent);
  child.fromParent = -1;
  std::string error;
  EXPECT_FALSE(parent.send(sampleMessage(1), error));
  EXPECT_NE(error.find("Broken pipe"), std::string::npos) << error;
  // The pipe is still broken here, yet the error must speak of the dictionary: the kind of message
  // is checked before the write.
  EXPECT_FALSE(parent.send(PlistValue::array(), error));
  EXPECT_NE(error.find("dictionary"), std::string::npos) << error;
  sigaction(SIGPIPE, &previous, nullptr);
}

std::string echoChild() { return std::string(TQ_ECHO_CHILD); }

// Gives each test its own parent and, once started, an echo child. Tests that need the child
// before or without a connection use start() alone; the parent's destructor cleans up whatever is
// left.
class SpawnedChildTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> extra = {}) {
    std::string error;
    ASSERT_TRUE(_parent.createPipes(error)) << error;
    std::vector<std::string> argv{echoChild()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ASSERT_TRUE(_parent.spawn(argv, error)) << error;
  }
  void startAndConnect(std::vector<std::string> extra = {}) {
    start(std::move(extra));
    std::string error;
    ASSERT_TRUE(_parent.connect(kTimeoutMs, error)) << error;
  }
  // Uses EXPECT because gtest's fatal assertions work only in functions that return void. It suits
  // one answer per message; a second answer would be taken by the next call.
  Plist roundTrip(const Plist& message) {
    std::string error;
    EXPECT_TRUE(_parent.send(message, error)) << error;
    Plist answer;
    EXPECT_EQ(_parent.receive(answer, kTimeoutMs, error), Receive::Message);
    return answer;
  }

  TQProcessLinkParent _parent;
};

TEST_F(SpawnedChildTest, TalksToAChildAndReapsItsCleanExit) {
  startAndConnect({"--target", "device-1"});
  for (int i = 0; i < 20; ++i)
    EXPECT_TRUE(plistEqual(roundTrip(sampleMessage(i)), sampleMessage(i))) << i;
  // "Args" is not echoed: the child answers with its own command line in Params.
  const Plist args = roundTrip(PlistValue::dictionary({{"Command", PlistValue::string("Args")}}));
  std::vector<std::string> got;
  for (const PlistValue* arg : *args->get("Params")->get("Arguments")->arrayItems())
    got.push_back(std::string(*arg->stringValue()));
  // The test passed only the program, "--target" and "device-1"; spawn() puts "--pipe" and the two
  // paths right after the program.
  const std::vector<std::string> expected{echoChild(),         "--pipe",   _parent.readPipe(),
                                          _parent.writePipe(), "--target", "device-1"};
  EXPECT_EQ(got, expected);
  // Closing the parent's end is the child's signal to finish. Its exit closes the other pipe,
  // which the receive below sees as End, and only then is the status collected.
  _parent.closeToChild();
  Plist none;
  std::string error;
  EXPECT_EQ(_parent.receive(none, kTimeoutMs, error), Receive::End);
  const auto exit = _parent.waitForExit(kTimeoutMs);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->status, 0);
  // Once reaped, the same answer again.
  const auto again = _parent.waitForExit(0);
  // The system hands out an exit status once, so the parent has to keep it for later calls.
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 0);
}

TEST_F(SpawnedChildTest, ReportsTheStatusOrSignalThatEndedTheChild) {
  startAndConnect();
  std::string error;
  ASSERT_TRUE(
      _parent.send(PlistValue::dictionary(
                       {{"Command", PlistValue::string("Exit")},
                        {"Params", PlistValue::dictionary({{"Status", PlistValue::integer(7)}})}}),
                   error))
      << error;
  Plist none;
  EXPECT_EQ(_parent.receive(none, kTimeoutMs, error), Receive::End);
  auto exit = _parent.waitForExit(kTimeoutMs);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->status, 7);

  // A second parent is used because the fixture's child has already exited and been reaped.
  TQProcessLinkParent killed;
  ASSERT_TRUE(killed.createPipes(error)) << error;
  ASSERT_TRUE(killed.spawn({echoChild()}, error)) << error;
  ASSERT_TRUE(killed.connect(kTimeoutMs, error)) << error;
  // A wait that runs out reports nothing and leaves the child alone, so it can still be ended by
  // the signal below.
  EXPECT_FALSE(killed.waitForExit(30).has_value());  // still running
  ASSERT_EQ(kill(killed.childPid(), SIGTERM), 0);
  exit = killed.waitForExit(kTimeoutMs);
  ASSERT_TRUE(exit.has_value());
  EXPECT_FALSE(exit->exited);
  EXPECT_EQ(exit->signal, SIGTERM);
}

TEST_F(SpawnedChildTest, ChildThatDiesBeforeOpeningDoesNotHangTheParent) {
  start({"--exit-before-open", "5"});
  std::string error;
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(_parent.connect(60000, error));
  // Returning well inside the 60 seconds allowed shows that connect() noticed the child's death
  // and did not just run out of time.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  EXPECT_NE(error.find("ended before it opened"), std::string::npos) << error;
  // A wait of 0 is enough, since connect() has already found the child ended.
  const auto exit = _parent.waitForExit(0);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->status, 5);
}

TEST_F(SpawnedChildTest, ChildThatNeverOpensTimesOutAndIsEndedByTheOwner) {
  pid_t pid = -1;
  {
    TQProcessLinkParent parent;
    std::string error;
    ASSERT_TRUE(parent.createPipes(error)) << error;
    ASSERT_TRUE(parent.spawn({echoChild(), "--never-open"}, error)) << error;
    pid = parent.childPid();
    EXPECT_FALSE(parent.connect(200, error));
    EXPECT_NE(error.find("did not open the pipes within 200 ms"), std::string::npos) << error;
  }
  // The destructor killed and reaped it: the pid names no process of ours.
  EXPECT_EQ(kill(pid, 0), -1);
  // Signal 0 still succeeds on a killed child that nobody has reaped, so ESRCH proves the reaping
  // as well as the kill.
  EXPECT_EQ(errno, ESRCH);
}

// The child's sends after the parent stopped reading fail with EPIPE; the
// child lives on and ends normally when the parent closes its end.
TEST_F(SpawnedChildTest, ChildOutlivesAParentThatStoppedReading) {
  StderrCapture childErrors;  // the child inherits this standard error
  startAndConnect();
  EXPECT_TRUE(plistEqual(roundTrip(sampleMessage(1)), sampleMessage(1)));
  // The order matters: with the reading end gone before message 2 is sent, the child's echo of it
  // is bound to fail. The close of the other pipe then lets the child read that message first and
  // end afterwards.
  _parent.closeFromChild();
  std::string error;
  ASSERT_TRUE(_parent.send(sampleMessage(2), error)) << error;
  _parent.closeToChild();
  const auto exit = _parent.waitForExit(kTimeoutMs);
  ASSERT_TRUE(exit.has_value());
  // A child killed by SIGPIPE would fail here, with the signal's number in the output.
  ASSERT_TRUE(exit->exited) << "signal " << exit->signal;
  // The echo child exits with its last send's result.
  EXPECT_EQ(exit->status, kTQProcessLinkWriteFailed);
  EXPECT_NE(childErrors.text().find("a message for the parent was lost: Broken pipe"),
            std::string::npos)
      << childErrors.text();
}

TEST(ParentPipes, LiveInAFreshFolderThatIsRemovedAfterwards) {
  std::string folder;
  {
    TQProcessLinkParent a;
    TQProcessLinkParent b;
    std::string error;
    ASSERT_TRUE(a.createPipes(error)) << error;
    ASSERT_TRUE(b.createPipes(error)) << error;
    EXPECT_NE(a.readPipe(), b.readPipe());
    struct stat st {};
    for (const std::string& path : {a.readPipe(), a.writePipe()}) {
      ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
      EXPECT_TRUE(S_ISFIFO(st.st_mode)) << path;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    }
    // The folder's path is taken while the parents live; leaving the scope runs the destructors
    // that remove it.
    folder = a.readPipe().substr(0, a.readPipe().rfind('/'));
  }
  struct stat st {};
  EXPECT_EQ(stat(folder.c_str(), &st), -1);
}

TEST(ParentSpawn, ProgramThatCannotStartIsReported) {
  TQProcessLinkParent parent;
  std::string error;
  ASSERT_TRUE(parent.createPipes(error)) << error;
  EXPECT_FALSE(parent.spawn({"/nonexistent/tqh"}, error));
  EXPECT_NE(error.find("cannot start /nonexistent/tqh"), std::string::npos) << error;
  // The failed start is reported by spawn() itself and leaves no child to wait for.
  EXPECT_FALSE(parent.waitForExit(0).has_value());
}

// close() ends the link and gives the child a bounded time to exit before it
// kills it: a child that ends with its link exits on its own, one that does
// not is killed once the grace is over, never before.
TEST(ParentClose, WaitsTheGraceForTheChildThenKillsIt) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    bool connect;
    // For the child that exits by itself this is only a ceiling, while the 300 ms of the other
    // case are waited out in full.
    int graceMs;
    bool killed;
  };
  const Case cases[] = {
      {"a child that exits when its link ends", {}, true, 20000, false},
      {"a child that never opens the pipes", {"--never-open"}, false, 300, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TQProcessLinkParent parent;
    std::string error;
    ASSERT_TRUE(parent.createPipes(error)) << error;
    std::vector<std::string> argv{echoChild()};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    ASSERT_TRUE(parent.spawn(argv, error)) << error;
    if (c.connect) {
      ASSERT_TRUE(parent.connect(kTimeoutMs, error)) << error;
    }
    const std::string pipe = parent.readPipe();
    const auto began = std::chrono::steady_clock::now();
    const std::optional<TQProcessLinkChildExit> exit = parent.close(c.graceMs);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(exit.has_value());
    if (c.killed) {
      EXPECT_FALSE(exit->exited);
      EXPECT_EQ(exit->signal, SIGKILL);
      // The lower bound shows that the kill did not come before the grace was over.
      EXPECT_GE(took, std::chrono::milliseconds(c.graceMs));
    } else {
      EXPECT_TRUE(exit->exited) << "signal " << exit->signal;
      EXPECT_EQ(exit->status, 0);
    }
    // Reaped, the pipes removed, and the same answer again.
    EXPECT_EQ(kill(parent.childPid(), 0), -1);
    EXPECT_EQ(access(pipe.c_str(), F_OK), -1);
    const auto again = parent.waitForExit(0);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->signal, exit->signal);
  }
}

// A parent that has a poll loop of its own receives without a thread: the
// descriptor W's reading end polls readable, and receives that do not wait
// hand out every frame that one read brought in.
TEST_F(SpawnedChildTest, ReceivesFromItsOwnPollLoop) {
  startAndConnect();
  constexpr int kCount = 50;
  std::string error;
  for (int i = 1; i <= kCount; ++i) ASSERT_TRUE(_parent.send(sampleMessage(i), error)) << error;
  // Closed before the loop so that, after the 50 echoes, the stream ends and the loop can stop.
  _parent.closeToChild();
  std::vector<int64_t> sessions;
  Receive last = Receive::Timeout;
  while (last != Receive::End) {
    pollfd p{_parent.fromChildFd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, kTimeoutMs), 1)
        << "nothing came after " << sessions.size() << " messages";
    Plist message;
    // Drains until nothing is left before polling again. Frames already read into the parent's
    // buffer are invisible to poll(), so stopping after one message could wait the full timeout
    // with others at hand.
    while ((last = _parent.receive(message, 0, error)) == Receive::Message)
      sessions.push_back(sessionOf(message));
    ASSERT_TRUE(last == Receive::Timeout || last == Receive::End) << error;
  }
  EXPECT_EQ(error, "the child closed the link");
  std::vector<int64_t> expected;
  for (int i = 1; i <= kCount; ++i) expected.push_back(i);
  EXPECT_EQ(sessions, expected);
}

// Every failure says why in its error argument, receives and raw writes
// included (they left errno to tell before).
TEST(ParentErrors, EveryFailureSaysWhyInItsErrorArgument) {
  TQProcessLinkParent parent;
  RawChild child;
  connectRaw(parent, child);
  std::string error;
  ::close(child.toParent);
  child.toParent = -1;
  Plist message;
  EXPECT_EQ(parent.receive(message, kTimeoutMs, error), Receive::End);
  EXPECT_EQ(error, "the child closed the link");
  ::close(child.fromParent);
  child.fromParent = -1;
  const uint8_t bytes[] = {0, 0, 0, 0};
  // Cleared before each further call so that the text of an earlier failure cannot satisfy the
  // next check.
  error.clear();
  EXPECT_FALSE(parent.sendBytes(bytes, error));
  EXPECT_EQ(error, "writing to the child failed: Broken pipe");
  parent.closeToChild();
  parent.closeFromChild();
  error.clear();
  EXPECT_FALSE(parent.sendBytes(bytes, error));
  EXPECT_EQ(error, "the link to the child is closed");
  error.clear();
  // Error, not End: End means the child closed its side, while here the parent has closed its own.
  EXPECT_EQ(parent.receive(message, 0, error), Receive::Error);
  EXPECT_EQ(error, "the link from the child is closed");
}

}  // namespace
