// tqh end to end: three real processes (this test as the parent, tqh, and
// tqh-devsim as broker and device). Start with the device and before it,
// the queue behind "Capabilities", replies and the consumed "Pong", a broken
// sync connection, idle exit with its two ways back, a device that detaches
// and returns, Wi-Fi and cable, failed attempts retried, and the parent
// ending the link while tqh waits.
#include "e2e/E2eSupport.h"

namespace {

using namespace e2e;

const char* const kIdleWake = "org.tenquil.tqc.idlewake";

// The device is there from the start: "Capabilities" with the library
// identifier comes first; the parent's messages reach the device, the
// device's reply reaches the parent, and a "Ping" is answered with a "Pong"
// that tqh consumes.
TEST_F(EndToEndTest, StartWithTheDeviceAttachedRelaysBothWays) {
  ASSERT_NO_FATAL_FAILURE(startDevsim({"dev-1"}));
  ASSERT_NO_FATAL_FAILURE(startTqh("library-7"));
  waitForService();
  ASSERT_TRUE(waitForTqh("Receiving...")) << tqhOutput();
  EXPECT_EQ(tqhLinesStarting("Link to device established <TQHostLink: "), 1u);

  toTqh(message("Hello", 1, PlistValue::dictionary({{"Records", PlistValue::integer(3)}})));
  toTqh(message("Ping", 2));
  toTqh(message("Bye", 3));
  const std::vector<Plist> got = [&] {
    waitForReceived(3);
    return received();
  }();
  ASSERT_EQ(got.size(), 3u) << "the Ping is answered, not recorded";
  EXPECT_EQ(commandOf(got[0]), "Capabilities");
  EXPECT_TRUE(plistEqual(got[0]->get("Params"),
                         PlistValue::dictionary({{"LibraryID", PlistValue::string("library-7")}})));
  EXPECT_TRUE(plistEqual(
      got[1], message("Hello", 1, PlistValue::dictionary({{"Records", PlistValue::integer(3)}}))));
  EXPECT_EQ(commandOf(got[2]), "Bye");
  ASSERT_TRUE(waitForTqh("PONG")) << tqhOutput();

  ctl(R"(send dev-1 {"Session": 4, "Command": "Reply", "Params": {"Ok": true}})");
  const Plist reply = fromTqh();
  EXPECT_TRUE(plistEqual(
      reply, message("Reply", 4, PlistValue::dictionary({{"Ok", PlistValue::boolean(true)}}))));
  EXPECT_EQ(fromTqh(0.3), nullptr) << "the Pong went nowhere";
}

// The device attaches only after tqh started: the parent's messages wait in
// tqh's queue, and then follow "Capabilities" on the new link in their order.
TEST_F(EndToEndTest, MessagesQueuedBeforeTheDeviceAttachesFollowCapabilitiesInOrder) {
  ASSERT_NO_FATAL_FAILURE(startDevsim({}));
  ASSERT_NO_FATAL_FAILURE(startTqh("library-7"));
  for (int i = 1; i <= 5; ++i)
    toTqh(message("Queued", i, PlistValue::dictionary({{"N", PlistValue::integer(i)}})));
  ASSERT_TRUE(waitForTqh("Sending message without a link, holding until link is present", 5))
      << tqhOutput();

  ctl("attach dev-1");
  const std::vector<std::string> names = waitForReceived(6);
  EXPECT_EQ(names, (std::vector<std::string>{"Capabilities", "Queued", "Queued", "Queued", "Queued",
                                             "Queued"}));
  const std::vector<Plist> got = received();
  for (int i = 1; i <= 5 && static_cast<size_t>(i) < got.size(); ++i)
    EXPECT_TRUE(
        plistEqual(got[static_cast<size_t>(i)],
                   message("Queued", i, PlistValue::dictionary({{"N", PlistValue::integer(i)}}))));
  EXPECT_EQ(tqhLinesStarting("Dequeuing queued message "), 5u);
}

// The device closes the sync connection: the parent hears
// "ConnectionInvalid", and the link comes back with "Capabilities" again.
TEST_F(EndToEndTest, ClosedSyncConnectionIsReportedAndTheLinkComesBack) {
  ASSERT_NO_FATAL_FAILURE(startDevsim({"dev-1"}));
  ASSERT_NO_FATAL_FAILURE(startTqh("library-7"));
  waitForService();
  ASSERT_EQ(waitForReceived(1), std::vector<std::string>{"Capabilities"});

  ctl("close dev-1");
  const Plist invalid = fromTqh();
  EXPECT_EQ(commandOf(invalid), "ConnectionInvalid");
  EXPECT_EQ(invalid ? invalid->get("Params") : nullptr, nullptr);
  ASSERT_TRUE(waitForTqh("Connection to tqc closed, attempting to reconnect...")) << tqhOutput();

  EXPECT_EQ(waitForReceived(2), (std::vector<std::string>{"Capabilities", "Capabilities"}));
  toTqh(message("After", 5));
  EXPECT_EQ(waitForReceived(3).back(), "After");
  EXPECT_EQ(tqhLinesStarting("Link to device established "), 2u);
  EXPECT_EQ(fromTqh(0.3), nullptr) << "one ConnectionInvalid, nothing else";
}

// "IdleExit": tqh drops the link without a word to the parent; the
// idle-wake notification, or the parent's next message, brings it back.
TEST_F(EndToEndTest, IdleExitEndsWithTheWakeOrAParentMessage) {
  for (const bool byWake : {true, false}) {
    SCOPED_TRACE(byWake ? "idle-wake notification" : "message from the parent");
    ASSERT_NO_FATAL_FAILURE(startDevsim({"dev-1"}));
    ASSERT_NO_FATAL_FAILURE(startTqh("library-7"));
    const std::string id = waitForService();
    ctl(std::string("wait-observed dev-1 ") + kIdleWake);
    ASSERT_EQ(waitForReceived(1), std::vector<std::string>{"Capabilities"});

    ctl("idle-exit dev-1");
    ASSERT_TRUE(waitForTqh("Device is idle-exiting")) << tqhOutput();
    ASSERT_TRUE(eventually([&] { return !syncUp(id); })) << "tqh did not close the sync connection";

    std::vector<std::string> expected = {"Capabilities", "Capabilities"};
    if (byWake) {
      EXPECT_EQ(ctl(std::string("notify dev-1 ") + kIdleWake), "1");
      ASSERT_TRUE(waitForTqh("Reconnecting...")) << tqhOutput();
    } else {
      toTqh(message("Later", 8));
      ASSERT_TRUE(waitForTqh("Reconnecting from idle-exit")) << tqhOutput();
      expected.push_back("Later");
    }
    EXPECT_EQ(waitForReceived(expected.size()), expected);
    EXPECT_TRUE(syncUp(id));
    EXPECT_EQ(fromTqh(0.3), nullptr) << "an idle exit is no broken link for the parent";

    TearDown();
    SetUp();
  }
}

// The device detaches: its sync connection ends (the parent hears
// "ConnectionInvalid") and tqh waits for it; it comes back as a new
// attachment, the link returns, and the notifier followed it, so the idle
// wake works on the new attachment.
TEST_F(EndToEndTest, DeviceThatDetachesAndComesBackIsFollowed) {
  ASSERT_NO_FATAL_FAILURE(startDevsim({"dev-1"}));
  ASSERT_NO_FATAL_FAILURE(startTqh("library-7"));
  EXPECT_EQ(waitForService(), "1");
  ctl(std::string("wait-observed dev-1 ") + kIdleWake);

  ctl("detach dev-1");
  EXPECT_EQ(commandOf(fromTqh()), "ConnectionInvalid");
  toTqh(message("WhileAway", 3));
  ASSERT_TRUE(waitForTqh("Sending message without a link, holding until link is present"))
      << tqhOutput();

  EXPECT_EQ(ctl("attach dev-1"), "2");
  EXPECT_EQ(waitForService(), "2");
  EXPECT_EQ(waitForReceived(2), (std::vector<std::string>{"Capabilities", "WhileAway"}));
  ctl(std::string("wait-observed dev-1 ") + kIdleWake);

  ctl("idle-exit dev-1");
  ASSERT_TRUE(eventually([&] { return !syncUp("2"); }));
  EXPECT_EQ(ctl(std::string("notify dev-1 ") + kIdleWake), "1");
  EXPECT_EQ(waitForReceived(3).back(), "Capabilities");
}

// The broker restarts under a linked tqh: the link breaks (the parent hears
// "ConnectionInvalid") and comes back, and the notifier subscribes again by
// itself, so an idle exit afterwards is ended by the idle-wake
// notification: the wake is heard.
TEST_F(EndToEndTest, AfterABrokerRestartTheIdleWakeIsHeardAgain) {
  for (const char* down : {"0", "300"}) {
    SCOPED_TRACE(std::string("broker down for ") + down + " ms");
    ASSERT_NO_FATAL_FAILURE(startDevsim({"dev-1"}));
    ASSERT_NO_FATAL_FAILURE(startTqh("library-7"));
    EXPECT_EQ(waitForService(), "1");
    ctl(std::string("wait-observed dev-1 ") + kIdleWake);
    ASSERT_EQ(waitForReceived(1), std::vector<std::string>{"Capabilities"});

    EXPECT_EQ(ctl(std::string("restart-broker ") + down), "1");
    EXPECT_EQ(commandOf(fromTqh()), "ConnectionInvalid");
    ASSERT_EQ(waitForReceived(2), (std::vector<std::string>{"Capabilities", "Capabilities"}))
        << tqhOutput();
    EXPECT_EQ(ctl(std::string("wait-observed dev-1 ") + kIdleWake + " 10"), "") << tqhOutput();

    ASSERT_NO_FATAL_FAILURE(idleExitEndedByTheWake(3));
    EXPECT_TRUE(syncUp("1")) << tqhOutput() << devsim->errors();
    // One notification service at start, one after the restart.
    EXPECT_EQ(tqhLines("Receiving notifications..."), 2u) << tqhOutput();

    TearDown();
    SetUp();
  }
}

// The device's notification service ends while the device stays attached:
// the notification connection closes without a detachment. tqh's notifier
// starts the service again by itself, so an idle exit afterwards is ended by
// the idle-wake notification: the wake is heard.
TEST_F(EndToEndTest, AfterTheDeviceClosesTheNotificationConnectionTheIdleWakeIsHeardAgain) {
  ASSERT_NO_FATAL_FAILURE(startDevsim({"dev-1"}));
  ASSERT_NO_FATAL_FAILURE(startTqh("library-7"));
  EXPECT_EQ(waitForService(), "1");
  EXPECT_EQ(ctl(std::string("wait-observed dev-1 ") + kIdleWake + " 10"), "") << tqhOutput();
  ASSERT_EQ(waitForReceived(1), std::vector<std::string>{"Capabilities"});

  EXPECT_EQ(ctl("close-notifications dev-1"), "1");
  EXPECT_EQ(ctl(std::string("wait-observed dev-1 ") + kIdleWake + " 10"), "") << tqhOutput();
  EXPECT_TRUE(syncUp("1")) << "the sync link is not touched";

  ASSERT_NO_FATAL_FAILURE(idleExitEndedByTheWake(2));
  // One notification service at start, one after the device closed it.
  EXPECT_EQ(tqhLines("Receiving notifications..."), 2u) << tqhOutput();
}

// No broker answers when tqh starts: neither the notifier nor the link can
// subscribe. Once the broker is up, the link comes, and so does the
// notifier on its own retry: an idle exit afterwards is ended by the wake.
TEST_F(EndToEndTest, ABrokerThatComesUpAfterTqhStartedHearsTheIdleWake) {
  ASSERT_NO_FATAL_FAILURE(startTqh("library-7"));
  ASSERT_TRUE(waitForTqh(
      "Can't listen for mobile devices, error 7: broker unreachable: No such file or directory"))
      << tqhOutput();
  ASSERT_NO_FATAL_FAILURE(startDevsim({"dev-1"}));
  EXPECT_EQ(waitForService(), "1");
  ASSERT_EQ(waitForReceived(1), std::vector<std::string>{"Capabilities"});
  EXPECT_EQ(ctl(std::string("wait-observed dev-1 ") + kIdleWake + " 10"), "") << tqhOutput();

  ASSERT_NO_FATAL_FAILURE(idleExitEndedByTheWake(2));
  EXPECT_EQ(tqhLines("Receiving notifications..."), 1u) << tqhOutput();
}

// Cable is preferred when both are there as the link looks; a link made
// over Wi-Fi stays there until Wi-Fi goes, and then comes back by cable.
TEST_F(EndToEndTest, WiFiThenCable) {
  {
    SCOPED_TRACE("both attached at start, Wi-Fi first");
    ASSERT_NO_FATAL_FAILURE(startDevsim({"dev-1,wifi", "dev-1"}));
    ASSERT_NO_FATAL_FAILURE(startTqh("library-7"));
    EXPECT_EQ(waitForService("dev-1@cable"), "2");
    EXPECT_EQ(waitForReceived(1, "#2"), std::vector<std::string>{"Capabilities"});
    EXPECT_TRUE(receivedCommands("#1").empty());
    TearDown();
    SetUp();
  }
  SCOPED_TRACE("Wi-Fi first, then cable, then Wi-Fi leaves");
  ASSERT_NO_FATAL_FAILURE(startDevsim({"dev-1,wifi"}));
  ASSERT_NO_FATAL_FAILURE(startTqh("library-7"));
  EXPECT_EQ(waitForService(), "1");
  EXPECT_EQ(ctl("attach dev-1 cable"), "2");
  toTqh(message("OverWifi", 1));
  EXPECT_EQ(waitForReceived(2, "#1"), (std::vector<std::string>{"Capabilities", "OverWifi"}));

  ctl("detach dev-1@wifi");
  EXPECT_EQ(commandOf(fromTqh()), "ConnectionInvalid");
  EXPECT_EQ(waitForService("dev-1@cable"), "2");
  toTqh(message("OverCable", 2));
  EXPECT_EQ(waitForReceived(2, "#2"), (std::vector<std::string>{"Capabilities", "OverCable"}));
  EXPECT_TRUE(receivedCommands("#1") == (std::vector<std::string>{"Capabilities", "OverWifi"}));
}

// Attempts that fail after the device was found are logged and tried again
// after the pause until one succeeds.
TEST_F(EndToEndTest, PairingFailureAndFailingServiceStartAreRetried) {
  for (const bool pairing : {true, false}) {
    SCOPED_TRACE(pairing ? "not paired" : "service start fails");
    ASSERT_NO_FATAL_FAILURE(startDevsim({pairing ? "dev-1,unpaired" : "dev-1"}));
    // The notifier's start comes first and fails too; then the link's and
    // the notifier's own later attempts share the failures that are left.
    if (!pairing) ctl("fail StartService 3 6");
    ASSERT_NO_FATAL_FAILURE(startTqh("library-7"));
    ASSERT_TRUE(waitForTqh("Could not connect to TQC through sentinex", pairing ? 2 : 1))
        << tqhOutput();
    if (pairing) {
      EXPECT_GE(tqhLines("Attempt to connect to a unpaired device. Cowardly refusing to do so."),
                3u);
      ctl("pair dev-1");
    }
    waitForService();
    EXPECT_EQ(waitForReceived(1), std::vector<std::string>{"Capabilities"});
    EXPECT_EQ(tqhLinesStarting("Link to device established "), 1u);
    // The notifier was kept and tried again by itself until it listened.
    EXPECT_EQ(ctl(std::string("wait-observed dev-1 ") + kIdleWake + " 10"), "") << tqhOutput();
    if (!pairing) {
      EXPECT_EQ(tqhLines("Could not start service on device: service not found"), 3u);
    }
    TearDown();
    SetUp();
  }
}

// The parent ends the link while tqh still waits for its device: tqh ends
// at once with status 0.
TEST_F(EndToEndTest, ParentEndingTheLinkWhileTqhWaitsEndsItWithStatusZero) {
  ASSERT_NO_FATAL_FAILURE(startDevsim({"other-device"}));
  ASSERT_NO_FATAL_FAILURE(startTqh("library-7"));
  toTqh(message("Early", 1));
  ASSERT_TRUE(waitForTqh("Sending message without a link, holding until link is present"))
      << tqhOutput();

  parent->closeToChild();
  const auto exit = parent->waitForExit(static_cast<int>(kPatience * 1000));
  ASSERT_TRUE(exit.has_value()) << "tqh did not end";
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->status, 0);
  EXPECT_EQ(tqhLines("Lost connection to parent, closing TQH immediately."), 1u);
  EXPECT_TRUE(receivedCommands("other-device").empty());
  parent.reset();
}

}  // namespace
