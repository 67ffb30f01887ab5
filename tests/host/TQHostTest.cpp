// The host's relay in both directions: the inbound filters, the queue kept
// while there is no device link, reconnects after an idle exit, the link's
// cancellation, and one road through the real parent link.
#include "host/TQHost.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/InertDeviceLink.h"
#include "support/HostLogCapture.h"
#include "logging/TQLogging.h"
#include "message/TQMessage.h"
#include "platform/plist/BinaryPlist.h"
#include "platform/processlink/TQProcessLink.h"
#include "platform/runtime/RunLoop.h"
#include "parentlink/TQProcessLinkParent.h"
#include "plist/PlistTestSupport.h"
#include "support/LoopThreadDeath.h"
#include "trace/TQHostObserver.h"

// Reaches the host's outbound table, which the system itself leaves empty.
class TQHostTestPeer {
 public:
  static void setOutboundFilter(TQHost& host, std::string name, TQHostMessageFilter filter) {
    host._setFilterForOutboundMessage(std::move(name), filter);
  }
};

namespace {

using Line = std::pair<int, std::string>;  // level, message

// Every "TQH" line logged while it exists, from any thread, read as
// (level, message) pairs.
class LogCapture {
 public:
  std::vector<Line> take() { return _capture.takeLevelsAndMessages(); }

 private:
  hostlogtest::LogCapture _capture;
};

// A device link that records what the host does with it.
class FakeLink : public InertDeviceLink {
 public:
  explicit FakeLink(std::string name) : _name(std::move(name)) {}
  void setDelegate(std::weak_ptr<TQHostDeviceLinkDelegate> delegate) override {
    const auto held = delegate.lock();
    _flags = held ? held->respondsTo() : TQHostLinkDelegateFlags{};
    _delegate = std::move(delegate);
  }
  bool sendMessage(const std::shared_ptr<TQMessage>& message) override {
    sent.push_back(message);
    return room ? room() : true;
  }
  void holdReceiving(bool hold) override {
    holds.push_back(hold);
    _held = hold;
  }
  bool receivingHeld() const override { return _held; }
  void startReceiving() override { ++receivingStarts; }
  void shutdown() override {
    ++shutdowns;
    delegateSetAtShutdown = delegateAndFlags().first != nullptr;
  }
  std::string description() const override { return "<FakeLink " + _name + ">"; }

  // The delegate (null when unset or gone) and the flags it answered.
  std::pair<std::shared_ptr<TQHostDeviceLinkDelegate>, TQHostLinkDelegateFlags> delegateAndFlags()
      const {
    auto held = _delegate.lock();
    return {held, held ? _flags : TQHostLinkDelegateFlags{}};
  }

  std::vector<std::string> sentDescriptions() const {
    std::vector<std::string> out;
    for (const auto& m : sent) out.push_back(m->description());
    return out;
  }

  std::vector<std::shared_ptr<TQMessage>> sent;
  std::function<bool()> room;  // what sendMessage answers; true when unset
  std::vector<bool> holds;     // holdReceiving's calls
  int receivingStarts = 0;
  int shutdowns = 0;
  bool delegateSetAtShutdown = false;

 private:
  std::string _name;
  std::weak_ptr<TQHostDeviceLinkDelegate> _delegate;
  TQHostLinkDelegateFlags _flags;
  bool _held = false;
};

// An observer that writes down what the host tells it, one short line a call,
// with the host's number of each message ("p1", "d2").
class RecordingObserver : public TQHostObserver {
 public:
  void parentMessage(uint64_t id, const TQMessage& m) override {
    add("parent " + p(id) + " " + nameOf(&m));
  }
  void consumedParent(uint64_t id, std::string_view by) override {
    add("consumed-parent " + p(id) + " " + std::string(by));
  }
  void queued(uint64_t id, size_t depth, size_t) override {
    add("queued " + p(id) + " " + std::to_string(depth));
  }
  void handed(uint64_t id, bool fromQueue, bool taken) override {
    add(std::string(fromQueue ? "handed-from-queue " : "handed ") + p(id) +
        (taken ? "" : " not taken"));
  }
  void refusedParent(uint64_t id, size_t size) override {
    add("refused-parent " + p(id) + " " + std::to_string(size));
  }
  void deviceMessage(uint64_t id, const TQMessage* m, size_t undecodableSize) override {
    add("device d" + std::to_string(id) + " " +
        (m ? nameOf(m) : "(undecodable " + std::to_string(undecodableSize) + ")"));
  }
  void consumedDevice(uint64_t id, std::string_view by) override {
    add("consumed-device d" + std::to_string(id) + " " + std::string(by));
  }
  void relayed(uint64_t id) override { add("relayed d" + std::to_string(id)); }
  void idleExit() override { add("idle-exit"); }
  void refused(const char* side, size_t size) override {
    add("refused " + std::string(side) + " " + std::to_string(size));
  }
  void search() override { add("search"); }
  void attempt(uint64_t link) override { add("attempt " + std::to_string(link)); }
  void linkUp(uint64_t link, uint32_t interface) override {
    add("link-up " + std::to_string(link) + " " + std::to_string(interface));
  }
  void linkDown(const char* cause, int error, std::span<const uint64_t> unwritten) override {
    add("link-down " + std::string(cause) + " " + std::to_string(error) + " lost" + ids(unwritten));
  }
  void linkDownHandingBack(const char* cause, std::span<const uint64_t> handedBack) override {
    add("link-down-handing-back " + std::string(cause) + ids(handedBack));
  }
  void notifier(bool listening, int32_t error) override {
    add(std::string(listening ? "listening " : "deaf ") + std::to_string(error));
  }
  void attachment(bool attached, const std::string& device, uint32_t, bool) override {
    add((attached ? "attached " : "detached ") + device);
  }
  void serviceStep(std::string_view service, const char* step, int32_t error) override {
    add("service " + std::string(service) + " " + step + " " + std::to_string(error));
  }
  void end(const char* reason, size_t queued, std::chrono::milliseconds) override {
    add("end " + std::string(reason) + " " + std::to_string(queued));
  }

  std::vector<std::string> take() { return std::exchange(_calls, {}); }

 private:
  static std::string nameOf(const TQMessage* m) {
    return m->nameString() ? std::string(*m->nameString()) : std::string("(no name)");
  }
  static std::string p(uint64_t id) { return "p" + std::to_string(id); }
  static std::string ids(std::span<const uint64_t> numbers) {
    std::string out;
    for (const uint64_t id : numbers) out += " " + p(id);
    return out;
  }
  void add(std::string call) {
    EXPECT_TRUE(RunLoop::isMainThread()) << call;
    _calls.push_back(std::move(call));
  }
  std::vector<std::string> _calls;
};

std::shared_ptr<TQMessage> message(const char* name, Plist params = nullptr) {
  return TQMessage::messageWithName(PlistValue::string(name), std::move(params), 7);
}

Plist dictionaryOf(const std::shared_ptr<TQMessage>& m) { return m->dictionary(); }

void runPendingTasks() {
  while (RunLoop::main()->runOnce(0) == RunLoop::RunResult::Handled) {
  }
}

class HostTest : public ::testing::Test {
 protected:
  void TearDown() override {
    runPendingTasks();
    host.reset();
  }

  // A host whose parent is `toParent` and whose connection attempts hand
  // out `links` in order (null once they are used up). Its pauses between
  // attempts are recorded in `pauses` and call `onPause`; a host that keeps
  // failing is handed a spare link after many pauses, so that a test fails
  // instead of spinning for good.
  void makeHost(std::optional<std::string> target, std::optional<std::string> library) {
    host = TQHost::initWithTarget(std::move(target), std::move(library));
    host->setParentSender([this](const TQMessage& m) {
      toParent.push_back(m.dictionary());
      toParentBodies.push_back(static_cast<bool>(m.body()));
      return parentAnswer;
    });
    host->setParentHoldForTesting([this](bool hold) { parentHolds.push_back(hold); });
    host->setPauseForTesting([this](long milliseconds) {
      pauses.push_back(milliseconds);
      if (onPause) onPause();
      if (pauses.size() >= 50 && links.empty()) {
        ADD_FAILURE() << "the host kept trying to connect";
        links.push_back(std::make_shared<FakeLink>("spare"));
      }
    });
    host->setLinkConnector([this](const std::string& identifier) {
      ++connectCalls;
      connectedIdentifier = identifier;
      std::shared_ptr<TQHostDeviceLink> next;
      if (!links.empty()) {
        next = links.front();
        links.pop_front();
      }
      return next;
    });
  }

  // The host with `link` up, and the lines of bringing it up forgotten.
  void bringUp(const std::shared_ptr<FakeLink>& link) {
    links.push_back(link);
    host->runAndSetupNotifier(false);
    ASSERT_EQ(host->link(), link);
    logs.take();
  }

  // What the parent link's own thread does with the dictionaries when each
  // comes in a read of its own: the frame callbacks that tqh wires, one
  // frame and the end of its block for each.
  void fromParentOnAnotherThread(const std::vector<std::shared_ptr<TQMessage>>& messages) {
    std::thread parentLink([&] {
      for (const auto& m : messages) framesFromParent({m->dictionary()});
    });
    parentLink.join();
  }

  // Calls the frame callbacks from a thread of its own, as the parent link
  // does with the frames of one block: each frame's body in the block, then
  // the end of the block.
  void batchFromParentOnAnotherThread(const std::vector<Plist>& dictionaries) {
    std::thread parentLink([&] { framesFromParent(dictionaries); });
    parentLink.join();
  }

  // The frame callbacks for one block holding `dictionaries`, on the
  // calling thread.
  void framesFromParent(const std::vector<Plist>& dictionaries) {
    std::vector<std::vector<uint8_t>> bodies;
    for (const Plist& d : dictionaries) {
      bodies.emplace_back();
      ASSERT_TRUE(writeBinaryPlist(d, bodies.back()));
    }
    framesFromParent(bodies);
  }
  // The same for frames whose bodies are `bodies` as they stand.
  void framesFromParent(const std::vector<std::vector<uint8_t>>& bodies) {
    std::vector<uint8_t> bytes;
    std::vector<std::pair<size_t, size_t>> at;  // offset and size in the block
    for (const auto& b : bodies) {
      at.emplace_back(bytes.size(), b.size());
      bytes.insert(bytes.end(), b.begin(), b.end());
    }
    auto block = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    for (const auto& [offset, size] : at) {
      const std::span<const uint8_t> body(block->data() + offset, size);
      ASSERT_TRUE(TQHostProcessLinkFrameCallback(body, block, host.get()));
    }
    TQHostProcessLinkEndOfFramesCallback(host.get());
  }

  LogCapture logs;
  std::shared_ptr<TQHost> host;
  std::vector<Plist> toParent;
  std::vector<bool> toParentBodies;  // whether each went as the bytes it came in
  int parentAnswer = kTQProcessLinkSent;
  std::vector<bool> parentHolds;  // the host's holds on the parent link's reading
  std::deque<std::shared_ptr<FakeLink>> links;
  std::vector<long> pauses;
  std::function<void()> onPause;
  int connectCalls = 0;
  std::optional<std::string> connectedIdentifier;
};

TEST_F(HostTest, ConstructionKeepsIdentifiersAndStartsEmpty) {
  makeHost("device-1", std::nullopt);
  EXPECT_EQ(host->deviceIdentifier(), "device-1");
  EXPECT_FALSE(host->libraryIdentifier().has_value());
  EXPECT_EQ(host->link(), nullptr);
  EXPECT_TRUE(host->messageQueue().empty());
  EXPECT_FALSE(host->idleExited());
  EXPECT_TRUE(host->keepRunning());
  EXPECT_EQ(host->readPipe(), nullptr);
  EXPECT_EQ(host->readfd(), 0);
  EXPECT_EQ(host->writefd(), 0);
  EXPECT_EQ(host->respondsTo(), (TQHostLinkDelegateFlags{true, false, true, true}));
}

// Messages from the device, by command name: what is logged and what the
// parent receives.
TEST_F(HostTest, InboundFiltersByCommandName) {
  struct Case {
    const char* what;
    std::shared_ptr<TQMessage> received;
    std::vector<Line> lines;  // "%@" lines are built from `received` below
    bool reachesParent;
  };
  MutablePlist params = PlistValue::dictionary({{"Count", PlistValue::integer(3)}});
  std::vector<Case> cases = {
      {"Pong is logged and dropped", message("Pong"), {{3, "PONG"}}, false},
      {"IdleExit is logged and not relayed",
       message("IdleExit"),
       {{6, "Device is idle-exiting"}},
       false},
      {"another name goes to the parent", message("SyncRecords", params), {}, true},
      {"names compare by their characters", message("pong"), {}, true},
      {"an empty name is still a name", message(""), {}, true},
      {"a message without a name matches no filter", std::make_shared<TQMessage>(), {}, true},
      {"an undecodable message is dropped",
       nullptr,
       {{4, "Message from device could not be decoded, not relayed to parent"}},
       false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    makeHost("device-1", std::nullopt);
    auto link = std::make_shared<FakeLink>("1");
    bringUp(link);
    toParent.clear();
    if (c.reachesParent)
      c.lines.push_back({7, "Relaying message to parent: " + c.received->description()});

    host->linkDidReceiveMessage(link, c.received, 0);

    EXPECT_EQ(logs.take(), c.lines);
    if (c.reachesParent) {
      ASSERT_EQ(toParent.size(), 1u);
      EXPECT_TRUE(plistEqual(toParent[0], dictionaryOf(c.received)));
    } else {
      EXPECT_TRUE(toParent.empty());
    }
    EXPECT_TRUE(link->sent.empty()) << "nothing goes back to the device";
    runPendingTasks();
    logs.take();
    host.reset();
  }
}

TEST_F(HostTest, IdleExitDropsTheLinkAfterTheDeliveryReturns) {
  makeHost("device-1", std::nullopt);
  auto link = std::make_shared<FakeLink>("1");
  bringUp(link);
  EXPECT_EQ(link->delegateAndFlags().first, host);
  EXPECT_EQ(link->delegateAndFlags().second, (TQHostLinkDelegateFlags{true, false, true, true}));

  host->linkDidReceiveMessage(link, message("IdleExit"), 0);
  // Still in the link's delivery: the disconnect is posted, not run.
  EXPECT_EQ(host->link(), link);
  EXPECT_EQ(link->shutdowns, 0);

  runPendingTasks();
  EXPECT_EQ(host->link(), nullptr);
  EXPECT_TRUE(host->idleExited());
  EXPECT_EQ(link->shutdowns, 1);
  EXPECT_FALSE(link->delegateSetAtShutdown) << "the delegate is cleared before shutdown";
  EXPECT_EQ(link->delegateAndFlags().second, TQHostLinkDelegateFlags{});
  EXPECT_TRUE(toParent.empty());
}

TEST_F(HostTest, ParentMessagesGoToTheLinkWhateverTheirName) {
  makeHost("device-1", std::nullopt);
  auto link = std::make_shared<FakeLink>("1");
  bringUp(link);
  const std::vector<std::shared_ptr<TQMessage>> sent = {
      message("Pong"), message("IdleExit"), message("Hello"), std::make_shared<TQMessage>()};
  fromParentOnAnotherThread(sent);
  EXPECT_TRUE(link->sent.empty()) << "nothing runs before the main thread runs its loop";

  runPendingTasks();
  std::vector<std::string> expected;
  for (const auto& m : sent) expected.push_back(m->description());
  EXPECT_EQ(link->sentDescriptions(), expected);
  EXPECT_EQ(logs.take(), std::vector<Line>{});
  EXPECT_TRUE(host->messageQueue().empty());
  EXPECT_EQ(host->link(), link) << "IdleExit from the parent is not the device's notice";
}

TEST_F(HostTest, WithoutALinkMessagesWaitInOrderAndGoFirstOnTheNextLink) {
  makeHost("device-1", std::nullopt);
  const std::vector<std::shared_ptr<TQMessage>> sent = {message("One"), message("Two"),
                                                        message("Three")};
  fromParentOnAnotherThread(sent);
  runPendingTasks();

  const Line held{3, "Sending message without a link, holding until link is present"};
  EXPECT_EQ(logs.take(), (std::vector<Line>{held, held, held}));
  ASSERT_EQ(host->messageQueue().size(), 3u);
  for (size_t i = 0; i < sent.size(); ++i)
    EXPECT_EQ(host->messageQueue()[i]->description(), sent[i]->description());
  EXPECT_EQ(connectCalls, 0) << "no reconnect without an idle exit";
  EXPECT_EQ(RunLoop::main()->pendingCount(), 0u);

  // No library identifier: no "Capabilities", the queue is the first thing sent.
  auto link = std::make_shared<FakeLink>("1");
  links.push_back(link);
  host->runAndSetupNotifier(false);
  EXPECT_EQ(connectedIdentifier, "device-1");
  std::vector<Line> expectedLines = {{6, "Link to device established <FakeLink 1>"}};
  std::vector<std::string> expectedSent;
  for (const auto& m : sent) {
    expectedLines.push_back({6, "Dequeuing queued message " + m->description()});
    expectedSent.push_back(m->description());
  }
  EXPECT_EQ(logs.take(), expectedLines);
  EXPECT_EQ(link->sentDescriptions(), expectedSent);
  EXPECT_TRUE(host->messageQueue().empty());
  EXPECT_EQ(link->receivingStarts, 1);
}

// A message the parent sent while no link is up is queued, and then sent,
// as the bytes it came in: a frame laid out as another writer would (two-byte
// offsets and references) comes out unchanged, where encoding it again from
// its fields would give other bytes.
TEST_F(HostTest, AQueuedMessageKeepsTheBytesItCameIn) {
  makeHost("device-1", std::nullopt);
  plisttest::RawPlist raw;
  raw.offsetSize = 2;
  raw.refSize = 2;
  raw.add({});  // the dictionary, filled in below
  const size_t sessionKey = raw.add(plisttest::RawPlist::ascii("Session"));
  const size_t session = raw.add(plisttest::RawPlist::int8(5));
  const size_t commandKey = raw.add(plisttest::RawPlist::ascii("Command"));
  const size_t command = raw.add(plisttest::RawPlist::ascii("Put"));
  const size_t paramsKey = raw.add(plisttest::RawPlist::ascii("Params"));
  const size_t params = raw.add(raw.dict({}));
  raw.objects[0] = raw.dict({{sessionKey, session}, {commandKey, command}, {paramsKey, params}});
  const std::vector<uint8_t> frame = raw.bytes();
  std::vector<uint8_t> encodedAgain;
  ASSERT_TRUE(writeBinaryPlist(readBinaryPlist(frame), encodedAgain));
  ASSERT_NE(encodedAgain, frame) << "the fixture must differ from the host's own encoding";

  std::thread parentLink([&] { framesFromParent(std::vector<std::vector<uint8_t>>{frame}); });
  parentLink.join();
  runPendingTasks();
  const auto queued = host->messageQueue();
  ASSERT_EQ(queued.size(), 1u);
  const std::span<const uint8_t> kept = queued[0]->body().bytes();
  EXPECT_EQ(std::vector<uint8_t>(kept.begin(), kept.end()), frame);

  auto link = std::make_shared<FakeLink>("1");
  links.push_back(link);
  host->runAndSetupNotifier(false);
  ASSERT_EQ(link->sent.size(), 1u);
  EXPECT_EQ(link->sent[0]->sessionNumber(), 5u);
  const std::span<const uint8_t> relayed = link->sent[0]->body().bytes();
  EXPECT_EQ(std::vector<uint8_t>(relayed.begin(), relayed.end()), frame);
}

TEST_F(HostTest, MessagesAfterAnIdleExitReconnectOnceAndFollowCapabilities) {
  makeHost("device-1", "library-9");
  auto first = std::make_shared<FakeLink>("1");
  bringUp(first);
  host->linkDidReceiveMessage(first, message("IdleExit"), 0);
  runPendingTasks();
  ASSERT_TRUE(host->idleExited());
  logs.take();

  auto second = std::make_shared<FakeLink>("2");
  auto spare = std::make_shared<FakeLink>("spare");
  links = {second, spare};
  const std::vector<std::shared_ptr<TQMessage>> sent = {message("A"), message("B"), message("C")};
  fromParentOnAnotherThread(sent);
  runPendingTasks();

  const Line held{3, "Sending message without a link, holding until link is present"};
  const Line reconnecting{6, "Reconnecting from idle-exit"};
  std::vector<Line> expectedLines = {held,
                                     reconnecting,
                                     held,
                                     reconnecting,
                                     held,
                                     reconnecting,
                                     {6, "Link to device established <FakeLink 2>"}};
  for (const auto& m : sent)
    expectedLines.push_back({6, "Dequeuing queued message " + m->description()});
  EXPECT_EQ(logs.take(), expectedLines);

  EXPECT_EQ(connectCalls, 2) << "one connect at start, one for the first reconnect only";
  EXPECT_EQ(links.size(), 1u);
  EXPECT_EQ(host->link(), second);
  EXPECT_FALSE(host->idleExited());
  ASSERT_EQ(second->sent.size(), 4u);
  EXPECT_EQ(*second->sent[0]->nameString(), "Capabilities");
  EXPECT_TRUE(plistEqual(second->sent[0]->parameters(),
                         PlistValue::dictionary({{"LibraryID", PlistValue::string("library-9")}})));
  for (size_t i = 0; i < sent.size(); ++i)
    EXPECT_EQ(second->sent[i + 1]->description(), sent[i]->description());
  EXPECT_EQ(second->receivingStarts, 1);
}

TEST_F(HostTest, AReconnectThatFindsNoDeviceKeepsTheQueue) {
  makeHost("device-1", std::nullopt);
  host->disconnect();  // an idle exit while no link was up: only the flag
  EXPECT_TRUE(host->idleExited());
  host->relayMessageToDevice(message("A"));
  host->relayMessageToDevice(message("B"));
  // The first attempt finds no device; during the pause the queue is still
  // whole, and the next attempt's link gets it.
  auto link = std::make_shared<FakeLink>("1");
  size_t queuedDuringPause = 0;
  onPause = [&] {
    queuedDuringPause = host->messageQueue().size();
    links.push_back(link);
  };
  runPendingTasks();
  EXPECT_EQ(connectCalls, 2);
  EXPECT_EQ(pauses.size(), 1u);
  EXPECT_FALSE(host->idleExited());
  EXPECT_EQ(queuedDuringPause, 2u);
  EXPECT_TRUE(host->messageQueue().empty());
  EXPECT_EQ(link->sentDescriptions(),
            (std::vector<std::string>{message("A")->description(), message("B")->description()}));
}

TEST_F(HostTest, ReconnectAndConnectLeaveAnExistingLinkAlone) {
  makeHost("device-1", std::nullopt);
  auto link = std::make_shared<FakeLink>("1");
  bringUp(link);

  host->reconnect();  // not idle-exited: nothing
  EXPECT_EQ(connectCalls, 1);
  EXPECT_EQ(logs.take(), std::vector<Line>{});

  host->runAndSetupNotifier(false);
  EXPECT_EQ(
      logs.take(),
      (std::vector<Line>{{3, "connectToDevice called and we already have a link! <FakeLink 1>"}}));
  EXPECT_EQ(connectCalls, 1);
  EXPECT_EQ(link->receivingStarts, 1) << "receiving starts once per link";
  EXPECT_EQ(host->link(), link);
}

TEST_F(HostTest, CancelledLinkTellsTheParentAndConnectsAgain) {
  makeHost("device-1", std::nullopt);
  auto first = std::make_shared<FakeLink>("1");
  bringUp(first);
  auto second = std::make_shared<FakeLink>("2");
  links.push_back(second);

  host->linkDidCancel(first, {});

  EXPECT_EQ(first->shutdowns, 0) << "a cancelled link has closed itself";
  EXPECT_EQ(first->delegateAndFlags().first, nullptr);
  ASSERT_EQ(toParent.size(), 1u);
  const Plist& sent = toParent[0];
  ASSERT_TRUE(sent->get("Command"));
  EXPECT_EQ(*sent->get("Command")->stringValue(), "ConnectionInvalid");
  EXPECT_EQ(sent->get("Params"), nullptr);
  EXPECT_NE(sent->get("Session"), nullptr);
  const std::vector<Line> lines = logs.take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].first, 7);
  EXPECT_EQ(lines[1], (Line{4, "Connection to tqc closed, attempting to reconnect..."}));
  EXPECT_EQ(lines[2], (Line{6, "Link to device established <FakeLink 2>"}));
  EXPECT_EQ(host->link(), second);
  EXPECT_EQ(second->receivingStarts, 1);
  EXPECT_FALSE(host->idleExited());

  // A second cancellation of the dropped link must not take the new one down.
  host->linkDidCancel(first, {});
  EXPECT_EQ(host->link(), second);
  EXPECT_EQ(toParent.size(), 1u);
  EXPECT_EQ(connectCalls, 2);
}

TEST_F(HostTest, CancellationOfALinkDroppedForIdleExitIsIgnored) {
  makeHost("device-1", std::nullopt);
  auto link = std::make_shared<FakeLink>("1");
  bringUp(link);
  host->linkDidReceiveMessage(link, message("IdleExit"), 0);
  runPendingTasks();
  logs.take();

  host->linkDidCancel(link, {});  // posted by the link before its delegate was cleared
  EXPECT_TRUE(toParent.empty());
  EXPECT_EQ(logs.take(), std::vector<Line>{});
  EXPECT_EQ(connectCalls, 1);
  EXPECT_TRUE(host->idleExited()) << "the idle exit still waits for its wake";
}

// What an outbound filter is given, and what its answer does.
struct OutboundSeen {
  int calls = 0;
  std::shared_ptr<TQHostDeviceLink> link;
  bool answer = true;
};
OutboundSeen gOutboundSeen;

bool recordingOutboundFilter(TQHost&, const std::shared_ptr<TQHostDeviceLink>& link,
                             const std::shared_ptr<TQMessage>&) {
  ++gOutboundSeen.calls;
  gOutboundSeen.link = link;
  return gOutboundSeen.answer;
}

TEST_F(HostTest, OutboundFilterSeesTheCurrentLinkAndMayConsume) {
  makeHost("device-1", std::nullopt);
  TQHostTestPeer::setOutboundFilter(*host, "Hold", &recordingOutboundFilter);
  auto link = std::make_shared<FakeLink>("1");

  gOutboundSeen = {};
  gOutboundSeen.link = link;  // must be overwritten with null
  fromParentOnAnotherThread({message("Hold"), message("Other")});
  runPendingTasks();
  EXPECT_EQ(gOutboundSeen.calls, 1) << "only the name it was set for";
  EXPECT_EQ(gOutboundSeen.link, nullptr);
  EXPECT_EQ(host->messageQueue().size(), 2u) << "answering true lets the message go on";

  bringUp(link);
  link->sent.clear();
  gOutboundSeen = {};
  gOutboundSeen.answer = false;
  fromParentOnAnotherThread({message("Hold"), message("Other")});
  runPendingTasks();
  EXPECT_EQ(gOutboundSeen.calls, 1);
  EXPECT_EQ(gOutboundSeen.link, link);
  EXPECT_EQ(link->sentDescriptions(), std::vector<std::string>{message("Other")->description()});
  gOutboundSeen = {};
}

// The real parent-link library on a thread of the test, as tqh's parent-link
// thread runs it: parent messages reach the queue in order, and the host's
// messages reach the parent.
TEST_F(HostTest, RealParentLinkCarriesBothWays) {
  makeHost("device-1", std::nullopt);
  host->setParentSender(
      [](const TQMessage& m) { return TQProcessLinkSendMessageToParent(m.dictionary()); });
  TQProcessLinkParent parent;
  std::string error;
  ASSERT_TRUE(parent.createPipes(error)) << error;
  host->setReadPipe(parent.readPipe().c_str());
  host->setWritePipe(parent.writePipe().c_str());
  // The callbacks tqh wires (TQHost::connectToProcessLink, which ends the
  // process when the link ends, so it is not called here).
  std::thread child([h = host] {
    TQProcessLinkChildOptions options;
    options.frame = &TQHostProcessLinkFrameCallback;
    options.endOfFrames = &TQHostProcessLinkEndOfFramesCallback;
    options.room = &TQHostProcessLinkRoomCallback;
    options.context = h.get();
    TQProcessLinkRunChildWithOptions(h->readPipe(), h->writePipe(), options);
  });
  ASSERT_TRUE(parent.connect(10000, error)) << error;

  std::vector<std::shared_ptr<TQMessage>> sent;
  for (int i = 0; i < 5; ++i) {
    sent.push_back(message("Record", PlistValue::dictionary({{"Index", PlistValue::integer(i)}})));
    ASSERT_TRUE(parent.send(sent.back()->dictionary(), error)) << error;
  }
  for (int turns = 0; host->messageQueue().size() < sent.size() && turns < 100; ++turns)
    RunLoop::main()->runOnce(0.1);
  ASSERT_EQ(host->messageQueue().size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i)
    EXPECT_EQ(host->messageQueue()[i]->description(), sent[i]->description());

  auto reply = message("Reply", PlistValue::dictionary({{"Ok", PlistValue::boolean(true)}}));
  host->relayMessageToParent(reply);
  Plist received;
  ASSERT_EQ(parent.receive(received, 10000, error), TQProcessLinkParent::Receive::Message);
  EXPECT_TRUE(plistEqual(received, reply->dictionary()));

  parent.closeToChild();
  child.join();  // the child side returns when the parent closes its end
}

// One block from the parent is one task on the main thread; its messages
// reach the link in order, each as the bytes it came in when its
// dictionary would be written again unchanged, else encoded again.
TEST_F(HostTest, AParentBatchIsOneTaskAndItsMessagesKeepTheirOrderAndTheirBytes) {
  makeHost("device-1", std::nullopt);
  auto link = std::make_shared<FakeLink>("1");
  bringUp(link);
  const std::vector<Plist> dictionaries = {
      message("One")->dictionary(),
      PlistValue::dictionary({{"Session", PlistValue::integer(2)},
                              {"Command", PlistValue::string("Two")},
                              {"Extra", PlistValue::string("kept out")}}),
      message("Three", PlistValue::dictionary({{"N", PlistValue::integer(3)}}))->dictionary(),
  };
  batchFromParentOnAnotherThread(dictionaries);
  EXPECT_EQ(RunLoop::main()->pendingCount(), 1u);
  EXPECT_TRUE(link->sent.empty());
  runPendingTasks();
  ASSERT_EQ(link->sent.size(), 3u);
  const bool asTheyCame[] = {true, false, true};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(link->sent[i]->description(), TQMessage(dictionaries[i]).description());
    EXPECT_EQ(static_cast<bool>(link->sent[i]->body()), asTheyCame[i]);
    if (asTheyCame[i]) {
      EXPECT_EQ(*link->sent[i]->data(), *writeBinaryPlist(dictionaries[i]));
    }
  }
  EXPECT_TRUE(parentHolds.empty());

  // A device message read from bytes goes to the parent as those bytes.
  host->linkDidReceiveMessage(link, TQMessage::messageFromData(*writeBinaryPlist(dictionaries[0])),
                              0);
  host->linkDidReceiveMessage(link, message("Made here"), 0);
  EXPECT_EQ(toParentBodies, (std::vector<bool>{true, false}));
}

// Each bound on the parent's side holds the parent link's reading once and
// lets it go once when there is room again, with one line each way.
TEST_F(HostTest, EachBoundOnTheParentsSideHoldsItsReadingUntilThereIsRoom) {
  const Line held{
      4, "Holding back the parent's messages: the host holds as much as it may for the device"};
  const Line letGo{4, "Taking the parent's messages again"};
  const Line queued{3, "Sending message without a link, holding until link is present"};
  const Plist big = PlistValue::dictionary({{"D", PlistValue::data(std::vector<uint8_t>(600, 7))}});

  {
    SCOPED_TRACE("posted to the main thread and not yet handled");
    makeHost("device-1", std::nullopt);
    host->setLimitsForTesting({.inFlight = 2000, .queue = 1u << 20});
    auto link = std::make_shared<FakeLink>("1");
    bringUp(link);
    batchFromParentOnAnotherThread({message("A", big)->dictionary()});
    EXPECT_TRUE(parentHolds.empty()) << "below half the in-flight bound";
    batchFromParentOnAnotherThread({message("B", big)->dictionary()});
    EXPECT_EQ(parentHolds, std::vector<bool>{true}) << "held by the parent-link thread itself";
    EXPECT_TRUE(host->holdsParentReading());
    runPendingTasks();
    EXPECT_EQ(parentHolds, (std::vector<bool>{true, false}));
    EXPECT_EQ(link->sent.size(), 2u);
    EXPECT_EQ(logs.take(), (std::vector<Line>{held, letGo}));
    host.reset();
  }
  {
    SCOPED_TRACE("the link over its send bound");
    parentHolds.clear();
    makeHost("device-1", std::nullopt);
    auto link = std::make_shared<FakeLink>("1");
    bringUp(link);
    link->room = [] { return false; };
    fromParentOnAnotherThread({message("A"), message("B")});
    runPendingTasks();
    EXPECT_EQ(link->sent.size(), 2u) << "nothing is refused at the bound";
    EXPECT_EQ(parentHolds, std::vector<bool>{true});
    link->room = nullptr;
    host->linkHasRoomToSend(link);
    EXPECT_EQ(parentHolds, (std::vector<bool>{true, false}));
    EXPECT_EQ(logs.take(), (std::vector<Line>{held, letGo}));
    host.reset();
  }
  {
    SCOPED_TRACE("the queue at its bound, drained by a new link");
    parentHolds.clear();
    makeHost("device-1", std::nullopt);
    host->setLimitsForTesting({.inFlight = 1u << 20, .queue = 1000});
    fromParentOnAnotherThread({message("A", big), message("B", big), message("C", big)});
    runPendingTasks();
    EXPECT_EQ(host->queuedMessageCount(), 3u) << "a message over the bound is queued all the same";
    EXPECT_EQ(parentHolds, std::vector<bool>{true});
    EXPECT_EQ(logs.take(), (std::vector<Line>{queued, queued, held, queued}));
    auto link = std::make_shared<FakeLink>("1");
    links.push_back(link);
    host->runAndSetupNotifier(false);
    EXPECT_EQ(link->sentDescriptions(),
              (std::vector<std::string>{message("A", big)->description(),
                                        message("B", big)->description(),
                                        message("C", big)->description()}));
    EXPECT_EQ(parentHolds, (std::vector<bool>{true, false}));
    host.reset();
  }
}

// Queued messages that the new link has no room for wait, and go before
// anything newer from the parent once it has room.
TEST_F(HostTest, TheQueueGoesToALinkAsItHasRoomAheadOfNewerMessages) {
  makeHost("device-1", std::nullopt);
  fromParentOnAnotherThread({message("One"), message("Two"), message("Three")});
  runPendingTasks();
  auto link = std::make_shared<FakeLink>("1");
  int sends = 0;
  link->room = [&sends] { return ++sends != 2; };  // no room after the second
  links.push_back(link);
  host->runAndSetupNotifier(false);
  EXPECT_EQ(link->sent.size(), 2u);
  EXPECT_EQ(host->queuedMessageCount(), 1u);
  logs.take();
  fromParentOnAnotherThread({message("Four")});
  runPendingTasks();
  EXPECT_EQ(link->sent.size(), 2u) << "a newer message waits behind the queue";
  EXPECT_EQ(logs.take(), std::vector<Line>{}) << "there is a link: not the line of a missing one";
  host->linkHasRoomToSend(link);
  EXPECT_EQ(
      link->sentDescriptions(),
      (std::vector<std::string>{message("One")->description(), message("Two")->description(),
                                message("Three")->description(), message("Four")->description()}));
  EXPECT_TRUE(host->messageQueue().empty());
}

// A parent link over its bound holds the device link's receiving (also a
// link that comes up meanwhile) until its room callback has come through
// the main thread.
TEST_F(HostTest, AParentOverItsBoundHoldsTheDevicesReceivingUntilItsRoomCallback) {
  makeHost("device-1", std::nullopt);
  auto link = std::make_shared<FakeLink>("1");
  bringUp(link);
  parentAnswer = kTQProcessLinkSentAboveBound;
  host->linkDidReceiveMessage(link, message("A"), 0);
  host->linkDidReceiveMessage(link, message("B"), 0);
  EXPECT_EQ(toParent.size(), 2u) << "nothing is dropped at the bound";
  EXPECT_EQ(link->holds, std::vector<bool>{true});
  EXPECT_TRUE(host->holdsDeviceReceiving());

  auto second = std::make_shared<FakeLink>("2");
  links.push_back(second);
  host->linkDidCancel(link, {});  // a new link comes up while the parent is still full
  runPendingTasks();
  ASSERT_EQ(host->link(), second);
  EXPECT_EQ(second->holds, std::vector<bool>{true});

  parentAnswer = kTQProcessLinkSent;
  std::thread writer([h = host.get()] { TQHostProcessLinkRoomCallback(h); });
  writer.join();
  EXPECT_EQ(second->holds, std::vector<bool>{true}) << "the room is told on the main thread";
  runPendingTasks();
  EXPECT_EQ(second->holds, (std::vector<bool>{true, false}));
  EXPECT_FALSE(host->holdsDeviceReceiving());
  const std::vector<Line> lines = logs.take();
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(),
                 Line{4, "Holding back the device's messages: the parent is not taking them"}),
      1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), Line{4, "Taking the device's messages again"}),
            1);
}

// The host's main-thread operations, called on another thread, each abort
// with one line that names it and both threads.
// The host tells its observer what happened, in order, with its number for
// each message: the parent's message queued and then handed from the queue
// (the link took it, as its count of frames taken says), the device's
// messages with their fates (the size of one that was no message as the
// link gave it), and the link's end with the cause and the numbers of the
// frames it had not written, as its cancel gave them. A message the link
// did not take is told so at once.
TEST_F(HostTest, TheObserverIsToldWhatHappenedInOrder) {
  // A link that counts what it took, unless it is told to take nothing.
  struct CountingLink : FakeLink {
    using FakeLink::FakeLink;
    bool sendMessage(const std::shared_ptr<TQMessage>& m) override {
      if (refuses) return true;
      return FakeLink::sendMessage(m);
    }
    TQHostLinkSendCounts sendCounts() const override {
      return {sent.size(), sent.empty() ? 0 : sent.size() - 1};
    }
    bool refuses = false;
  };
  makeHost("device-1", std::nullopt);
  RecordingObserver observer;
  host->setObserver(&observer);
  fromParentOnAnotherThread({message("Early")});
  runPendingTasks();
  EXPECT_EQ(observer.take(), (std::vector<std::string>{"parent p1 Early", "queued p1 1"}));

  auto link = std::make_shared<CountingLink>("1");
  links.push_back(link);
  host->runAndSetupNotifier(false);
  EXPECT_EQ(observer.take(), (std::vector<std::string>{"search", "attempt 1", "link-up 1 0",
                                                       "handed-from-queue p1"}));
  ASSERT_EQ(link->sent.size(), 1u);
  EXPECT_EQ(link->sent[0]->hostId(), 1u) << "the queued message keeps its number";
  fromParentOnAnotherThread({message("Late")});
  runPendingTasks();
  EXPECT_EQ(observer.take(), (std::vector<std::string>{"parent p2 Late", "handed p2"}));
  link->refuses = true;
  fromParentOnAnotherThread({message("Dropped")});
  runPendingTasks();
  EXPECT_EQ(observer.take(),
            (std::vector<std::string>{"parent p3 Dropped", "handed p3 not taken"}));
  link->refuses = false;

  host->linkDidReceiveMessage(link, message("Pong"), 0);
  host->linkDidReceiveMessage(link, nullptr, 17);
  host->linkDidReceiveMessage(link, message("News"), 0);
  host->linkDidRefuseMessage(link, 99);
  EXPECT_EQ(observer.take(),
            (std::vector<std::string>{"device d1 Pong", "consumed-device d1 Pong",
                                      "device d2 (undecodable 17)", "device d3 News", "relayed d3",
                                      "refused device 99"}));

  links.push_back(std::make_shared<FakeLink>("2"));
  // The lost frames are the cancel's, not the link's counts as they stand.
  host->linkDidCancel(link, TQHostLinkEnding{{TQHostLinkEnd::WriteFailed, EPIPE}, {5, 3}, {1, 2}});
  const std::vector<std::string> expected = {
      "link-down write failed " + std::to_string(EPIPE) + " lost p1 p2", "search", "attempt 2",
      "link-up 2 0"};
  EXPECT_EQ(observer.take(), expected);
  EXPECT_EQ(toParent.size(), 2u) << "News, then ConnectionInvalid";

  // An idle exit: the link's hand-back is told (a double hands back nothing
  // settled, so nothing it names is lost).
  host->linkDidReceiveMessage(host->link(), message("IdleExit"), 0);
  runPendingTasks();
  EXPECT_EQ(observer.take(), (std::vector<std::string>{"device d4 IdleExit", "idle-exit",
                                                       "consumed-device d4 IdleExit",
                                                       "link-down idle exit 0 lost"}));
}

// What SIGUSR1 prints is the host's own account, kept with no observer at
// all: the counts, the queue, the link and its end, the idle exit.
TEST_F(HostTest, TheLiveStateIsKeptWithoutAnObserver) {
  makeHost("device-1", std::nullopt);
  ASSERT_EQ(host->observer(), nullptr);
  const auto has = [&](const std::string& part) {
    return (host->liveState().line() + " ").find(" " + part + " ") != std::string::npos;
  };
  fromParentOnAnotherThread({message("Early"), message("Second")});
  runPendingTasks();
  EXPECT_TRUE(has("link=down")) << host->liveState().line();
  EXPECT_TRUE(has("queued=2")) << host->liveState().line();
  EXPECT_TRUE(has("from-parent=2")) << host->liveState().line();
  EXPECT_TRUE(has("to-device=0")) << host->liveState().line();

  auto link = std::make_shared<FakeLink>("1");
  links.push_back(link);
  host->runAndSetupNotifier(false);
  host->linkDidReceiveMessage(link, message("News"), 0);
  host->linkDidRefuseMessage(link, 10);
  EXPECT_TRUE(has("link=up")) << host->liveState().line();
  EXPECT_TRUE(has("number=1")) << host->liveState().line();
  EXPECT_TRUE(has("queued=0")) << host->liveState().line();
  EXPECT_TRUE(has("to-device=2")) << host->liveState().line();
  EXPECT_TRUE(has("from-device=1")) << host->liveState().line();
  EXPECT_TRUE(has("to-parent=1")) << host->liveState().line();
  EXPECT_TRUE(has("links=1")) << host->liveState().line();
  EXPECT_TRUE(has("refused=1")) << host->liveState().line();

  links.push_back(std::make_shared<FakeLink>("2"));
  host->linkDidCancel(link, TQHostLinkEnding{{TQHostLinkEnd::ReadFailed, ECONNRESET}, {}, {}});
  EXPECT_TRUE(has("breaks=1")) << host->liveState().line();
  EXPECT_TRUE(has("last-end=\"read failed\"")) << host->liveState().line();
  EXPECT_TRUE(has("last-end-link=1")) << host->liveState().line();
  EXPECT_TRUE(has("last-errno=" + std::to_string(ECONNRESET))) << host->liveState().line();
  EXPECT_TRUE(has("number=2")) << host->liveState().line();

  host->linkDidReceiveMessage(host->link(), message("IdleExit"), 0);
  runPendingTasks();
  EXPECT_TRUE(has("idle-exited=yes")) << host->liveState().line();
  EXPECT_TRUE(has("link=down")) << host->liveState().line();
  EXPECT_TRUE(has("breaks=1")) << host->liveState().line() << ": an idle exit is no break";
}

TEST_F(HostTest, OperationOffTheMainThreadAbortsWithOneLine) {
  makeHost("dev-1", std::nullopt);
  const auto link = std::make_shared<FakeLink>("a");
  bringUp(link);
  const std::vector<testsupport::LoopThreadCase> cases = {
      {"relayMessageToDevice", [&] { host->relayMessageToDevice(message("Ping")); }},
      {"relayMessageToParent", [&] { host->relayMessageToParent(message("Pong")); }},
      {"linkDidReceiveMessage", [&] { host->linkDidReceiveMessage(link, message("Pong"), 0); }},
      {"linkDidCancel", [&] { host->linkDidCancel(link, {}); }},
      {"linkHasRoomToSend", [&] { host->linkHasRoomToSend(link); }},
      {"runAndSetupNotifier", [&] { host->runAndSetupNotifier(false); }},
      {"setupNotifier", [&] { host->setupNotifier(); }},
      {"connectToDevice", [&] { host->connectToDevice(); }},
      {"disconnect", [&] { host->disconnect(); }},
      {"reconnect", [&] { host->reconnect(); }},
  };
  testsupport::expectEachAbortsOffTheLoopThread("TQHost", cases);
  // On the main thread the same calls go through.
  host->relayMessageToDevice(message("Ping"));
  ASSERT_EQ(link->sent.size(), 1u);
  EXPECT_EQ(*link->sent[0]->nameString(), "Ping");
}

}  // namespace
