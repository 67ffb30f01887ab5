// The child side of the parent link through real FIFOs: the test plays the
// parent with TQProcessLinkParent (or raw descriptors) and runs
// TQProcessLinkRunChild on a thread of its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ProcessLinkFixtures.h"
#include "platform/processlink/ProcessLinkReader.h"
#include "platform/processlink/TQProcessLink.h"
#include "platform/runtime/RunLoop.h"
#include "platform/wire/FrameIO.h"
#include "parentlink/TQProcessLinkParent.h"

namespace {

using namespace processlink_test;

constexpr int kTimeoutMs = 20000;

class ChildSideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(_parent.createPipes(error)) << error;
  }
  void startChild(bool echo) {
    _child = std::make_unique<ChildOnThread>(_parent.readPipe(), _parent.writePipe(), echo);
    std::string error;
    ASSERT_TRUE(_parent.connect(kTimeoutMs, error)) << error;
  }

  // Destroyed in reverse: the parent's ends close first, so that the child
  // thread sees the end of its link and can be joined.
  std::unique_ptr<ChildOnThread> _child;
  TQProcessLinkParent _parent;
};

TEST_F(ChildSideTest, FramesTravelBothWaysInOrder) {
  StderrCapture errors;
  startChild(/*echo=*/true);
  std::vector<Plist> sent;
  for (int i = 0; i < 200; ++i) {
    // Every tenth message carries enough data to span many pipe writes.
    sent.push_back(sampleMessage(i, i % 10 == 0 ? 200 * 1024 : 16));
  }
  std::thread writer([&] {
    std::string error;
    for (const Plist& message : sent) EXPECT_TRUE(_parent.send(message, error)) << error;
  });
  for (size_t i = 0; i < sent.size(); ++i) {
    Plist echoed;
    std::string error;
    ASSERT_EQ(_parent.receive(echoed, kTimeoutMs, error), TQProcessLinkParent::Receive::Message)
        << i;
    EXPECT_TRUE(plistEqual(echoed, sent[i])) << i << ": " << plistDescribe(echoed, 200);
  }
  writer.join();
  _parent.closeToChild();
  EXPECT_EQ(_child->join(), kTQProcessLinkEnded);
  const std::vector<Plist> delivered = _child->messages();
  ASSERT_EQ(delivered.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(plistEqual(delivered[i], sent[i])) << i;
  for (int result : _child->sendResults()) EXPECT_EQ(result, kTQProcessLinkSent);
  // The child closed its end when the link ended.
  Plist none;
  std::string error;
  EXPECT_EQ(_parent.receive(none, kTimeoutMs, error), TQProcessLinkParent::Receive::End);
  EXPECT_EQ(errors.text(), "");
}

// What the child does with damaged or unusual byte streams from the parent.
struct StreamCase {
  const char* what;
  Bytes stream;                          // written, then the parent closes its end
  std::vector<int64_t> delivered;        // sessions of the messages the callback sees
  int result;                            // TQProcessLinkRunChild's answer
  std::vector<std::string> diagnostics;  // one substring for each stderr line
};

std::vector<StreamCase> streamCases() {
  const Bytes m1 = frameOf(sampleMessage(1));
  const Bytes m2 = frameOf(sampleMessage(2));
  const Bytes notPlist = rawFrame(Bytes{'n', 'o', 't', ' ', 'a', ' ', 'p', 'l', 'i', 's', 't'});
  const Bytes arrayBody = frameOf(PlistValue::array({PlistValue::integer(7)}));
  const Bytes stringBody = frameOf(PlistValue::string("Session"));
  Bytes cutDictionary(frameOf(sampleMessage(9)));
  cutDictionary.resize(cutDictionary.size() - 3);
  putFrameLength(cutDictionary.data(), static_cast<uint32_t>(cutDictionary.size() - 4));
  const Bytes halfOfM2(m2.begin(), m2.begin() + static_cast<std::ptrdiff_t>(m2.size() / 2));
  const Bytes large = frameOf(sampleMessage(77, 3 * kProcessLinkReadBlock / 2));
  return {
      {"plain frames", concat({m1, m2}), {1, 2}, kTQProcessLinkEnded, {}},
      {"a frame larger than a read block",
       concat({m1, large, m2, large}),
       {1, 77, 2, 77},
       kTQProcessLinkEnded,
       {}},
      {"zero-length frames are skipped silently",
       concat({frameHeader(0), m1, frameHeader(0), frameHeader(0), m2}),
       {1, 2},
       kTQProcessLinkEnded,
       {}},
      {"a body that is no property list is skipped",
       concat({m1, notPlist, m2}),
       {1, 2},
       kTQProcessLinkEnded,
       {"frame 2 from the parent (11 bytes) is not a property-list dictionary; skipped"}},
      {"an array and a string are not dictionaries",
       concat({arrayBody, stringBody, m2}),
       {2},
       kTQProcessLinkEnded,
       {"frame 1 from the parent", "frame 2 from the parent"}},
      {"a cut-off property list is skipped",
       concat({cutDictionary, m1}),
       {1},
       kTQProcessLinkEnded,
       {"frame 1 from the parent"}},
      {"a length above the limit ends the link",
       concat({m1, frameHeader(kMaxFrameBody + 1), m2}),
       {1},
       kTQProcessLinkBroken,
       {"frame 2 from the parent announces more than 67108864 bytes"}},
      {"a length at the limit is read, then found cut off",
       concat({m1, frameHeader(kMaxFrameBody), m2}),
       {1},
       kTQProcessLinkBroken,
       {"ended inside frame 2"}},
      {"the parent vanishes inside a body",
       concat({m1, halfOfM2}),
       {1},
       kTQProcessLinkBroken,
       {"ended inside frame 2"}},
      {"the parent vanishes inside a length",
       concat({m1, Bytes{3, 0}}),
       {1},
       kTQProcessLinkBroken,
       {"ended inside frame 2"}},
      {"the parent closes at once", {}, {}, kTQProcessLinkEnded, {}},
  };
}

TEST_F(ChildSideTest, DamagedAndUnusualStreams) {
  for (const StreamCase& c : streamCases()) {
    SCOPED_TRACE(c.what);
    TQProcessLinkParent parent;
    std::string error;
    ASSERT_TRUE(parent.createPipes(error)) << error;
    StderrCapture errors;
    ChildOnThread child(parent.readPipe(), parent.writePipe(), /*echo=*/false);
    ASSERT_TRUE(parent.connect(kTimeoutMs, error)) << error;
    // The child may stop reading early (oversize): the rest can fail to go out.
    parent.sendBytes(c.stream, error);
    parent.closeToChild();
    EXPECT_EQ(child.join(), c.result);
    std::vector<int64_t> sessions;
    for (const Plist& message : child.messages()) {
      EXPECT_TRUE(message && message->is(PlistType::Dictionary));
      sessions.push_back(sessionOf(message));
    }
    EXPECT_EQ(sessions, c.delivered);
    const std::vector<std::string> lines = errors.lines();
    ASSERT_EQ(lines.size(), c.diagnostics.size()) << errors.text();
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find("TQProcessLink: "), std::string::npos) << lines[i];
      EXPECT_NE(lines[i].find(c.diagnostics[i]), std::string::npos) << lines[i];
    }
  }
}

void keepBatch(std::vector<Plist>& messages, void* context) {
  static_cast<std::vector<std::vector<Plist>>*>(context)->push_back(std::move(messages));
}

// The reader alone on a memory file, with blocks from one byte up: frames
// cut across blocks, and a buffer grown for a frame larger than a block,
// give the same messages, result and lines as the pipe above; one read's
// dictionaries come in one call.
TEST(ChildSideReader, CutsFramesAcrossBlocksOfAnySize) {
  for (const StreamCase& c : streamCases()) {
    for (const size_t block :
         {size_t{1}, size_t{3}, size_t{64}, size_t{4099}, kProcessLinkReadBlock}) {
      SCOPED_TRACE(std::string(c.what) + ", blocks of " + std::to_string(block));
      const int fd = memfd_create("parent-stream", MFD_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(c.stream.empty() || writeFully(fd, c.stream.data(), c.stream.size()));
      ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
      StderrCapture errors;
      std::vector<std::vector<Plist>> batches;
      const int result = processLinkReadFrames(fd, keepBatch, &batches, nullptr, block);
      close(fd);
      EXPECT_EQ(result, c.result);
      std::vector<int64_t> sessions;
      for (const std::vector<Plist>& batch : batches) {
        EXPECT_FALSE(batch.empty());
        for (const Plist& message : batch) sessions.push_back(sessionOf(message));
      }
      EXPECT_EQ(sessions, c.delivered);
      if (block >= c.stream.size()) {
        EXPECT_LE(batches.size(), 1u);
      }
      const std::vector<std::string> lines = errors.lines();
      ASSERT_EQ(lines.size(), c.diagnostics.size()) << errors.text();
      for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_NE(lines[i].find(c.diagnostics[i]), std::string::npos) << lines[i];
    }
  }
}

struct HandedFrame {
  Bytes body;
  const void* at;  // where the body lay
  std::shared_ptr<const void> holder;
};
bool keepFrame(std::span<const uint8_t> body, const std::shared_ptr<const void>& holder,
               void* context) {
  static_cast<std::vector<HandedFrame>*>(context)->push_back(
      {Bytes(body.begin(), body.end()), body.data(), holder});
  return true;
}

// With a frame callback, a frame larger than a read block is handed over
// in a buffer of its own that starts with its body (read straight into it,
// not gathered in the block and copied), between the frames around it, in
// order; and the buffers handed out never change afterwards, however the
// reading goes on (the host keeps bodies where they lie).
TEST(ChildSideReader, ALargeFrameIsHandedInABufferOfItsOwnThatHoldsJustItsBody) {
  const Bytes m1 = frameOf(sampleMessage(1)), m2 = frameOf(sampleMessage(2));
  for (const size_t largeBytes : {3 * kProcessLinkReadBlock, size_t{5} << 20}) {
    SCOPED_TRACE(largeBytes);
    const Bytes large = frameOf(sampleMessage(77, largeBytes));
    const Bytes stream = concat({m1, large, m2, large, m1});
    const int fd = memfd_create("parent-stream", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(writeFully(fd, stream.data(), stream.size()));
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    std::vector<HandedFrame> frames;
    TQProcessLinkChildOptions options;
    options.frame = keepFrame;
    options.context = &frames;
    EXPECT_EQ(processLinkReadFrames(fd, options, nullptr), kTQProcessLinkEnded);
    close(fd);
    const std::vector<Bytes> expected{
        Bytes(m1.begin() + 4, m1.end()), Bytes(large.begin() + 4, large.end()),
        Bytes(m2.begin() + 4, m2.end()), Bytes(large.begin() + 4, large.end()),
        Bytes(m1.begin() + 4, m1.end())};
    ASSERT_EQ(frames.size(), expected.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(frames[i].body, expected[i]);
      // Still the bytes handed over, now that every read is done.
      EXPECT_EQ(std::memcmp(frames[i].at, expected[i].data(), expected[i].size()), 0);
      const bool isLarge = i == 1 || i == 3;
      EXPECT_EQ(frames[i].at == frames[i].holder.get(), isLarge)
          << "a large body starts its own buffer; a small one lies in a block";
    }
    EXPECT_NE(frames[1].holder, frames[3].holder);
    EXPECT_NE(frames[0].holder, frames[1].holder);
  }
}

// Paths that cannot be opened as FIFOs, or that name the read pipe's FIFO
// for the write pipe: one line naming the path and why.
TEST(ChildSideOpen, RefusesPathsThatAreNoFifos) {
  TQProcessLinkParent pipes;
  std::string error;
  ASSERT_TRUE(pipes.createPipes(error)) << error;
  const std::string folder = pipes.readPipe().substr(0, pipes.readPipe().rfind('/'));
  const std::string regular = folder + "/regular-file";
  const std::string missing = folder + "/missing";
  const std::string directory = folder + "/directory";
  // Other names of the read pipe's FIFO.
  const std::string hardLink = folder + "/hard-link";
  const std::string symbolicLink = folder + "/symbolic-link";
  // What the test adds to the library's folder goes before the library
  // removes the folder (which holds only its FIFOs), also when it fails.
  struct Added {
    std::vector<std::string> paths;
    ~Added() {
      std::error_code ignored;
      for (const std::string& path : paths) std::filesystem::remove_all(path, ignored);
    }
  } added{{regular, directory, hardLink, symbolicLink}};
  ASSERT_EQ(close(open(regular.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  const std::string dotted = folder + "/." + pipes.readPipe().substr(folder.size());
  ASSERT_EQ(link(pipes.readPipe().c_str(), hardLink.c_str()), 0);
  ASSERT_EQ(symlink(pipes.readPipe().c_str(), symbolicLink.c_str()), 0);

  struct Case {
    const char* what;
    std::string readPath;
    std::string writePath;
    std::string named;   // the path the diagnostic names
    std::string reason;  // and its reason
  };
  const Case cases[] = {
      {"missing read pipe", missing, pipes.writePipe(), missing, "No such file or directory"},
      {"read pipe is a regular file", regular, pipes.writePipe(), regular, "not a FIFO"},
      {"read pipe is a folder", directory, pipes.writePipe(), directory, "not a FIFO"},
      {"missing write pipe", pipes.readPipe(), missing, missing, "No such file or directory"},
      {"write pipe is a regular file", pipes.readPipe(), regular, regular, "not a FIFO"},
      {"write pipe is a character device", pipes.readPipe(), "/dev/null", "/dev/null",
       "not a FIFO"},
      // One FIFO both ways would hand the child its own frames as the
      // parent's, and never let it see the parent go.
      {"both pipes the same path", pipes.readPipe(), pipes.readPipe(), pipes.readPipe(),
       "same FIFO"},
      {"write pipe a hard link to the read pipe", pipes.readPipe(), hardLink, hardLink,
       "same FIFO"},
      {"write pipe a symbolic link to the read pipe", pipes.readPipe(), symbolicLink, symbolicLink,
       "same FIFO"},
      {"write pipe the read pipe spelt another way", pipes.readPipe(), dotted, dotted, "same FIFO"},
  };
  // Holding R open both ways lets the child's open of R succeed at once, so
  // that it goes on to the write pipe.
  const int holdRead = open(pipes.readPipe().c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(holdRead, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StderrCapture errors;
    int32_t (*never)(const Plist&, void*) = [](const Plist&, void*) -> int32_t {
      ADD_FAILURE() << "no message expected";
      return 0;
    };
    EXPECT_EQ(TQProcessLinkRunChild(c.readPath.c_str(), c.writePath.c_str(), never, nullptr),
              kTQProcessLinkOpenFailed);
    const std::vector<std::string> lines = errors.lines();
    ASSERT_EQ(lines.size(), 1u) << errors.text();
    EXPECT_NE(lines[0].find(c.named), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
  }
  close(holdRead);
  unlink(hardLink.c_str());
  unlink(symbolicLink.c_str());

  StderrCapture errors;
  EXPECT_EQ(TQProcessLinkRunChild(
                nullptr, pipes.writePipe().c_str(), [](const Plist&, void*) { return 0; }, nullptr),
            kTQProcessLinkOpenFailed);
  EXPECT_NE(errors.text().find("no read pipe given"), std::string::npos) << errors.text();
  // A failed open leaves no link behind: a send fails at once.
  EXPECT_EQ(TQProcessLinkSendMessageToParent(sampleMessage(1)), kTQProcessLinkNotConnected);
}

TEST_F(ChildSideTest, SecondLinkWhileOneRunsIsRefused) {
  startChild(/*echo=*/false);
  TQProcessLinkParent other;
  std::string error;
  ASSERT_TRUE(other.createPipes(error)) << error;
  StderrCapture errors;
  EXPECT_EQ(TQProcessLinkRunChild(
                other.readPipe().c_str(), other.writePipe().c_str(),
                [](const Plist&, void*) { return 0; }, nullptr),
            kTQProcessLinkBusy);
  EXPECT_NE(errors.text().find("already running"), std::string::npos) << errors.text();
  // The running link is untouched.
  ASSERT_TRUE(_parent.send(sampleMessage(5), error)) << error;
  _parent.closeToChild();
  EXPECT_EQ(_child->join(), kTQProcessLinkEnded);
  ASSERT_EQ(_child->messages().size(), 1u);
  EXPECT_EQ(sessionOf(_child->messages()[0]), 5);
}

// Many threads send at once; frames far larger than a pipe's atomic write
// size must still arrive whole and in each sender's order.
TEST_F(ChildSideTest, ConcurrentSendersNeverInterleave) {
  startChild(/*echo=*/false);
  constexpr int kSenders = 6;
  constexpr int kEach = 60;
  std::vector<std::thread> senders;
  std::atomic<int> failures{0};
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([s, &failures] {
      for (int i = 0; i < kEach; ++i) {
        MutablePlist message = PlistValue::dictionary(
            {{"Session", PlistValue::integer(s)},
             {"Command", PlistValue::string("Part")},
             {"Params", PlistValue::dictionary(
                            {{"Index", PlistValue::integer(i)},
                             {"Fill", PlistValue::data(Bytes(20000 + static_cast<size_t>(i) * 97,
                                                             static_cast<uint8_t>(s)))}})}});
        if (TQProcessLinkSendMessageToParent(message) != kTQProcessLinkSent) ++failures;
      }
    });
  }
  // On a failed assertion, let blocked senders fail instead of hanging.
  struct JoinSenders {
    TQProcessLinkParent& parent;
    std::vector<std::thread>& threads;
    ~JoinSenders() {
      if (threads.empty() || !threads.front().joinable()) return;
      parent.closeFromChild();
      for (std::thread& t : threads) t.join();
    }
  } joinSenders{_parent, senders};
  std::map<int64_t, int64_t> nextIndex;
  for (int n = 0; n < kSenders * kEach; ++n) {
    Plist message;
    std::string error;
    ASSERT_EQ(_parent.receive(message, kTimeoutMs, error), TQProcessLinkParent::Receive::Message)
        << n;
    const int64_t sender = sessionOf(message);
    const Plist params = message->get("Params");
    ASSERT_TRUE(params);
    const int64_t index = params->get("Index")->int64Value().value_or(-1);
    EXPECT_EQ(index, nextIndex[sender]++) << "sender " << sender;
    const auto* fill = params->get("Fill")->dataValue();
    ASSERT_NE(fill, nullptr);
    EXPECT_EQ(fill->size(), 20000u + static_cast<size_t>(index) * 97);
    EXPECT_EQ(std::count(fill->begin(), fill->end(), static_cast<uint8_t>(sender)),
              static_cast<std::ptrdiff_t>(fill->size()));
  }
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(nextIndex.size(), static_cast<size_t>(kSenders));
  _parent.closeToChild();
  EXPECT_EQ(_child->join(), kTQProcessLinkEnded);
}

// The writer thread meets the broken pipe: one line for the first lost
// frame, and the link's later sends are refused at once without one.
// A parent that takes nothing more on W has ended the link: the first
// write that fails says so once, and the link ends by itself as at the end
// of R, with the process alive; later sends find no link.
TEST_F(ChildSideTest, SendAfterParentIsGoneEndsTheLinkWithOneLineAndTheProcessLives) {
  // The default action of SIGPIPE ends the process: the writer must not raise it.
  struct sigaction previous {};
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &byDefault, &previous);
  startChild(/*echo=*/false);
  _parent.closeFromChild();
  {
    StderrCapture errors;
    EXPECT_EQ(TQProcessLinkSendMessageToParent(sampleMessage(1)), kTQProcessLinkSent);
    // The failed write, or the link's end that it brings, whichever the
    // flush meets first.
    const int flushed = TQProcessLinkFlushToParent();
    EXPECT_TRUE(flushed == kTQProcessLinkWriteFailed || flushed == kTQProcessLinkNotConnected)
        << flushed;
    EXPECT_EQ(_child->join(), kTQProcessLinkEnded)
        << "R is still open: the failed write ended the link";
    const std::vector<std::string> lines = errors.lines();
    ASSERT_EQ(lines.size(), 1u) << errors.text();
    EXPECT_NE(lines[0].find("a message for the parent was lost: Broken pipe; the parent takes no "
                            "more, the link ends"),
              std::string::npos)
        << lines[0];
  }
  StderrCapture later;
  EXPECT_EQ(TQProcessLinkSendMessageToParent(sampleMessage(2)), kTQProcessLinkNotConnected);
  sigaction(SIGPIPE, &previous, nullptr);
}

// Messages sent during a task of a run loop go out from the sending thread
// in one write when the task returns: all of them are in W by then, with no
// writer thread to wait for. A task that waits inside in a run of its loop
// hands them over before it waits, so that its peer never waits with it.
TEST_F(ChildSideTest, WhatATaskSendsIsInThePipeWhenItReturns) {
  // The sender writes without waiting only where a write cannot raise SIGPIPE.
  struct sigaction previous {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  startChild(/*echo=*/false);
  // The parent's opens can return before the child's link has started its
  // writer: what is sent before is held for W and written by the link.
  ASSERT_TRUE(TQProcessLinkWaitUntilOpen());
  StderrCapture errors;
  std::thread([] {
    const std::shared_ptr<RunLoop>& loop = RunLoop::current();
    int answers[3] = {-1, -1, -1};
    loop->post([&] {
      for (int i = 0; i < 3; ++i) answers[i] = TQProcessLinkSendMessageToParent(sampleMessage(i));
    });
    ASSERT_EQ(loop->runOnce(0), RunLoop::RunResult::Handled);
    for (const int answer : answers) EXPECT_EQ(answer, kTQProcessLinkSent);
  }).join();
  for (int i = 0; i < 3; ++i) {
    Plist message;
    std::string error;
    ASSERT_EQ(_parent.receive(message, 0, error), TQProcessLinkParent::Receive::Message)
        << i << ": not in the pipe when the task had returned; " << error;
    EXPECT_EQ(sessionOf(message), i);
  }
  EXPECT_EQ(errors.text(), "");
  _parent.closeToChild();
  EXPECT_EQ(_child->join(), kTQProcessLinkEnded);
  sigaction(SIGPIPE, &previous, nullptr);
}

TEST_F(ChildSideTest, ATaskThatWaitsInsideHandsOverWhatItSentBeforeItWaits) {
  struct sigaction previous {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  startChild(/*echo=*/false);
  StderrCapture errors;
  // The task sends, then waits in its loop for what the parent's reader
  // posts once it has the message.
  std::shared_ptr<RunLoop> loop;
  std::atomic<bool> ready{false};
  bool answered = false;
  std::thread sender([&] {
    loop = RunLoop::current();
    ready = true;
    loop->post([&] {
      TQProcessLinkSendMessageToParent(sampleMessage(7));
      answered = loop->runOnce(kTimeoutMs / 1000.0) == RunLoop::RunResult::Handled;
    });
    loop->runOnce(0);
  });
  while (!ready) std::this_thread::yield();
  Plist message;
  std::string error;
  const TQProcessLinkParent::Receive got = _parent.receive(message, kTimeoutMs, error);
  loop->post([] {});
  sender.join();
  ASSERT_EQ(got, TQProcessLinkParent::Receive::Message) << error;
  EXPECT_EQ(sessionOf(message), 7);
  EXPECT_TRUE(answered);
  EXPECT_EQ(errors.text(), "");
  _parent.closeToChild();
  EXPECT_EQ(_child->join(), kTQProcessLinkEnded);
  sigaction(SIGPIPE, &previous, nullptr);
}

TEST(ChildSideSend, RefusesWhatCannotBeSentWithALine) {
  struct Case {
    const char* what;
    Plist message;
    int result;
    const char* diagnostic;
  };
  const Case cases[] = {
      {"null", nullptr, kTQProcessLinkInvalid, "not a dictionary"},
      {"an array", PlistValue::array(), kTQProcessLinkInvalid, "not a dictionary"},
      {"a string that is not UTF-8",
       PlistValue::dictionary({{"Command", PlistValue::string("\xff\xfe")}}), kTQProcessLinkInvalid,
       "cannot be encoded"},
      {"no link running", sampleMessage(1), kTQProcessLinkNotConnected, "no parent link is open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StderrCapture errors;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(TQProcessLinkSendMessageToParent(c.message), c.result);
    // Without a link being opened there is nothing to wait for.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(kTQProcessLinkSendOpenWaitMs));
    const std::vector<std::string> lines = errors.lines();
    ASSERT_EQ(lines.size(), 1u) << errors.text();
    EXPECT_NE(lines[0].find(c.diagnostic), std::string::npos) << lines[0];
  }
}

TEST_F(ChildSideTest, MessageAboveTheFrameLimitIsDroppedAndTheLinkGoesOn) {
  startChild(/*echo=*/false);
  StderrCapture errors;
  EXPECT_EQ(TQProcessLinkSendMessageToParent(
                PlistValue::dictionary({{"Params", PlistValue::data(Bytes(kMaxFrameBody, 0x5a))}})),
            kTQProcessLinkTooLarge);
  EXPECT_NE(errors.text().find("above the frame limit"), std::string::npos) << errors.text();
  EXPECT_EQ(TQProcessLinkSendBodyToParent(Bytes(size_t{kMaxFrameBody} + 1, 0x5a)),
            kTQProcessLinkTooLarge);
  EXPECT_EQ(errors.lines().size(), 2u) << errors.text();
  EXPECT_EQ(TQProcessLinkSendMessageToParent(sampleMessage(3)), kTQProcessLinkSent);
  // A body already encoded goes out as it is, after the frames sent before it.
  const Bytes frame = frameOf(sampleMessage(4));
  EXPECT_EQ(TQProcessLinkSendBodyToParent(std::span<const uint8_t>(frame).subspan(4)),
            kTQProcessLinkSent);
  for (int64_t session : {3, 4}) {
    Plist message;
    std::string error;
    ASSERT_EQ(_parent.receive(message, kTimeoutMs, error), TQProcessLinkParent::Receive::Message);
    EXPECT_TRUE(plistEqual(message, sampleMessage(session))) << plistDescribe(message, 200);
  }
  _parent.closeToChild();
  EXPECT_EQ(_child->join(), kTQProcessLinkEnded);
}

// A send made while the child side is still opening its pipes neither
// waits for the write pipe nor loses the message: it is held, and written
// first once W is open.
TEST(ChildSideSend, HoldsWhatIsSentWhileTheLinkIsStillOpening) {
  TQProcessLinkParent pipes;
  std::string error;
  ASSERT_TRUE(pipes.createPipes(error)) << error;
  ChildOnThread child(pipes.readPipe(), pipes.writePipe(), /*echo=*/false);
  // Returns once the child has opened R; it then goes on to open W.
  const int toChild = open(pipes.readPipe().c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(toChild, 0);
  // Returns without W: the sender is never held by the parent's opens.
  EXPECT_EQ(TQProcessLinkSendMessageToParent(sampleMessage(4)), kTQProcessLinkSent);
  // Waits for the child's open of W (a slow child may not have reached it
  // yet: a read before it would find no writer and read the end).
  const int fromChild = open(pipes.writePipe().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fromChild, 0);
  // The writer thread writes the frame: wait for it.
  std::vector<uint8_t> body;
  EXPECT_EQ(readFrame(fromChild, body), FrameRead::Frame);
  EXPECT_TRUE(plistEqual(readBinaryPlist(body), sampleMessage(4)));
  close(toChild);
  EXPECT_EQ(child.join(), kTQProcessLinkEnded);
  close(fromChild);
}

// The parent sends a frame and closes R at once, having opened W or not.
// Without W the child stops waiting for it and the link ends, instead of
// holding on for good. With W the link is open, and what the parent sent
// arrives, even when the child sees R hang up before its own open of W has
// told it anything (a narrow race: many rounds make it likely to show).
TEST(ChildSideOpen, ReadPipeClosedEarlyEndsTheLinkUnlessTheWritePipeWasOpened) {
  struct Case {
    const char* what;
    bool opensWrite;
    int rounds;
    int result;
    size_t delivered;
  };
  const Bytes frame = frameOf(sampleMessage(3));
  for (const Case& c :
       {Case{"R closed before W is opened", false, 1, kTQProcessLinkParentGone, 0},
        Case{"R closed right after W is opened", true, 300, kTQProcessLinkEnded, 1}}) {
    SCOPED_TRACE(c.what);
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE(round);
      TQProcessLinkParent pipes;
      std::string error;
      ASSERT_TRUE(pipes.createPipes(error)) << error;
      StderrCapture errors;
      ChildOnThread child(pipes.readPipe(), pipes.writePipe(), /*echo=*/false);
      // Returns once the child has opened R; it then goes on to open W.
      const int toChild = open(pipes.readPipe().c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(toChild, 0);
      const int fromChild =
          c.opensWrite ? open(pipes.writePipe().c_str(), O_RDONLY | O_CLOEXEC) : -1;
      ASSERT_EQ(fromChild >= 0, c.opensWrite);
      // A frame sent early does not count as an end; the close does.
      ASSERT_TRUE(writeFully(toChild, frame.data(), frame.size()));
      close(toChild);
      EXPECT_EQ(child.join(), c.result);
      if (fromChild >= 0) close(fromChild);
      ASSERT_EQ(child.messages().size(), c.delivered) << errors.text();
      for (const Plist& message : child.messages()) EXPECT_EQ(sessionOf(message), 3);
      const std::vector<std::string> lines = errors.lines();
      if (c.opensWrite) {
        EXPECT_TRUE(lines.empty()) << errors.text();
      } else {
        ASSERT_EQ(lines.size(), 1u) << errors.text();
        EXPECT_EQ(lines[0], "TQProcessLink: the parent closed the read pipe " + pipes.readPipe() +
                                " before the write pipe was open; the link ends");
        // Nothing is left open: a send fails at once, and the link is known
        // never to have opened.
        EXPECT_EQ(TQProcessLinkSendMessageToParent(sampleMessage(2)), kTQProcessLinkNotConnected);
        EXPECT_FALSE(TQProcessLinkWaitUntilOpen());
      }
    }
  }
}

}  // namespace
