// The system's link as its owner holds it, through the one device-link
// interface: its delegate calls reach the owner's delegate with the link
// as their link, only those the delegate implements, and none once it is
// cleared or gone; the owner's operations reach the link.
#include "link/TQHostDeviceLink.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "link/LinkTestSupport.h"
#include "link/TQHostLink.h"
#include "message/TQMessage.h"

namespace {

using linktest::Bytes;
using linktest::frameOf;
using linktest::runMainUntil;
using linktest::ScriptedConnection;

// What reaches the owner's side, in order: "receive <name>", "cancel",
// "room", each with the link it named.
class RecordingHostDelegate : public TQHostDeviceLinkDelegate {
 public:
  explicit RecordingHostDelegate(TQHostLinkDelegateFlags flags) : _flags(flags) {}
  TQHostLinkDelegateFlags respondsTo() const override { return _flags; }
  void linkDidReceiveMessage(const std::shared_ptr<TQHostDeviceLink>& link,
                             const std::shared_ptr<TQMessage>& message,
                             size_t /*undecodableSize*/) override {
    record(link, "receive " + std::string(message && message->nameString() ? *message->nameString()
                                                                           : "(null)"));
  }
  void linkDidCancel(const std::shared_ptr<TQHostDeviceLink>& link,
                     const TQHostLinkEnding& /*ending*/) override {
    record(link, "cancel");
  }
  void linkHasRoomToSend(const std::shared_ptr<TQHostDeviceLink>& link) override {
    record(link, "room");
  }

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

std::string receivedLine(const Bytes& frame) {
  return "Received data: " + std::to_string(frame.size()) + " bytes read";
}

class LinkAsDeviceLinkTest : public ::testing::Test {
 protected:
  struct Scripted {
    std::shared_ptr<ScriptedConnection> connection;
    std::shared_ptr<TQHostLink> link;        // the link itself, for what only it shows
    std::shared_ptr<TQHostDeviceLink> held;  // the same link, as its owner holds it
  };
  // A link on a scripted connection; destroyed by the end.
  Scripted scripted() {
    Scripted s{std::make_shared<ScriptedConnection>(), TQHostLink::init(), nullptr};
    s.link->setConnectionIOForTesting(s.connection->io());
    s.held = s.link;
    _links.push_back(s.link);
    _connections.push_back(s.connection);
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
    s.held->setSendBound(1);
    s.connection->holdWrites();
    EXPECT_FALSE(s.held->sendMessage(message("Out")));
    ASSERT_TRUE(s.connection->waitForHeldWrite());
    s.connection->release();
  }

  linktest::LogCapture logs;

 private:
  std::vector<std::weak_ptr<TQHostLink>> _links;
  std::vector<std::shared_ptr<ScriptedConnection>> _connections;
};

TEST_F(LinkAsDeviceLinkTest, TheLinksCallsReachTheDelegateWithTheLinkAsTheirLink) {
  const Scripted s = scripted();
  auto delegate =
      std::make_shared<RecordingHostDelegate>(TQHostLinkDelegateFlags{true, false, true, true});
  s.held->setDelegate(delegate);
  EXPECT_EQ(s.link->delegateAndFlags().first, delegate)
      << "the owner's delegate is the link's delegate";
  EXPECT_EQ(s.link->delegateAndFlags().second, delegate->respondsTo());

  sendOverTheBound(s);
  ASSERT_TRUE(runMainUntil([&] { return delegate->calls.size() == 1; }));
  s.held->startReceiving();
  s.connection->push(frameOf(*message("In")->data()));
  ASSERT_TRUE(runMainUntil([&] { return delegate->calls.size() == 2; }));
  s.connection->end(0);
  ASSERT_TRUE(runMainUntil([&] { return delegate->calls.size() == 3; }));

  EXPECT_EQ(delegate->calls, (std::vector<std::string>{"room", "receive In", "cancel"}));
  EXPECT_EQ(delegate->links, (std::vector<const TQHostDeviceLink*>(3, s.held.get())));
}

// The link calls only what the delegate implements: the flags are read
// when the owner sets the delegate.
TEST_F(LinkAsDeviceLinkTest, OnlyTheCallsTheDelegateImplementsReachIt) {
  const Scripted s = scripted();
  auto delegate =
      std::make_shared<RecordingHostDelegate>(TQHostLinkDelegateFlags{false, false, true, false});
  s.held->setDelegate(delegate);
  EXPECT_EQ(s.link->delegateAndFlags().second, delegate->respondsTo());

  sendOverTheBound(s);
  s.held->startReceiving();
  const Bytes frame = frameOf(*message("In")->data());
  s.connection->push(frame);
  ASSERT_TRUE(logs.waitFor(receivedLine(frame)));
  s.connection->end(0);
  ASSERT_TRUE(runMainUntil([&] { return !delegate->calls.empty(); }));
  linktest::drainMain();
  EXPECT_EQ(delegate->calls, std::vector<std::string>{"cancel"});
}

// A cleared delegate hears nothing more, and a dropped one is not kept
// alive by the link: its calls find no delegate and go nowhere.
TEST_F(LinkAsDeviceLinkTest, AClearedDelegateOrADroppedOneHearsNothing) {
  for (const bool dropTheDelegate : {false, true}) {
    SCOPED_TRACE(dropTheDelegate ? "delegate dropped" : "delegate cleared");
    Scripted s = scripted();
    auto delegate =
        std::make_shared<RecordingHostDelegate>(TQHostLinkDelegateFlags{true, false, true, true});
    s.held->setDelegate(delegate);
    const std::weak_ptr<RecordingHostDelegate> weak = delegate;
    if (dropTheDelegate) {
      delegate.reset();
      EXPECT_TRUE(weak.expired()) << "the link holds its delegate only weakly";
    } else {
      s.held->setDelegate({});
    }
    EXPECT_EQ(s.link->delegateAndFlags().first, nullptr);

    const size_t closings = logs.count(kClosing);
    s.held->startReceiving();
    s.connection->push(frameOf(*message("In")->data()));
    s.connection->end(0);
    ASSERT_TRUE(logs.waitFor(kClosing, closings + 1));
    linktest::drainMain();
    if (delegate) {
      EXPECT_TRUE(delegate->calls.empty());
    } else {
      EXPECT_TRUE(weak.expired()) << "nothing the link posted revived the delegate";
    }
  }
}

// The owner's operations reach the link, each to its own.
TEST_F(LinkAsDeviceLinkTest, TheOwnersOperationsReachTheLink) {
  const Scripted s = scripted();
  s.held->setSendBound(1234);
  s.held->setReceiveBound(5678);
  EXPECT_EQ(s.link->sendBound(), 1234u);
  EXPECT_EQ(s.link->receiveBound(), 5678u);
  EXPECT_EQ(s.held->description(), s.link->description());
  for (const bool hold : {true, false}) {
    s.held->holdReceiving(hold);
    EXPECT_EQ(s.link->receivingHeld(), hold);
    EXPECT_EQ(s.held->receivingHeld(), hold);
  }
  // shutdown needs a service connection, which a scripted link has not:
  // the lifecycle tests see it end the device's side of a real one.
}

}  // namespace
