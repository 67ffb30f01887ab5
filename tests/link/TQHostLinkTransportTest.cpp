// The framed transport: sending before and after receiving starts, frames
// cut at every byte through the real receive thread, many frames in one
// read, empty and undecodable bodies, bodies above the limit, reads of 0,
// failed and short writes, the delegate's flags and a delegate cleared
// before shutdown or while messages wait, and the holds of the link's
// threads and posted tasks. Scripted connections drive the receive thread
// read by read; a few tests run over a real service connection of the
// in-process broker.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "broker/BrokerFixture.h"
#include "link/LinkTestSupport.h"
#include "link/TQHostLinkFrameReader.h"
#include "platform/runtime/ThreadUsage.h"
#include "runtime/RuntimeFixtures.h"
#include "support/LoopThreadDeath.h"

namespace {

using linktest::bodyOfMessage;
using linktest::Bytes;
using linktest::concat;
using linktest::drainMain;
using linktest::frameOf;
using linktest::LogCapture;
using linktest::LogLine;
using linktest::RecordingDelegate;
using linktest::runMainUntil;
using linktest::ScriptedConnection;

constexpr size_t kArea = TQHostLinkFrameReader::kReceiveAreaSize;
const char* const kClosing = "Received data: 0 bytes read, closing";
const char* const kSendEnded = "Send runloop ended";
const char* const kDealloc = "TQHostLink dealloc";

std::shared_ptr<TQMessage> message(const char* name, Plist params = nullptr) {
  return TQMessage::messageWithName(PlistValue::string(name), std::move(params), 9);
}

std::string received(size_t n) { return "Received data: " + std::to_string(n) + " bytes read"; }

// Links on scripted connections, each checked to be destroyed at the end.
class LinkTransportTest : public ::testing::Test {
 protected:
  struct Scripted {
    std::shared_ptr<TQHostLink> link;
    std::shared_ptr<ScriptedConnection> connection;
  };
  Scripted scriptedLink(const std::shared_ptr<RecordingDelegate>& delegate) {
    Scripted s{TQHostLink::init(), std::make_shared<ScriptedConnection>()};
    s.link->setConnectionIOForTesting(s.connection->io());
    if (delegate) s.link->setDelegate(delegate);
    _made.push_back(s.link);
    _connections.push_back(s.connection);
    return s;
  }
  void track(const std::shared_ptr<TQHostLink>& link) { _made.push_back(link); }

  void TearDown() override {
    // Every read that still waits ends now; then the main loop runs what the
    // links posted.
    for (const auto& c : _connections) c->end(0);
    runMainUntil([&] {
      for (const auto& weak : _made)
        if (!weak.expired()) return false;
      return true;
    });
    for (size_t i = 0; i < _made.size(); ++i)
      EXPECT_TRUE(_made[i].expired()) << "link " << i << " was never destroyed";
    drainMain();
  }

  LogCapture logs;

 private:
  std::vector<std::weak_ptr<TQHostLink>> _made;
  std::vector<std::shared_ptr<ScriptedConnection>> _connections;
};

TEST_F(LinkTransportTest, SendBuildsOneFrameOfLengthAndBodyAndKeepsTheOrder) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto s = scriptedLink(delegate);
  const auto first = message("First", PlistValue::dictionary({{"N", PlistValue::integer(1)}}));
  const auto second = message("Second");
  // A string that is not UTF-8 cannot be encoded: the message has no bytes.
  const auto empty =
      message("Bad", PlistValue::dictionary({{"S", PlistValue::string("\xff\xfe")}}));
  s.link->startReceiving();  // its read waits until the fixture ends it
  EXPECT_FALSE(s.link->sendStarted());
  s.link->sendMessage(first);
  EXPECT_TRUE(s.link->sendStarted()) << "the first message starts the send thread";
  s.link->sendMessage(empty);
  s.link->sendMessage(second);
  ASSERT_TRUE(logs.waitFor("Sent 4"));
  ASSERT_TRUE(waitUntil([&] { return s.connection->written().size() == 3; }));

  const auto written = s.connection->written();
  EXPECT_EQ(written[0], frameOf(*first->data()));
  EXPECT_EQ(written[1], (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(written[2], frameOf(*second->data()));
  EXPECT_EQ(logs.count("Starting send runloop"), 1u);
  EXPECT_EQ(logs.count("Sending message " + first->description()), 1u);
  EXPECT_EQ(logs.find("Sending message " + first->description()).level, 7);
  const LogLine sent = logs.find("Sent " + std::to_string(written[0].size()));
  EXPECT_EQ(sent.level, 6);
  EXPECT_EQ(sent.function, "_sendData");
  EXPECT_NE(sent.thread, std::this_thread::get_id());
}

// The messages sent during one main-thread task reach the send thread in
// one hand-over when the task returns, and go out in as few calls as the
// per-call limits allow (frames and bytes; a frame above the byte cap goes
// alone), every frame whole and in order.
TEST_F(LinkTransportTest, MessagesOfOneTaskGoOutTogetherInCallsWithinTheLimits) {
  struct Case {
    const char* what;
    std::vector<size_t> dataSizes;  // one message each
    std::vector<size_t> framesPerCall;
  };
  const size_t kFrames = TQHostLink::kFramesPerSendCall;
  const size_t third = TQHostLink::kBytesPerSendCall / 3;
  const Case cases[] = {
      {"a few small ones: one call", std::vector<size_t>(5, 10), {5}},
      {"more than a call's frames",
       std::vector<size_t>(2 * kFrames + 7, 10),
       {kFrames, kFrames, 7}},
      {"large ones: the byte cap", std::vector<size_t>(7, third), {2, 2, 2, 1}},
      {"one above the byte cap goes alone",
       {10, 2 * TQHostLink::kBytesPerSendCall, 10, 10},
       {1, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto delegate = std::make_shared<RecordingDelegate>();
    auto s = scriptedLink(delegate);
    s.link->startReceiving();  // its read waits until the fixture ends it, which ends the link
    std::vector<Bytes> expected;
    RunLoop::main()->post([&] {
      for (size_t i = 0; i < c.dataSizes.size(); ++i) {
        const auto m = message(
            "M", PlistValue::dictionary({{"I", PlistValue::integer(static_cast<int64_t>(i))},
                                         {"D", PlistValue::data(Bytes(c.dataSizes[i], 1))}}));
        expected.push_back(frameOf(*m->data()));
        EXPECT_TRUE(s.link->sendMessage(m));
      }
      EXPECT_EQ(s.connection->writeCalls(), 0u) << "nothing is handed over before the task returns";
    });
    ASSERT_EQ(RunLoop::main()->runOnce(testsupport::kWaitPatienceSeconds),
              RunLoop::RunResult::Handled);
    ASSERT_TRUE(waitUntil([&] { return s.connection->written().size() == expected.size(); }));
    EXPECT_EQ(s.connection->written(), expected);
    EXPECT_EQ(s.connection->framesPerCall(), c.framesPerCall);
    // The send thread writes its lines for a call before it counts the
    // call's bytes as sent.
    ASSERT_TRUE(waitUntil([&] { return s.link->queuedSendBytes() == 0; }));
    std::map<size_t, size_t> framesOfSize;
    for (const auto& frame : expected) ++framesOfSize[frame.size()];
    for (const auto& [size, frames] : framesOfSize)
      EXPECT_EQ(logs.count("Sent " + std::to_string(size)), frames)
          << "one line for each frame sent";
    logs.take();
  }
}

// Backpressure: past the send bound sendMessage answers false but keeps
// every message; once the device has taken enough, the delegate hears
// linkHasRoomToSend once, and every frame arrives whole and in order. A
// frame larger than the bound is taken too.
TEST_F(LinkTransportTest, OverTheSendBoundTheAnswerIsFalseAndRoomIsToldWhenDrained) {
  struct RoomDelegate : RecordingDelegate {
    RoomDelegate() : RecordingDelegate({true, false, true, true}) {}
    void linkHasRoomToSend(const std::shared_ptr<TQHostDeviceLink>& link) override {
      EXPECT_TRUE(RunLoop::isMainThread());
      ++rooms;
      queuedAtRoom = static_cast<const TQHostLink&>(*link).queuedSendBytes();
    }
    int rooms = 0;
    size_t queuedAtRoom = 0;
  };
  struct Case {
    const char* what;
    size_t dataSize;
    size_t count;
  };
  const Case cases[] = {{"small messages", 100, 40}, {"one larger than the bound", 5000, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto delegate = std::make_shared<RoomDelegate>();
    auto s = scriptedLink(delegate);
    const size_t frameSize =
        frameOf(
            *message("M", PlistValue::dictionary({{"I", PlistValue::integer(0)},
                                                  {"D", PlistValue::data(Bytes(c.dataSize, 2))}}))
                 ->data())
            .size();
    const size_t bound = c.dataSize < 1000 ? 10 * frameSize + frameSize / 2 : frameSize / 2;
    s.link->setSendBound(bound);
    s.link->startReceiving();
    s.connection->holdWrites();  // the device stops reading
    std::vector<Bytes> expected;
    std::vector<bool> answers;
    for (size_t i = 0; i < c.count; ++i) {
      const auto m =
          message("M", PlistValue::dictionary({{"I", PlistValue::integer(static_cast<int64_t>(i))},
                                               {"D", PlistValue::data(Bytes(c.dataSize, 2))}}));
      expected.push_back(frameOf(*m->data()));
      answers.push_back(s.link->sendMessage(m));
      if (i == 0) {
        ASSERT_TRUE(s.connection->waitForHeldWrite());  // the first frame is on its way out
      }
    }
    // The first frame is held in the write; the rest wait in the queue.
    for (size_t i = 0; i < c.count; ++i) {
      const size_t waiting = (i + 1) * frameSize;
      EXPECT_EQ(answers[i], waiting <= bound) << "message " << i;
    }
    EXPECT_EQ(s.link->queuedSendBytes(), c.count * frameSize);
    drainMain();
    EXPECT_EQ(delegate->rooms, 0) << "no room while nothing drains";

    s.connection->release();
    ASSERT_TRUE(waitUntil([&] { return s.connection->written().size() == expected.size(); }));
    ASSERT_TRUE(runMainUntil([&] { return delegate->rooms == 1; }));
    EXPECT_LE(delegate->queuedAtRoom, bound / 2);
    EXPECT_EQ(s.connection->written(), expected);
    drainMain();
    EXPECT_EQ(delegate->rooms, 1) << "one room call for one episode";
    // Under the bound again: the answers are true, and no room call follows.
    EXPECT_TRUE(s.link->sendMessage(message("After")));
    ASSERT_TRUE(waitUntil([&] { return s.connection->written().size() == expected.size() + 1; }));
    drainMain();
    EXPECT_EQ(delegate->rooms, 1);
  }
}

// A link that closes while it is over its bound says nothing more of room:
// its owner hears linkDidCancel; later sends are dropped and answer true.
TEST_F(LinkTransportTest, ALinkClosedOverItsBoundTellsTheCancelNotRoom) {
  struct RoomDelegate : RecordingDelegate {
    RoomDelegate() : RecordingDelegate({true, false, true, true}) {}
    void linkHasRoomToSend(const std::shared_ptr<TQHostDeviceLink>&) override { ++rooms; }
    int rooms = 0;
  };
  auto delegate = std::make_shared<RoomDelegate>();
  auto s = scriptedLink(delegate);
  s.link->setSendBound(1);
  s.connection->holdWrites();
  EXPECT_FALSE(s.link->sendMessage(message("One")));
  ASSERT_TRUE(s.connection->waitForHeldWrite());
  EXPECT_FALSE(s.link->sendMessage(message("Two")));
  s.link->startReceiving();
  s.connection->end(0);  // the device goes away; the held write then fails
  ASSERT_TRUE(runMainUntil([&] { return delegate->cancels == 1; }));
  s.connection->release();
  ASSERT_TRUE(logs.waitFor(kSendEnded));
  drainMain();
  EXPECT_EQ(delegate->rooms, 0);
  EXPECT_TRUE(s.link->sendMessage(message("Late")));
  EXPECT_EQ(s.link->queuedSendBytes(), 0u);
}

// A body whose length the device would refuse (or the field could not
// hold) must not go out: the frames behind it would be misread.
TEST_F(LinkTransportTest, MessageAboveTheFrameLimitIsDroppedAndTheStreamStaysWhole) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto s = scriptedLink(delegate);
  s.link->startReceiving();
  const auto huge =
      message("Huge", PlistValue::dictionary({{"D", PlistValue::data(Bytes(kMaxFrameBody, 1))}}));
  const size_t hugeSize = huge->data()->size();
  ASSERT_GT(hugeSize, kMaxFrameBody);
  const auto after = message("After");
  s.link->sendMessage(huge);
  s.link->sendMessage(after);
  ASSERT_TRUE(waitUntil([&] { return s.connection->written().size() == 1; }));
  EXPECT_EQ(s.connection->written()[0], frameOf(*after->data()));
  EXPECT_EQ(
      logs.find("Message of " + std::to_string(hugeSize) + " bytes is too large to send, dropped")
          .level,
      3);
  EXPECT_FALSE(s.link->isShutdown());
}

TEST_F(LinkTransportTest, FramesCutAtEveryByteArriveWholeThroughTheReceiveThread) {
  const Bytes a = bodyOfMessage("Alpha", 1), b = bodyOfMessage("Beta", 2);
  const Bytes stream = concat({frameOf(a), frameOf(b)});
  const size_t secondField = 4 + a.size();
  for (size_t split = 1; split < stream.size(); ++split) {
    SCOPED_TRACE(split);
    logs.take();
    auto delegate = std::make_shared<RecordingDelegate>();
    auto s = scriptedLink(delegate);
    s.connection->push(Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(split)));
    s.connection->push(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(split), stream.end()));
    s.connection->end(0);
    s.link->startReceiving();
    ASSERT_TRUE(runMainUntil([&] { return delegate->cancels == 1; }));
    EXPECT_EQ(delegate->names(), (std::vector<std::string>{"Alpha", "Beta"}));

    // A read that ends 1 to 3 bytes into a length field keeps them, and the
    // next read asks for the area less that count.
    size_t kept = 0;
    if (split < 4) kept = split;
    if (split > secondField && split < secondField + 4) kept = split - secondField;
    const auto capacities = s.connection->capacities();
    ASSERT_EQ(capacities.size(), 3u);
    EXPECT_EQ(capacities[0], kArea);
    EXPECT_EQ(capacities[1], kArea - kept);
    EXPECT_EQ(capacities[2], kArea);
    const std::string partial =
        "Partial length read! keeping " + std::to_string(kept) + " bytes for next time";
    EXPECT_EQ(logs.count(partial), kept > 0 ? 1u : 0u);
    if (kept > 0) {
      EXPECT_EQ(logs.find(partial).level, 7);
    }
    EXPECT_EQ(logs.find(received(split)).level, 6);
    EXPECT_EQ(logs.find(received(stream.size() - split)).function, "_recv");
  }
}

TEST_F(LinkTransportTest, OneReadOfManyFramesPostsEachInOrderAndSkipsEmptyFrames) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto s = scriptedLink(delegate);
  const Bytes garbage = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'l', 'i', 's', 't'};
  s.connection->push(
      concat({frameOf(bodyOfMessage("One")), frameOf({}), frameOf(bodyOfMessage("Two")),
              frameOf(garbage), frameOf({}), frameOf(bodyOfMessage("Three"))}));
  s.link->startReceiving();
  ASSERT_TRUE(s.connection->waitForBlockedRead());
  // Every frame of the first read was posted, as one task, before the
  // second read began.
  EXPECT_EQ(RunLoop::main()->pendingCount(), 1u);
  drainMain();
  EXPECT_EQ(delegate->names(), (std::vector<std::string>{"One", "Two", "(null)", "Three"}));
  EXPECT_EQ(delegate->undecodableSizes, (std::vector<size_t>{0, 0, garbage.size(), 0}))
      << "a frame that was no message comes with its size";
  for (const auto* l : delegate->links) EXPECT_EQ(l, s.link.get());
}

// A held link reads nothing until it is let go; a hold does not keep a
// connection that was ended (here by a failed write) from being read to
// its end, so the device's last messages still arrive before the cancel.
TEST_F(LinkTransportTest, HeldReceivingReadsNothingUntilLetGoOrInvalidated) {
  for (const bool letGo : {true, false}) {
    SCOPED_TRACE(letGo ? "let go" : "write failed");
    auto delegate = std::make_shared<RecordingDelegate>();
    auto s = scriptedLink(delegate);
    s.connection->push(frameOf(bodyOfMessage("One")));
    s.link->holdReceiving(true);
    EXPECT_TRUE(s.link->receivingHeld());
    s.link->startReceiving();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(s.connection->capacities().empty()) << "a held link read";
    if (letGo) {
      s.link->holdReceiving(false);
      ASSERT_TRUE(s.connection->waitForBlockedRead());
      drainMain();
      EXPECT_EQ(delegate->names(), std::vector<std::string>{"One"});
      EXPECT_EQ(delegate->cancels, 0);
    } else {
      s.connection->setWrites(ScriptedConnection::Writes::Fail);
      s.link->sendMessage(message("Lost"));
      ASSERT_TRUE(runMainUntil([&] { return delegate->cancels == 1; }));
      EXPECT_EQ(delegate->names(), std::vector<std::string>{"One"});
      EXPECT_EQ(delegate->receivedAtFirstCancel, 1u);
    }
  }
}

// What the receive thread has posted and the main thread not delivered is
// bounded: at the bound it reads no more until the main thread delivers.
TEST_F(LinkTransportTest, UndeliveredFramesAtTheReceiveBoundStopTheReadingUntilDelivered) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto s = scriptedLink(delegate);
  const Bytes first = frameOf(bodyOfMessage("First"));
  s.link->setReceiveBound(first.size());
  s.connection->push(first);
  s.connection->push(frameOf(bodyOfMessage("Second")));
  s.link->startReceiving();
  ASSERT_TRUE(waitUntil([&] { return s.link->undeliveredBytes() == first.size(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(s.connection->capacities().size(), 1u) << "read past the bound";
  // One task at a time: the one that delivers First lets the reading go on,
  // so Second may arrive at any moment after it, never with it.
  ASSERT_TRUE(runMainUntil([&] { return !delegate->received.empty(); }));
  EXPECT_EQ(delegate->names(), std::vector<std::string>{"First"});
  ASSERT_TRUE(runMainUntil([&] { return delegate->received.size() == 2; }));
  EXPECT_EQ(delegate->names(), (std::vector<std::string>{"First", "Second"}));
  ASSERT_TRUE(s.connection->waitForBlockedRead());
  drainMain();
  EXPECT_EQ(s.link->undeliveredBytes(), 0u);
}

TEST_F(LinkTransportTest, BodyLongerThanTheReceiveAreaArrivesOnceAfterTheReadThatCompletesIt) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto s = scriptedLink(delegate);
  const Bytes big =
      *message("Big", PlistValue::dictionary({{"D", PlistValue::data(Bytes(3 * kArea, 0x5A))}}))
           ->data();
  const Bytes frame = frameOf(big);
  s.connection->push(frame);  // handed out in reads of the area's size
  s.link->startReceiving();
  ASSERT_TRUE(s.connection->waitForBlockedRead());
  EXPECT_EQ(s.connection->capacities().size(), 5u);  // four reads, then the one that waits
  ASSERT_TRUE(runMainUntil([&] { return delegate->received.size() == 1; }));
  EXPECT_EQ(*delegate->received[0]->parameterForKey("D"),
            *PlistValue::data(Bytes(3 * kArea, 0x5A)));
}

TEST_F(LinkTransportTest, AnnouncedBodyAboveTheLimitIsNotReservedAndClosesTheLink) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto s = scriptedLink(delegate);
  s.connection->push(
      concat({frameOf(bodyOfMessage("Before")), Bytes{0xFF, 0xFF, 0xFF, 0xFF}, Bytes(64, 1)}));
  s.link->startReceiving();
  ASSERT_TRUE(runMainUntil([&] { return delegate->cancels == 1; }));
  EXPECT_EQ(delegate->names(), std::vector<std::string>{"Before"});
  EXPECT_TRUE(s.link->isShutdown());
  EXPECT_EQ(s.connection->capacities().size(), 1u) << "nothing read after the lying length";
  EXPECT_EQ(
      logs.find("Frame of 4294967295 bytes announced, more than 67108864 allowed; closing").level,
      3);
}

TEST_F(LinkTransportTest, FailedReadClosesAndEndsBothThreads) {
  struct Case {
    ssize_t result;
    std::string line;
  };
  const Case cases[] = {{0, kClosing}, {-1, "Received data: -1 bytes read, closing"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    logs.take();
    auto delegate = std::make_shared<RecordingDelegate>();
    auto s = scriptedLink(delegate);
    s.link->sendMessage(message("Out"));
    ASSERT_TRUE(logs.waitFor("Sent " + std::to_string(4 + message("Out")->data()->size())));
    s.link->startReceiving();
    s.connection->end(c.result, ECONNRESET);
    ASSERT_TRUE(runMainUntil([&] { return delegate->cancels == 1; }));
    EXPECT_EQ(logs.find(c.line).level, 6);
    EXPECT_TRUE(logs.waitFor(kSendEnded)) << "the send thread is woken and ends";
    EXPECT_TRUE(s.link->isShutdown());

    // A closed link drops what it is handed; only the first log line shows.
    const size_t writes = s.connection->writeCalls();
    s.link->sendMessage(message("Late"));
    EXPECT_EQ(logs.count("Sending message " + message("Late")->description()), 1u);
    EXPECT_EQ(s.connection->writeCalls(), writes);
  }
}

TEST_F(LinkTransportTest, SendAfterTheLinkClosedNeverStartsTheSendThread) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto s = scriptedLink(delegate);
  s.connection->end(0);
  s.link->startReceiving();
  ASSERT_TRUE(runMainUntil([&] { return delegate->cancels == 1; }));
  s.link->sendMessage(message("Late"));
  EXPECT_FALSE(s.link->sendStarted());
  EXPECT_EQ(logs.count("Starting send runloop"), 0u);
  EXPECT_EQ(s.connection->writeCalls(), 0u);
}

// A failed or short write ends the connection, and the receive side closes
// the link: what the device wrote before it went away still reaches the
// delegate, ahead of the one linkDidCancel, whether the read was already
// waiting or receiving had not started yet (the host hands over its queue
// before it starts receiving).
TEST_F(LinkTransportTest, FailedOrShortWriteDeliversWhatArrivedThenCancelsOnce) {
  struct Case {
    ScriptedConnection::Writes writes;
    std::string line;
    bool receivingFirst;
  };
  const Case cases[] = {{ScriptedConnection::Writes::Fail, "Can't send bytes Broken pipe", true},
                        {ScriptedConnection::Writes::Short, "Too much data", true},
                        {ScriptedConnection::Writes::Fail, "Can't send bytes Broken pipe", false},
                        {ScriptedConnection::Writes::Short, "Too much data", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line + (c.receivingFirst ? ", read waiting" : ", receiving not started"));
    logs.take();
    auto delegate = std::make_shared<RecordingDelegate>();
    auto s = scriptedLink(delegate);
    s.connection->setWrites(c.writes, EPIPE);
    if (c.receivingFirst) {
      s.link->startReceiving();
      ASSERT_TRUE(s.connection->waitForBlockedRead());
    }
    s.connection->push(
        concat({frameOf(bodyOfMessage("Last", 1)), frameOf(bodyOfMessage("Last", 2))}));
    s.link->sendMessage(message("Out"));
    s.link->sendMessage(message("Queued"));
    ASSERT_TRUE(runMainUntil([&] { return delegate->cancels == 1; }));
    EXPECT_EQ(logs.find(c.line).level, 3);
    EXPECT_EQ(logs.find(c.line).function, "_sendData");
    EXPECT_TRUE(s.connection->invalidated()) << "the failed write ends the connection";
    EXPECT_TRUE(logs.waitFor(kSendEnded));
    EXPECT_EQ(s.connection->writeCalls(), 1u) << "the frame behind the failed one is dropped";
    EXPECT_EQ(delegate->names(), (std::vector<std::string>{"Last", "Last"}));
    EXPECT_EQ(delegate->receivedAtFirstCancel, 2u)
        << "the device's last messages come before the cancel";
    EXPECT_EQ(logs.count(kClosing), 1u) << "the receive side closed the link";
    EXPECT_TRUE(s.link->isShutdown());
    EXPECT_EQ(logs.count("Receiving..."), 1u);

    // A closed link drops what it is handed.
    s.link->sendMessage(message("Late"));
    std::weak_ptr<TQHostLink> weak = s.link;
    s.link.reset();
    ASSERT_TRUE(runMainUntil([&] { return weak.expired(); }));
    EXPECT_EQ(s.connection->writeCalls(), 1u);
    EXPECT_EQ(delegate->cancels, 1);
  }
}

// The frames a link took and wrote whole: a write that fails counts not the
// frame it carried; the cancel tells the cause and the counts, final, and
// they stay as they were once the link ends.
TEST_F(LinkTransportTest, TheFramesWrittenBeforeAFailedWriteAreCounted) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto s = scriptedLink(delegate);
  // Each frame carries its message's host number.
  const auto numbered = [](const char* name, uint64_t id) {
    std::shared_ptr<TQMessage> m = message(name);
    m->setHostId(id);
    return m;
  };
  s.link->sendMessage(numbered("One", 11));
  s.link->sendMessage(numbered("Two", 12));
  ASSERT_TRUE(runMainUntil([&] { return s.link->sendCounts().written == 2; }));
  EXPECT_EQ(s.link->sendCounts().accepted, 2u);

  // One frame more, whose write fails (a second one would be dropped or
  // taken depending on whether the failure came first).
  s.connection->setWrites(ScriptedConnection::Writes::Fail, EPIPE);
  s.link->sendMessage(numbered("Three", 13));
  ASSERT_TRUE(runMainUntil([&] { return delegate->cancels == 1; }));
  ASSERT_EQ(delegate->endings.size(), 1u);
  const TQHostLinkEnding& ending = delegate->endings[0];
  EXPECT_EQ(ending.counts.accepted, 3u);
  EXPECT_EQ(ending.counts.written, 2u) << "the frame of the failed write is not written";
  EXPECT_EQ(ending.cause.end, TQHostLinkEnd::WriteFailed);
  EXPECT_EQ(ending.cause.error, EPIPE);
  EXPECT_EQ(ending.unwritten, (std::vector<uint64_t>{13}))
      << "the end names the frame it did not write, and only that one";
  EXPECT_EQ(s.link->endCause().end, TQHostLinkEnd::WriteFailed);
  EXPECT_EQ(s.link->endCause().error, EPIPE);
  s.link->sendMessage(message("Late"));
  EXPECT_EQ(s.link->sendCounts().accepted, 3u) << "a closed link takes nothing more";
}

// A link whose send or receive thread the system refuses ends with the
// system's reason, says so once, and closes its connection; nothing is
// written and the link is not left half open.
TEST_F(LinkTransportTest, ALinkThatCannotStartAThreadEndsAndSaysWhy) {
  struct Case {
    const char* name;
    bool send;  // the send thread (else the receive thread)
    const char* line;
  };
  const Case cases[] = {
      {"send", true, "Can't start the send thread: Resource temporarily unavailable"},
      {"receive", false, "Can't start the receive thread: Resource temporarily unavailable"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.take();
    auto delegate = std::make_shared<RecordingDelegate>();
    auto s = scriptedLink(delegate);
    {
      ThreadRefusal refusal;
      if (c.send) {
        s.link->sendMessage(message("Out"));
      } else {
        s.link->startReceiving();
      }
    }
    EXPECT_EQ(s.link->endCause().end, TQHostLinkEnd::ThreadFailed);
    EXPECT_EQ(s.link->endCause().error, EAGAIN);
    EXPECT_EQ(logs.count(c.line), 1u);
    EXPECT_EQ(logs.find(c.line).level, 3);
    EXPECT_TRUE(s.connection->invalidated()) << "the connection is closed";
    EXPECT_FALSE(s.link->sendStarted());
    EXPECT_TRUE(s.link->hasClosed());
    // Nothing more is sent, and no thread starts later for what comes.
    s.link->sendMessage(message("Late"));
    drainMain();
    EXPECT_EQ(s.connection->writeCalls(), 0u);
    EXPECT_FALSE(s.link->sendStarted());
    EXPECT_EQ(logs.count("Starting send runloop"), 0u);
  }
}

TEST_F(LinkTransportTest, DelegateCallsFollowItsFlags) {
  struct Case {
    TQHostLinkDelegateFlags flags;
    size_t messages;
    int cancels;
  };
  const Case cases[] = {
      {{true, false, false}, 1, 0}, {{false, false, true}, 0, 1}, {{true, true, true}, 1, 1}};
  for (const auto& c : cases) {
    auto delegate = std::make_shared<RecordingDelegate>(c.flags);
    auto s = scriptedLink(delegate);
    s.connection->push(frameOf(bodyOfMessage("Hello")));
    s.connection->end(0);
    s.link->startReceiving();
    // Once the link is gone, everything it posted has run.
    std::weak_ptr<TQHostLink> weak = s.link;
    s.link.reset();
    ASSERT_TRUE(runMainUntil([&] { return weak.expired(); }));
    EXPECT_EQ(delegate->received.size(), c.messages);
    EXPECT_EQ(delegate->cancels, c.cancels);
    EXPECT_EQ(delegate->finishes, 0) << "no link calls linkDidFinishSendingData";
  }
}

TEST_F(LinkTransportTest, DelegateClearedWhileMessagesWaitGetsNoneButStillHearsTheCancel) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto s = scriptedLink(delegate);
  s.connection->push(concat({frameOf(bodyOfMessage("One")), frameOf(bodyOfMessage("Two"))}));
  s.connection->end(0);
  s.link->startReceiving();
  // Both messages (one task: they came in one read) and the cancellation
  // are posted; the cancellation holds the delegate it was posted for.
  ASSERT_TRUE(waitUntil([&] { return RunLoop::main()->pendingCount() == 2; }));
  s.link->setDelegate({});
  drainMain();
  EXPECT_TRUE(delegate->received.empty());
  EXPECT_EQ(delegate->cancels, 1);
}

// Each message of a read goes to the delegate as it is at that moment: a
// delegate whose own call clears it gets none of the read's later messages.
TEST_F(LinkTransportTest, ADelegateClearedByItsOwnCallGetsNoneOfTheReadsLaterMessages) {
  struct Clearing : RecordingDelegate {
    std::weak_ptr<TQHostLink> link;
    void linkDidReceiveMessage(const std::shared_ptr<TQHostDeviceLink>& from,
                               const std::shared_ptr<TQMessage>& message,
                               size_t undecodableSize) override {
      RecordingDelegate::linkDidReceiveMessage(from, message, undecodableSize);
      if (auto held = link.lock()) held->setDelegate({});
    }
  };
  auto delegate = std::make_shared<Clearing>();
  auto s = scriptedLink(delegate);
  delegate->link = s.link;
  s.connection->push(concat({frameOf(bodyOfMessage("One")), frameOf(bodyOfMessage("Two")),
                             frameOf(bodyOfMessage("Three"))}));
  s.link->startReceiving();
  ASSERT_TRUE(runMainUntil([&] { return !delegate->received.empty(); }));
  s.connection->end(0);
  ASSERT_TRUE(logs.waitFor(kClosing));
  drainMain();
  EXPECT_EQ(delegate->names(), std::vector<std::string>{"One"});
}

// A task that another thread runs for the main thread (while the main
// thread sleeps in an inner run of its loop, inside a task that sent and
// has not returned) hands the link's frames over at its own end: its
// frames, and those gathered before them, do not wait for the outer task.
TEST_F(LinkTransportTest, ATaskRunForTheMainThreadHandsOverAtItsOwnEnd) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto s = scriptedLink(delegate);
  const auto outer = message("Outer");
  const auto lent = message("Lent");
  s.link->startReceiving();  // its read waits until the fixture ends it
  bool whileWaiting = false;
  RunLoop::main()->post([&] {
    s.link->sendMessage(outer);  // left for this task's end
    std::atomic<bool> handed{false};
    std::thread other([&] {
      const std::thread::id self = std::this_thread::get_id();
      testsupport::sleepUntil(
          [&] {
            return RunLoop::main()->runHereOrPost([&] {
              if (std::this_thread::get_id() != self) return;  // posted, not run here
              s.link->sendMessage(lent);
              handed = true;
            });
          },
          testsupport::kWaitPatienceSeconds, std::chrono::milliseconds(1));
    });
    // The inner run: the other thread's task runs while this one sleeps.
    whileWaiting = runMainUntil([&] { return s.connection->written().size() == 2; });
    other.join();
    EXPECT_TRUE(handed);
  });
  drainMain();
  EXPECT_TRUE(whileWaiting) << "the frames waited for the outer task's end";
  ASSERT_TRUE(waitUntil([&] { return s.connection->written().size() == 2; }));
  const auto written = s.connection->written();
  EXPECT_EQ(written[0], frameOf(*outer->data()));
  EXPECT_EQ(written[1], frameOf(*lent->data()));
}

TEST_F(LinkTransportTest, ThreadsAndPostedTasksHoldTheLinkAfterItsOwnerLetsGo) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto s = scriptedLink(delegate);
  std::weak_ptr<TQHostLink> weak = s.link;
  s.link->startReceiving();
  ASSERT_TRUE(s.connection->waitForBlockedRead());
  s.link.reset();
  EXPECT_FALSE(weak.expired()) << "the receive thread holds its link";

  s.connection->push(frameOf(bodyOfMessage("Late")));
  ASSERT_TRUE(s.connection->waitForBlockedRead());
  EXPECT_FALSE(weak.expired());
  drainMain();
  EXPECT_EQ(delegate->names(), std::vector<std::string>{"Late"});

  // No delegate any more: the read's end posts nothing, and the link goes
  // on the receive thread as that thread's entry returns.
  if (auto held = weak.lock()) held->setDelegate({});
  s.connection->end(0);
  ASSERT_TRUE(logs.waitFor(kDealloc));
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(logs.find(kDealloc).thread, logs.find(kClosing).thread);
  EXPECT_NE(logs.find(kDealloc).thread, std::this_thread::get_id());
}

TEST_F(LinkTransportTest, PostedMessageHoldsTheLinkUntilItHasRun) {
  auto delegate = std::make_shared<RecordingDelegate>(TQHostLinkDelegateFlags{true, false, false});
  auto s = scriptedLink(delegate);
  std::weak_ptr<TQHostLink> weak = s.link;
  s.connection->push(frameOf(bodyOfMessage("Last")));
  s.connection->end(0);
  s.link->startReceiving();
  ASSERT_TRUE(logs.waitFor(kClosing));
  s.link.reset();
  // The receive thread lets go as it ends; the posted message still holds.
  ASSERT_TRUE(waitUntil([&] { return weak.use_count() == 1; }));
  EXPECT_EQ(RunLoop::main()->pendingCount(), 1u);
  EXPECT_FALSE(weak.expired()) << "the posted message holds its link";
  drainMain();
  EXPECT_EQ(delegate->names(), std::vector<std::string>{"Last"});
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(logs.find(kDealloc).thread, std::this_thread::get_id());
}

// Random frames of messages, some empty, some longer than the receive area,
// cut into random reads: exactly the messages sent reach the delegate, in
// order.
TEST_F(LinkTransportTest, RandomFramesThroughRandomReadsReachTheDelegateExactly) {
  std::mt19937 random(7177);
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> sent;
    Bytes stream;
    const int count = std::uniform_int_distribution<int>(1, 15)(random);
    for (int i = 0; i < count; ++i) {
      const int kind = std::uniform_int_distribution<int>(0, 5)(random);
      if (kind == 0) {
        stream.insert(stream.end(), {0, 0, 0, 0});
        continue;
      }
      const std::string name = "M" + std::to_string(round) + "-" + std::to_string(i);
      const size_t dataSize = kind == 5
                                  ? std::uniform_int_distribution<size_t>(kArea, 3 * kArea)(random)
                                  : std::uniform_int_distribution<size_t>(0, 200)(random);
      const Bytes body =
          *message(name.c_str(),
                   PlistValue::dictionary({{"D", PlistValue::data(Bytes(dataSize, 7))}}))
               ->data();
      const Bytes frame = frameOf(body);
      stream.insert(stream.end(), frame.begin(), frame.end());
      sent.push_back(name);
    }
    auto delegate = std::make_shared<RecordingDelegate>();
    auto s = scriptedLink(delegate);
    for (size_t at = 0; at < stream.size();) {
      const size_t chunk = std::uniform_int_distribution<int>(0, 2)(random) == 0
                               ? std::uniform_int_distribution<size_t>(1, 6)(random)
                               : std::uniform_int_distribution<size_t>(1, 15000)(random);
      const size_t n = std::min(chunk, stream.size() - at);
      s.connection->push(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                               stream.begin() + static_cast<std::ptrdiff_t>(at + n)));
      at += n;
    }
    s.connection->end(0);
    s.link->startReceiving();
    ASSERT_TRUE(runMainUntil([&] { return delegate->cancels == 1; }));
    EXPECT_EQ(delegate->names(), sent);
  }
}

// ---- Over a real service connection of the in-process broker ----

class LinkOverBrokerTest : public BrokerTest {
 protected:
  void SetUp() override {
    BrokerTest::SetUp();
    deviceID = broker->attach("dev-A", kKNInterfaceCable);
    link = TQHostLink::init();
    _weak = link;
    ASSERT_TRUE(link->connectToDevice("dev-A"));
    device = broker->attachment(deviceID)->waitForService(kKNSyncServiceName,
                                                          testsupport::kWaitPatienceSeconds);
    ASSERT_TRUE(device);
    ASSERT_TRUE(runMainUntil([&] { return logs.count("Notifications stopped") == 1; }));
    link->setDelegate(delegate);
    logs.take();
  }
  void TearDown() override {
    link.reset();
    if (broker) broker->stop();
    runMainUntil([&] { return _weak.expired(); });
    EXPECT_TRUE(_weak.expired()) << "the link was never destroyed";
    BrokerTest::TearDown();
  }

  LogCapture logs;
  uint64_t deviceID = 0;
  std::shared_ptr<TQHostLink> link;
  std::shared_ptr<BrokerServiceEnd> device;
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();

 private:
  std::weak_ptr<TQHostLink> _weak;
};

TEST_F(LinkOverBrokerTest, MessagesCrossBothWaysInOrder) {
  // Handed over before receiving starts, as the host sends "Capabilities"
  // and its queue.
  link->sendMessage(
      message("Capabilities", PlistValue::dictionary({{"LibraryID", PlistValue::string("L")}})));
  link->sendMessage(message("Queued"));
  link->startReceiving();
  EXPECT_EQ(logs.find("Receiving...").level, 6);
  for (const char* expected : {"Capabilities", "Queued"}) {
    Plist got = device->receiveDictionary(testsupport::kWaitPatienceSeconds);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got->get("Command"), *PlistValue::string(expected));
  }
  const Bytes big =
      *message("Big", PlistValue::dictionary({{"D", PlistValue::data(Bytes(50000, 3))}}))->data();
  ASSERT_TRUE(device->sendRaw(concat({frameOf(bodyOfMessage("A")), frameOf({}),
                                      frameOf(bodyOfMessage("B")), frameOf(big), frameOf({'x'})})));
  ASSERT_TRUE(runMainUntil([&] { return delegate->received.size() == 4; }));
  EXPECT_EQ(delegate->names(), (std::vector<std::string>{"A", "B", "Big", "(null)"}));
}

// Over a real socket, an idle link writes what the socket takes at once
// from the main thread and leaves the rest to its send thread: a message
// far larger than the socket's buffer is cut short there and finished by
// the sender, and the frames behind it, and those of later tasks, follow
// whole and in order, each with its line.
TEST_F(LinkOverBrokerTest, FramesCutShortByAWriteFromTheMainThreadAreFinishedInOrder) {
  link->startReceiving();
  const auto withData = [](const char* name, size_t size) {
    return message(name, PlistValue::dictionary({{"D", PlistValue::data(Bytes(size, 7))}}));
  };
  // One task each: a lone one, a huge one with two behind it, a lone one.
  const std::vector<std::vector<std::shared_ptr<TQMessage>>> tasks = {
      {withData("Lone", 10)},
      {withData("Huge", 4u << 20), withData("After1", 10), withData("After2", 100000)},
      {withData("Later", 10)}};
  for (const auto& task : tasks) {
    RunLoop::main()->post([&] {
      for (const auto& m : task) link->sendMessage(m);
    });
    ASSERT_EQ(RunLoop::main()->runOnce(testsupport::kWaitPatienceSeconds),
              RunLoop::RunResult::Handled);
  }
  for (const auto& task : tasks) {
    for (const auto& m : task) {
      Plist got = device->receiveDictionary(10.0);
      ASSERT_TRUE(got);
      EXPECT_TRUE(plistEqual(got, m->dictionary())) << *m->nameString();
    }
  }
  ASSERT_TRUE(waitUntil([&] { return link->queuedSendBytes() == 0; }));
  for (const auto& task : tasks)
    for (const auto& m : task)
      EXPECT_EQ(logs.count("Sent " + std::to_string(m->data()->size() + 4)), 1u)
          << *m->nameString();
}

TEST_F(LinkOverBrokerTest, DelegateClearedBeforeShutdownHearsNothingAndBothThreadsEnd) {
  link->sendMessage(message("Out"));
  link->startReceiving();
  ASSERT_TRUE(device->receiveDictionary(testsupport::kWaitPatienceSeconds));
  link->setDelegate({});
  link->shutdown();
  EXPECT_TRUE(logs.waitFor(kClosing));
  EXPECT_TRUE(logs.waitFor(kSendEnded));
  EXPECT_TRUE(device->waitForEnd(testsupport::kWaitPatienceSeconds))
      << "shutdown invalidates the connection";
  drainMain();
  EXPECT_EQ(delegate->cancels, 0);
  EXPECT_TRUE(delegate->received.empty());
  // Logged just before the receiving thread marks the link shut down.
  EXPECT_TRUE(waitUntil([&] { return link->isShutdown(); }));
}

TEST_F(LinkOverBrokerTest, DeviceGoneClosesTheLinkAndTellsTheDelegate) {
  link->startReceiving();
  ASSERT_TRUE(device->sendFrame(TQMessage::messageWithName("Pong", nullptr)->dictionary()));
  ASSERT_TRUE(runMainUntil([&] { return delegate->received.size() == 1; }));
  broker->detach(deviceID);
  ASSERT_TRUE(runMainUntil([&] { return delegate->cancels == 1; }));
  EXPECT_EQ(delegate->names(), std::vector<std::string>{"Pong"});
  EXPECT_EQ(logs.count(kClosing), 1u);
  EXPECT_TRUE(link->isShutdown());
}

TEST_F(LinkOverBrokerTest, WriteFailingEndsTheConnectionAfterTheDevicesLastFrames) {
  // Writes fail while the device's end is still open; the device has just
  // written two frames that the link has not read yet.
  link->setConnectionIOForTesting(
      {[](const std::shared_ptr<_KNDServiceConnection>&, iovec*, size_t) -> ssize_t {
         errno = EPIPE;
         return -1;
       },
       {},
       {},
       {}});
  ASSERT_TRUE(device->sendFrame(TQMessage::messageWithName("One", nullptr)->dictionary()));
  ASSERT_TRUE(device->sendFrame(TQMessage::messageWithName("Two", nullptr)->dictionary()));
  link->sendMessage(message("Out"));
  ASSERT_TRUE(logs.waitFor("Can't send bytes Broken pipe"));
  EXPECT_TRUE(device->waitForEnd(testsupport::kWaitPatienceSeconds))
      << "the device sees the connection end";
  link->startReceiving();
  ASSERT_TRUE(runMainUntil([&] { return delegate->cancels == 1; }));
  EXPECT_EQ(delegate->names(), (std::vector<std::string>{"One", "Two"}));
  EXPECT_EQ(delegate->receivedAtFirstCancel, 2u);
  EXPECT_EQ(logs.count(kClosing), 1u);
  drainMain();
  EXPECT_EQ(delegate->cancels, 1);
}

// With nothing to read, the receive thread sleeps through the link's own
// sending: the device taking the bytes the link wrote must not wake it.
TEST_F(LinkOverBrokerTest, AnIdleReceiveThreadSleepsWhileTheLinkSends) {
  link->startReceiving();
  ASSERT_TRUE(device->sendFrame(TQMessage::messageWithName("Hello", nullptr)->dictionary()));
  ASSERT_TRUE(runMainUntil([&] { return delegate->received.size() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // back asleep in its read
  const ThreadUsage before = threadUsage("tqh-link-recv");
  ASSERT_EQ(before.threads, 1);

  const auto out = message("Out", PlistValue::dictionary({{"D", PlistValue::data(Bytes(100, 1))}}));
  const size_t frameSize = 4 + out->data()->size();
  constexpr size_t kMessages = 20000;
  std::thread reader([&] {
    // The device takes the frames in small reads, as a busy peer would.
    Bytes bytes;
    for (size_t got = 0; got < kMessages * frameSize; got += 4096) {
      ASSERT_EQ(
          device->receiveRaw(&bytes, std::min<size_t>(4096, kMessages * frameSize - got), 10.0),
          BrokerServiceEnd::Receive::Frame);
    }
  });
  for (size_t i = 0; i < kMessages; ++i) link->sendMessage(out);
  reader.join();
  const ThreadUsage after = threadUsage("tqh-link-recv");
  EXPECT_LE(after.voluntarySwitches - before.voluntarySwitches, 2)
      << "the receive thread woke with nothing to read";
}

// A link that closes itself (here on a lying length) ends its connection at
// once: the device must not be left holding an open end while the host
// connects again.
TEST_F(LinkOverBrokerTest, ALinkThatClosesItselfEndsItsConnection) {
  link->startReceiving();
  ASSERT_TRUE(device->sendRaw(Bytes{0xFF, 0xFF, 0xFF, 0x7F}));
  ASSERT_TRUE(runMainUntil([&] { return delegate->cancels == 1; }));
  EXPECT_TRUE(device->waitForEnd(testsupport::kWaitPatienceSeconds));
}

// The link's main-thread operations belong to the thread that made it:
// called on another, each aborts with one line that names it and both threads.
TEST(TQHostLinkDeathTest, OperationOffTheLinksThreadAbortsWithOneLine) {
  const std::shared_ptr<TQHostLink> link = TQHostLink::init();
  const auto delegate = std::make_shared<RecordingDelegate>();
  const std::vector<testsupport::LoopThreadCase> cases = {
      {"connectToDevice", [&] { link->connectToDevice("dev-1"); }},
      {"setDelegate", [&] { link->setDelegate(delegate); }},
      {"sendMessage", [&] { link->sendMessage(TQMessage::messageWithName("Ping", nullptr)); }},
      {"setSendBound", [&] { link->setSendBound(1); }},
      {"startReceiving", [&] { link->startReceiving(); }},
      {"holdReceiving", [&] { link->holdReceiving(true); }},
      {"shutdown", [&] { link->shutdown(); }},
  };
  testsupport::expectEachAbortsOffTheLoopThread("TQHostLink", cases);
  // On the thread that made it the same calls go through.
  link->setSendBound(1);
  link->holdReceiving(true);
  EXPECT_TRUE(link->receivingHeld());
  link->setDelegate(delegate);
  EXPECT_EQ(link->delegateAndFlags().first, delegate);
  link->setDelegate({});
}

}  // namespace
