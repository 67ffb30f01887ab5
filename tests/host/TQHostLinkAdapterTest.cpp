// The adapter between the host and the system's device link: the link's
// delegate calls reach the host's delegate with the adapter as their link,
// only those the delegate implements, and none once it is cleared; the
// host's operations reach the link.
#include "host/TQHostLinkAdapter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "link/LinkTestSupport.h"
#include "message/TQMessage.h"

namespace {

using linktest::Bytes;
using linktest::frameOf;
using linktest::runMainUntil;
using linktest::ScriptedConnection;

// What reaches the host's side, in order: "receive <name>", "cancel",
// "room", each with the link it named.
class RecordingHostDelegate : public TQHostDeviceLinkDelegate {
 public:
  explicit RecordingHostDelegate(TQHostLinkDelegateFlags flags) : _flags(flags) {}
  TQHostLinkDelegateFlags respondsTo() const override { return _flags; }
  void linkDidReceiveMessage(const std::shared_ptr<TQHostDeviceLink>& link,
                             const std::shared_ptr<TQMessage>& message) override {
    record(link, "receive " + std::string(message && message->nameString() ? *message->nameString() : "(null)"));
  }
  void linkDidCancel(const std::shared_ptr<TQHostDeviceLink>& link) override { record(link, "cancel"); }
  void linkHasRoomToSend(const std::shared_ptr<TQHostDeviceLink>& link) override { record(link, "room"); }

  std::vector<std::string> calls;
  std::vector<const TQHostDeviceLink*> links;

 private:
  void record(const std::shared_ptr<TQHostDeviceLink>& link, std::string call) {
    EXPECT_TRUE(RunLoop::isMainThread());
    links.push_back(link.get());
    calls.push_back(std::move(call));
  }
  TQHostLinkDelegateFlags _flags;
};

std::shared_ptr<TQMessage> message(const char* name) {
  return TQMessage::messageWithName(PlistValue::string(name), nullptr, 3);
}

const char* const kClosing = "Received data: 0 bytes read, closing";

std::string receivedLine(const Bytes& frame) { return "Received data: " + std::to_string(frame.size()) + " bytes read"; }

class LinkAdapterTest : public ::testing::Test {
 protected:
  struct Scripted {
    std::shared_ptr<ScriptedConnection> connection;
    std::shared_ptr<TQHostLinkAdapter> adapter;
  };
  // A link on a scripted connection, in an adapter; destroyed by the end.
  Scripted scripted() {
    Scripted s{std::make_shared<ScriptedConnection>(), nullptr};
    auto link = TQHostLink::init();
    link->setConnectionIOForTesting(s.connection->io());
    _links.push_back(link);
    _connections.push_back(s.connection);
    s.adapter = TQHostLinkAdapter::adapting(std::move(link));
    return s;
  }
  void TearDown() override {
    for (const auto& c : _connections) c->end(0);
    EXPECT_TRUE(runMainUntil([&] {
      for (const auto& weak : _links)
        if (!weak.expired()) return false;
      return true;
    })) << "a link was never destroyed";
    linktest::drainMain();
  }

  // Sends one message over a send bound of one byte, so that it answers
  // false, and lets the write go: the link then tells its room.
  static void sendOverTheBound(const Scripted& s) {
    s.adapter->setSendBound(1);
    s.connection->holdWrites();
    EXPECT_FALSE(s.adapter->sendMessage(message("Out")));
    ASSERT_TRUE(s.connection->waitForHeldWrite());
    s.connection->release();
  }

  linktest::LogCapture logs;

 private:
  std::vector<std::weak_ptr<TQHostLink>> _links;
  std::vector<std::shared_ptr<ScriptedConnection>> _connections;
};

TEST_F(LinkAdapterTest, TheLinksCallsReachTheDelegateWithTheAdapterAsTheirLink) {
  const Scripted s = scripted();
  auto delegate = std::make_shared<RecordingHostDelegate>(TQHostLinkDelegateFlags{true, false, true, true});
  s.adapter->setDelegate(delegate);
  EXPECT_EQ(s.adapter->link()->delegateAndFlags().first, s.adapter) << "the adapter is the link's delegate";
  EXPECT_EQ(s.adapter->link()->delegateAndFlags().second, delegate->respondsTo());

  sendOverTheBound(s);
  ASSERT_TRUE(runMainUntil([&] { return delegate->calls.size() == 1; }));
  s.adapter->startReceiving();
  s.connection->push(frameOf(*message("In")->data()));
  ASSERT_TRUE(runMainUntil([&] { return delegate->calls.size() == 2; }));
  s.connection->end(0);
  ASSERT_TRUE(runMainUntil([&] { return delegate->calls.size() == 3; }));

  EXPECT_EQ(delegate->calls, (std::vector<std::string>{"room", "receive In", "cancel"}));
  EXPECT_EQ(delegate->links, (std::vector<const TQHostDeviceLink*>(3, s.adapter.get())));
}

// The link calls only what the delegate implements: the flags reach it
// through the adapter.
TEST_F(LinkAdapterTest, OnlyTheCallsTheDelegateImplementsReachIt) {
  const Scripted s = scripted();
  auto delegate = std::make_shared<RecordingHostDelegate>(TQHostLinkDelegateFlags{false, false, true, false});
  s.adapter->setDelegate(delegate);
  EXPECT_EQ(s.adapter->link()->delegateAndFlags().second, delegate->respondsTo());

  sendOverTheBound(s);
  s.adapter->startReceiving();
  const Bytes frame = frameOf(*message("In")->data());
  s.connection->push(frame);
  ASSERT_TRUE(logs.waitFor(receivedLine(frame)));
  s.connection->end(0);
  ASSERT_TRUE(runMainUntil([&] { return !delegate->calls.empty(); }));
  linktest::drainMain();
  EXPECT_EQ(delegate->calls, std::vector<std::string>{"cancel"});
}

// A cleared delegate, and a dropped adapter, hear nothing more; the link
// never keeps its adapter alive.
TEST_F(LinkAdapterTest, AClearedDelegateOrADroppedAdapterHearsNothing) {
  for (const bool dropTheAdapter : {false, true}) {
    SCOPED_TRACE(dropTheAdapter ? "adapter dropped" : "delegate cleared");
    Scripted s = scripted();
    auto delegate = std::make_shared<RecordingHostDelegate>(TQHostLinkDelegateFlags{true, false, true, true});
    s.adapter->setDelegate(delegate);
    const std::shared_ptr<TQHostLink> link = s.adapter->link();
    if (dropTheAdapter) {
      const std::weak_ptr<TQHostLinkAdapter> weak = s.adapter;
      s.adapter.reset();
      EXPECT_TRUE(weak.expired()) << "the link holds its adapter only weakly";
    } else {
      s.adapter->setDelegate({});
    }
    EXPECT_EQ(link->delegateAndFlags().first, nullptr);

    const size_t closings = logs.count(kClosing);
    link->startReceiving();
    s.connection->push(frameOf(*message("In")->data()));
    s.connection->end(0);
    ASSERT_TRUE(logs.waitFor(kClosing, closings + 1));
    linktest::drainMain();
    EXPECT_TRUE(delegate->calls.empty());
  }
}

// The host's operations reach the link, each to its own.
TEST_F(LinkAdapterTest, TheHostsOperationsReachTheLink) {
  const Scripted s = scripted();
  s.adapter->setSendBound(1234);
  s.adapter->setReceiveBound(5678);
  EXPECT_EQ(s.adapter->link()->sendBound(), 1234u);
  EXPECT_EQ(s.adapter->link()->receiveBound(), 5678u);
  EXPECT_EQ(s.adapter->description(), s.adapter->link()->description());
  for (const bool hold : {true, false}) {
    s.adapter->holdReceiving(hold);
    EXPECT_EQ(s.adapter->link()->receivingHeld(), hold);
    EXPECT_EQ(s.adapter->receivingHeld(), hold);
  }
  // shutdown needs a service connection, which a scripted link has not:
  // the lifecycle tests see it end the device's side of a real one.
}

}  // namespace
