// The host's device lifecycle with the real device link and notifier against
// the in-process broker: start-up with the device there or still to come,
// "Capabilities" and the queue on every new link, retries after failed
// attempts, a broken link, idle exit with its two ways back, the idle-wake
// notification, and attempts that never nest. Every test ends with every
// link, notifier and host it made destroyed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "broker/BrokerFixture.h"
#include "host/TQHost.h"
#include "host/InertDeviceLink.h"
#include "link/TQHostLink.h"
#include "link/LinkTestSupport.h"
#include "message/TQMessage.h"
#include "notifier/TQHostNotifier.h"
#include "platform/plist/BinaryPlist.h"
#include "platform/processlink/TQProcessLink.h"

namespace {

using hostlogtest::ActWhenLogged;
using linktest::LogCapture;
using linktest::LogLine;
using linktest::runMainUntil;

const char* const kEstablishedPrefix = "Link to device established ";
const char* const kCouldNotConnect = "Could not connect to TQC through sentinex";
const char* const kHeld = "Sending message without a link, holding until link is present";
const char* const kUnderWay = "A connection attempt is under way; its link will serve";
const std::string kSearching =
    "Starting runloop to search for device dev-1. Running for a long time";

Plist messageDict(const char* name, int64_t session) {
  return PlistValue::dictionary(
      {{"Session", PlistValue::integer(session)}, {"Command", PlistValue::string(name)}});
}

std::string commandOf(const Plist& dictionary) {
  if (!dictionary) return "(none)";
  const Plist command = dictionary->get("Command");
  return command && command->stringValue() ? std::string(*command->stringValue()) : "(no command)";
}

// The next `count` frames that the device's end of `sync` receives, as their
// command names ("(none)" for a frame that did not come in time).
std::vector<std::string> receiveCommands(const std::shared_ptr<BrokerServiceEnd>& sync,
                                         size_t count, std::vector<Plist>* frames = nullptr) {
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    Plist frame = sync ? sync->receiveDictionary(testsupport::kWaitPatienceSeconds) : nullptr;
    out.push_back(commandOf(frame));
    if (frames) frames->push_back(frame);
  }
  return out;
}

// The host's current link as the system's link (null for another kind).
std::shared_ptr<TQHostLink> systemLinkOf(const std::shared_ptr<TQHost>& host) {
  return std::dynamic_pointer_cast<TQHostLink>(host->link());
}

class HostLifecycleTest : public BrokerTest {
 protected:
  // A host with its parent recorded in `toParent`, its connection attempts
  // made by real links (each one tracked), and its pauses recorded in
  // `pauses` (each calls `onPause`, then sleeps 5 ms instead of the
  // retry pause).
  void makeHost(std::optional<std::string> library, const char* target = "dev-1") {
    host = TQHost::initWithTarget(std::string(target), std::move(library));
    _hostWeak = host;
    host->setParentSender([this](const TQMessage& m) {
      toParent.push_back(m.dictionary());
      return kTQProcessLinkSent;
    });
    host->setLinkConnector(
        [this](const std::string& identifier) -> std::shared_ptr<TQHostDeviceLink> {
          ++attempts;
          // While the test is torn down, a link that carries nothing, so that an
          // attempt still under way ends at once.
          if (_tearingDown) return std::make_shared<InertDeviceLink>();
          auto link = TQHostLink::init();
          _links.push_back(link);
          if (!link->connectToDevice(identifier)) return nullptr;
          return link;
        });
    host->setPauseForTesting([this](long milliseconds) {
      pauses.push_back(milliseconds);
      if (onPause) onPause();
      if (pauses.size() > 100) {
        ADD_FAILURE() << "the host kept trying to connect";
        for (auto kind : {Broker::Request::ValidatePairing, Broker::Request::StartService})
          if (broker) broker->failNext(kind, 0, 0);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
  }

  // The parent-link thread's road for one message from the parent: the
  // frame callbacks tqh wires, for a read that holds its one frame.
  void fromParent(const Plist& dictionary) {
    std::thread parentLink([&] {
      auto block = std::make_shared<std::vector<uint8_t>>();
      ASSERT_TRUE(writeBinaryPlist(dictionary, *block));
      const std::span<const uint8_t> body(*block);
      ASSERT_TRUE(TQHostProcessLinkFrameCallback(body, block, host.get()));
      TQHostProcessLinkEndOfFramesCallback(host.get());
    });
    parentLink.join();
  }

  std::vector<std::string> parentCommands() const {
    std::vector<std::string> out;
    for (const Plist& d : toParent) out.push_back(commandOf(d));
    return out;
  }

  void SetUp() override {
    BrokerTest::SetUp();
    host.reset();
    toParent.clear();
    pauses.clear();
    onPause = nullptr;
    attempts = 0;
    logs.take();
    _tearingDown = false;
    _hostWeak.reset();
    _notifierWeak.reset();
    _links.clear();
  }

  // Ends one case of a table and begins the next on a fresh broker.
  void nextCase() {
    TearDown();
    SetUp();
  }

  void TearDown() override {
    // What is still posted runs while the broker is up; then the link is
    // closed with its delegate cleared, so nothing reaches the host any
    // more, and the broker's end stops the subscriptions.
    linktest::drainMain();
    _tearingDown = true;
    if (host) {
      if (const auto& link = host->link()) {
        link->setDelegate({});
        link->shutdown();
      }
      _notifierWeak = host->notifier();
      host.reset();
    }
    if (broker) broker->stop();
    const auto gone = [&] {
      for (const auto& weak : _links)
        if (!weak.expired()) return false;
      return _hostWeak.expired() && _notifierWeak.expired();
    };
    EXPECT_TRUE(runMainUntil(gone)) << "a link, the notifier or the host was never destroyed";
    BrokerTest::TearDown();
  }

  LogCapture logs;
  std::shared_ptr<TQHost> host;
  std::vector<Plist> toParent;
  std::vector<long> pauses;
  std::function<void()> onPause;
  int attempts = 0;

 private:
  bool _tearingDown = false;
  std::weak_ptr<TQHost> _hostWeak;
  std::weak_ptr<TQHostNotifier> _notifierWeak;
  std::vector<std::weak_ptr<TQHostLink>> _links;
};

// No broker fixture: each case's child process ends with _Exit, which would
// leave the fixture's folder behind.
TEST(HostRetryPause, IsFiveSecondsUnlessTheTestSettingShortensItToTenMillisecondsAtLeast) {
  EXPECT_EQ(kTQHostRetryPauseMilliseconds, 5000);
  // Read once for the whole process: each case runs in a process of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* value;  // null: unset
    long pause;
  };
  // Never below 10 ms: inherited by a production tqh, 0 would make its
  // attempts against a failing device a busy loop.
  for (const Case& c :
       {Case{nullptr, 5000}, Case{"250", 250}, Case{"0", 10}, Case{"9", 10}, Case{"10", 10},
        Case{"11", 11}, Case{"5000", 5000}, Case{"5001", 5000}, Case{"-1", 5000},
        Case{"12ms", 5000}, Case{" 7", 5000}, Case{"", 5000}, Case{"99999999999999999999", 5000}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EXIT(
        {
          if (c.value) {
            setenv("TQ_TEST_RETRY_MS", c.value, 1);
          } else {
            unsetenv("TQ_TEST_RETRY_MS");
          }
          std::fprintf(stderr, "pause=%ld\n", TQHost::retryPauseMilliseconds());
          std::fflush(stderr);
          std::_Exit(0);
        },
        testing::ExitedWithCode(0), "pause=" + std::to_string(c.pause) + "\n");
  }
}

// The device is there at start: the notifier listens for the idle wake, one
// link comes up, and the device receives "Capabilities" (with a library
// identifier) and then the messages that waited, in their order.
TEST_F(HostLifecycleTest, StartWithTheDeviceAttachedSendsCapabilitiesThenTheQueue) {
  struct Case {
    std::optional<std::string> library;
    std::vector<std::string> expected;
  };
  for (const Case& c : {Case{"library-7", {"Capabilities", "First", "Second"}},
                        Case{std::nullopt, {"First", "Second"}}}) {
    SCOPED_TRACE(c.library.value_or("(no library)"));
    const uint64_t id = broker->attach("dev-1", kKNInterfaceCable);
    makeHost(c.library);
    fromParent(messageDict("First", 1));
    fromParent(messageDict("Second", 2));
    linktest::drainMain();
    ASSERT_EQ(host->messageQueue().size(), 2u);
    const size_t mark = logs.lines().size();

    host->runAndSetupNotifier(true);

    ASSERT_TRUE(host->link());
    EXPECT_TRUE(host->messageQueue().empty());
    EXPECT_FALSE(host->isConnecting());
    EXPECT_EQ(attempts, 1);
    EXPECT_TRUE(pauses.empty());
    ASSERT_TRUE(host->notifier());
    EXPECT_EQ(host->notifier()->delegateAndFlags().first, host);
    auto notifications = broker->attachment(id)->latestNotificationService();
    ASSERT_TRUE(notifications);
    EXPECT_TRUE(notifications->waitForObserved(kKNIdleWakeNotificationName,
                                               testsupport::kWaitPatienceSeconds));

    std::vector<Plist> frames;
    auto sync = broker->attachment(id)->waitForService(kKNSyncServiceName,
                                                       testsupport::kWaitPatienceSeconds);
    EXPECT_EQ(receiveCommands(sync, c.expected.size(), &frames), c.expected);
    if (c.library) {
      EXPECT_TRUE(
          plistEqual(frames[0]->get("Params"),
                     PlistValue::dictionary({{"LibraryID", PlistValue::string(*c.library)}})));
    }
    // The lines of the link's arrival, in order, among the rest.
    std::vector<std::string> lifecycle;
    const std::vector<LogLine> lines = logs.lines();
    for (size_t i = mark; i < lines.size(); ++i) {
      const LogLine& l = lines[i];
      if (l.message.starts_with(kEstablishedPrefix)) lifecycle.push_back("established");
      if (l.message.starts_with("Dequeuing queued message "))
        lifecycle.push_back(l.message.substr(25));
      if (l.message == "Receiving...") lifecycle.push_back("receiving");
    }
    EXPECT_EQ(lifecycle, (std::vector<std::string>{
                             "established", "<Session: 1, Command: First, Params: (null)>",
                             "<Session: 2, Command: Second, Params: (null)>", "receiving"}));
    EXPECT_EQ(logs.find(std::string(kEstablishedPrefix) + host->link()->description()).level, 6);

    // Receiving has started: the device's messages reach the parent.
    ASSERT_TRUE(sync->sendFrame(messageDict("Answer", 3)));
    EXPECT_TRUE(runMainUntil([&] { return !toParent.empty(); }));
    EXPECT_EQ(parentCommands(), std::vector<std::string>{"Answer"});

    nextCase();
  }
}

// The device attaches only after tqh started: the main thread waits for it
// running its run loop, so the parent's messages are queued meanwhile, and
// they follow "Capabilities" on the link once the device is there.
TEST_F(HostLifecycleTest, StartBeforeTheDeviceAttachesQueuesTheParentsMessagesMeanwhile) {
  makeHost("library-7");
  uint64_t id = 0;
  ActWhenLogged device(logs, kSearching, 1, [&] {
    fromParent(messageDict("A", 1));
    fromParent(messageDict("B", 2));
    EXPECT_TRUE(logs.waitFor(kHeld, 2));
    id = broker->attach("dev-1", kKNInterfaceCable);
  });
  host->runAndSetupNotifier(true);
  device.join();

  ASSERT_TRUE(host->link());
  EXPECT_TRUE(host->notifier());
  EXPECT_EQ(logs.count(kHeld), 2u);
  EXPECT_EQ(attempts, 1);
  auto sync =
      broker->attachment(id)->waitForService(kKNSyncServiceName, testsupport::kWaitPatienceSeconds);
  EXPECT_EQ(receiveCommands(sync, 3), (std::vector<std::string>{"Capabilities", "A", "B"}));
}

// A failed attempt is logged, followed by the retry pause (the main thread
// runs nothing then), and tried again until a link comes up. The notifier
// failed first, in the same way; it had subscribed, so the host keeps it
// and it tries again by itself after its own retry pause (the host's).
TEST_F(HostLifecycleTest, FailedAttemptsArePausedAndTriedAgain) {
  struct Case {
    const char* what;
    std::function<void(uint64_t id)> before;
    std::function<void(uint64_t id)> atSecondPause;
    const char* notifierLine;
  };
  const std::vector<Case> cases = {
      {"the service start fails three times (the notifier's, then the link's twice)",
       [&](uint64_t) {
         broker->failNext(Broker::Request::StartService, 3, kKNErrorServiceNotFound);
       },
       [](uint64_t) {}, "Could not start service on device: service not found"},
      {"the device is not paired until the second pause",
       [&](uint64_t id) { broker->attachment(id)->setPaired(false); },
       [&](uint64_t id) { broker->attachment(id)->setPaired(true); },
       "Attempt to connect to a unpaired device. Cowardly refusing to do so."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t id = broker->attach("dev-1", kKNInterfaceCable);
    c.before(id);
    makeHost("library-7");
    onPause = [&] {
      if (pauses.size() == 2) c.atSecondPause(id);
    };

    host->runAndSetupNotifier(true);

    ASSERT_TRUE(host->link());
    ASSERT_TRUE(host->notifier()) << "a notifier that failed after subscribing is kept";
    EXPECT_FALSE(host->notifier()->isListening());
    EXPECT_TRUE(host->notifier()->retryScheduled());
    EXPECT_EQ(attempts, 3);
    EXPECT_EQ(pauses, (std::vector<long>(2, TQHost::retryPauseMilliseconds())));
    EXPECT_EQ(logs.count(kCouldNotConnect), 2u);
    EXPECT_EQ(logs.find(kCouldNotConnect).level, 3);
    EXPECT_EQ(logs.count(c.notifierLine), 3u) << "the notifier's failure and the link's two";
    auto sync = broker->attachment(id)->waitForService(kKNSyncServiceName,
                                                       testsupport::kWaitPatienceSeconds);
    EXPECT_EQ(receiveCommands(sync, 1), std::vector<std::string>{"Capabilities"});

    nextCase();
  }
}

// No broker answers at first: neither the notifier nor the link can
// subscribe; the broker appears during the pause and the next attempt links.
// The notifier is kept and subscribes on its own retry, so the device can
// wake the host.
TEST_F(HostLifecycleTest, UnreachableBrokerIsRetriedUntilItAnswers) {
  const std::string path = broker->socketPath();
  broker->stop();
  broker.reset();
  makeHost(std::nullopt);
  uint64_t id = 0;
  onPause = [&] {
    broker = Broker::start(path);
    ASSERT_TRUE(broker);
    id = broker->attach("dev-1", kKNInterfaceCable);
  };
  host->runAndSetupNotifier(true);

  ASSERT_TRUE(host->link());
  ASSERT_TRUE(host->notifier()) << "a notifier that could not subscribe is kept: it tries again";
  EXPECT_TRUE(host->notifier()->retryScheduled());
  EXPECT_EQ(pauses.size(), 1u);
  EXPECT_EQ(logs.count(kCouldNotConnect), 1u);
  EXPECT_EQ(logs.count("Can't listen for mobile devices, error 7: broker unreachable: No such file "
                       "or directory"),
            2u);
  EXPECT_TRUE(broker->attachment(id)->waitForService(kKNSyncServiceName,
                                                     testsupport::kWaitPatienceSeconds));
  ASSERT_TRUE(runMainUntil([&] { return host->notifier()->isListening(); }));
  const auto end =
      broker->attachment(id)->waitForNotificationService(testsupport::kWaitPatienceSeconds);
  ASSERT_TRUE(end);
  ASSERT_TRUE(end->waitForObserved(kKNIdleWakeNotificationName, testsupport::kWaitPatienceSeconds));
  bool heard = false;
  EXPECT_TRUE(end->relay(kKNIdleWakeNotificationName, &heard));
  EXPECT_TRUE(heard) << "the idle wake reaches the notifier";
}

// The device closes the sync connection: the parent hears "ConnectionInvalid"
// (no parameters), the host connects again at once and the new link gets
// "Capabilities" first; it was no idle exit.
TEST_F(HostLifecycleTest, BrokenLinkTellsTheParentAndComesBack) {
  const uint64_t id = broker->attach("dev-1", kKNInterfaceCable);
  makeHost("library-7");
  host->runAndSetupNotifier(true);
  auto first =
      broker->attachment(id)->waitForService(kKNSyncServiceName, testsupport::kWaitPatienceSeconds);
  ASSERT_EQ(receiveCommands(first, 1), std::vector<std::string>{"Capabilities"});
  const std::shared_ptr<TQHostDeviceLink> firstLink = host->link();
  const std::shared_ptr<TQHostLink> firstSystemLink = systemLinkOf(host);

  first->close();
  ASSERT_TRUE(runMainUntil([&] { return host->link() && host->link() != firstLink; }));

  EXPECT_EQ(parentCommands(), std::vector<std::string>{"ConnectionInvalid"});
  EXPECT_EQ(toParent[0]->get("Params"), nullptr);
  EXPECT_TRUE(toParent[0]->get("Session"));
  EXPECT_EQ(logs.find("Connection to tqc closed, attempting to reconnect...").level, 4);
  EXPECT_FALSE(host->idleExited());
  EXPECT_EQ(firstSystemLink->delegateAndFlags().first, nullptr);
  auto second =
      broker->attachment(id)->waitForService(kKNSyncServiceName, testsupport::kWaitPatienceSeconds);
  EXPECT_EQ(receiveCommands(second, 1), std::vector<std::string>{"Capabilities"});
  // And the new link carries the parent's messages.
  fromParent(messageDict("After", 4));
  linktest::drainMain();
  EXPECT_EQ(receiveCommands(second, 1), std::vector<std::string>{"After"});
}

// "IdleExit" drops the link (the device sees its end close) and nothing
// reaches the parent; then either the idle-wake notification or a message
// from the parent brings a new link, with "Capabilities" first.
TEST_F(HostLifecycleTest, IdleExitEndsWithTheWakeOrWithAParentMessage) {
  for (const bool byWake : {true, false}) {
    SCOPED_TRACE(byWake ? "idle-wake notification" : "message from the parent");
    const uint64_t id = broker->attach("dev-1", kKNInterfaceCable);
    makeHost("library-7");
    host->runAndSetupNotifier(true);
    auto notifications = broker->attachment(id)->latestNotificationService();
    ASSERT_TRUE(notifications && notifications->waitForObserved(kKNIdleWakeNotificationName,
                                                                testsupport::kWaitPatienceSeconds));
    auto first = broker->attachment(id)->waitForService(kKNSyncServiceName,
                                                        testsupport::kWaitPatienceSeconds);
    ASSERT_EQ(receiveCommands(first, 1), std::vector<std::string>{"Capabilities"});

    ASSERT_TRUE(first->sendFrame(messageDict("IdleExit", 0)));
    ASSERT_TRUE(runMainUntil([&] { return host->idleExited(); }));
    EXPECT_EQ(host->link(), nullptr);
    EXPECT_TRUE(first->waitForEnd(testsupport::kWaitPatienceSeconds))
        << "the host shuts its end down";
    linktest::drainMain();
    EXPECT_TRUE(toParent.empty()) << "neither the notice nor the closing reaches the parent";
    EXPECT_EQ(logs.count("Device is idle-exiting"), 1u);

    std::vector<std::string> expected = {"Capabilities"};
    if (byWake) {
      ASSERT_EQ(notifications->relay(kKNIdleWakeNotificationName), true);
    } else {
      fromParent(messageDict("Later", 9));
      expected.push_back("Later");
    }
    ASSERT_TRUE(runMainUntil([&] { return host->link() != nullptr; }));
    EXPECT_FALSE(host->idleExited());
    auto second = broker->attachment(id)->waitForService(kKNSyncServiceName,
                                                         testsupport::kWaitPatienceSeconds);
    EXPECT_EQ(receiveCommands(second, expected.size()), expected);
    if (byWake) {
      // Told on the library's reader thread; the new link came on the main one.
      const LogLine wake = logs.find("Reconnecting...");
      EXPECT_EQ(wake.level, 6);
      EXPECT_NE(wake.thread, std::this_thread::get_id());
      EXPECT_EQ(logs.find(std::string(kEstablishedPrefix) + host->link()->description()).thread,
                std::this_thread::get_id());
    } else {
      EXPECT_EQ(logs.count("Reconnecting from idle-exit"), 1u);
      EXPECT_EQ(logs.count("Reconnecting..."), 0u);
    }
    EXPECT_TRUE(toParent.empty());

    nextCase();
  }
}

// The idle-wake notification reconnects only after an idle exit, and once:
// a second wake, a wake while linked, and other names change nothing.
TEST_F(HostLifecycleTest, OnlyTheFirstWakeAfterAnIdleExitReconnects) {
  const uint64_t id = broker->attach("dev-1", kKNInterfaceCable);
  makeHost(std::nullopt);
  host->runAndSetupNotifier(true);
  auto notifications = broker->attachment(id)->latestNotificationService();
  ASSERT_TRUE(notifications && notifications->waitForObserved(kKNIdleWakeNotificationName,
                                                              testsupport::kWaitPatienceSeconds));
  auto first =
      broker->attachment(id)->waitForService(kKNSyncServiceName, testsupport::kWaitPatienceSeconds);
  ASSERT_TRUE(first);
  const std::shared_ptr<TQHostDeviceLink> firstLink = host->link();

  // Linked, not idle-exited: logged, and the posted reconnect does nothing.
  notifications->relay("org.tenquil.other");
  notifications->relay(kKNIdleWakeNotificationName);
  ASSERT_TRUE(logs.waitFor("Reconnecting..."));
  linktest::drainMain();
  EXPECT_EQ(logs.count("Got notification org.tenquil.other"), 1u)
      << "other names reach the host and are ignored";
  EXPECT_EQ(logs.count("Reconnecting..."), 1u);
  EXPECT_EQ(host->link(), firstLink);
  EXPECT_EQ(broker->attachment(id)->servicesStarted(), 2u)
      << "the notification service and one sync service";

  ASSERT_TRUE(first->sendFrame(messageDict("IdleExit", 0)));
  ASSERT_TRUE(runMainUntil([&] { return host->idleExited(); }));
  notifications->relay(kKNIdleWakeNotificationName);
  notifications->relay(kKNIdleWakeNotificationName);
  ASSERT_TRUE(logs.waitFor("Reconnecting...", 3));
  ASSERT_TRUE(runMainUntil([&] { return host->link() != nullptr; }));
  // The broker counts a start on its own thread, possibly just after its
  // reply has let the link come up.
  ASSERT_TRUE(runMainUntil([&] { return broker->attachment(id)->servicesStarted() >= 3u; }));
  linktest::drainMain();
  EXPECT_EQ(broker->attachment(id)->servicesStarted(), 3u) << "one new sync service for two wakes";
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(logs.count("connectToDevice called and we already have a link! " +
                       host->link()->description()),
            0u);
}

// The device detaches: the link breaks and the parent hears of it; the host
// waits for the device, which comes back over another attachment; the
// notifier follows it, so the idle wake still works on the new attachment.
TEST_F(HostLifecycleTest, DeviceThatDetachesAndComesBackIsFollowedByLinkAndNotifier) {
  const uint64_t first = broker->attach("dev-1", kKNInterfaceCable);
  makeHost(std::nullopt);
  host->runAndSetupNotifier(true);
  ASSERT_TRUE(broker->attachment(first)->waitForService(kKNSyncServiceName,
                                                        testsupport::kWaitPatienceSeconds));
  const std::shared_ptr<TQHostDeviceLink> firstLink = host->link();

  uint64_t second = 0;
  broker->detach(first);
  ActWhenLogged returns(logs, kSearching, 3,
                        [&] { second = broker->attach("dev-1", kKNInterfaceWiFi); });
  ASSERT_TRUE(runMainUntil([&] { return host->link() && host->link() != firstLink; }));
  returns.join();
  EXPECT_EQ(parentCommands(), std::vector<std::string>{"ConnectionInvalid"});
  EXPECT_EQ(KNDeviceGetDeviceID(systemLinkOf(host)->device()), second);
  auto sync = broker->attachment(second)->waitForService(kKNSyncServiceName,
                                                         testsupport::kWaitPatienceSeconds);
  ASSERT_TRUE(sync);

  // The notifier moved to the new attachment too.
  std::shared_ptr<BrokerNotificationEnd> notifications;
  ASSERT_TRUE(runMainUntil([&] {
    notifications = broker->attachment(second)->latestNotificationService();
    return notifications && notifications->observed().size() == 1;
  }));
  ASSERT_TRUE(sync->sendFrame(messageDict("IdleExit", 0)));
  ASSERT_TRUE(runMainUntil([&] { return host->idleExited(); }));
  notifications->relay(kKNIdleWakeNotificationName);
  ASSERT_TRUE(runMainUntil([&] { return host->link() != nullptr; }));
  EXPECT_TRUE(broker->attachment(second)->waitForService(kKNSyncServiceName,
                                                         testsupport::kWaitPatienceSeconds));
}

// Work posted while an attempt waits for the device runs inside that wait.
// Here an idle exit's disconnect and a parent message arrive there; the
// message posts a reconnect, which must not start a second attempt inside
// the first: one new link comes up, with the message on it.
TEST_F(HostLifecycleTest, ReconnectInsideAnAttemptStartsNoSecondAttempt) {
  const uint64_t first = broker->attach("dev-1", kKNInterfaceCable);
  makeHost("library-7");
  host->runAndSetupNotifier(false);
  ASSERT_TRUE(broker->attachment(first)->waitForService(kKNSyncServiceName,
                                                        testsupport::kWaitPatienceSeconds));
  const std::shared_ptr<TQHostDeviceLink> firstLink = host->link();

  uint64_t second = 0;
  ActWhenLogged inside(logs, kSearching, 2, [&] {
    std::weak_ptr<TQHost> weak = host;
    RunLoop::main()->post([weak] {
      if (auto h = weak.lock()) h->disconnect();
    });
    fromParent(messageDict("Queued", 5));
    EXPECT_TRUE(logs.waitFor(kUnderWay));
    second = broker->attach("dev-1", kKNInterfaceCable);
  });
  broker->detach(first);
  ASSERT_TRUE(runMainUntil([&] { return host->link() && host->link() != firstLink; }));
  inside.join();
  linktest::drainMain();

  EXPECT_EQ(logs.count(kUnderWay), 1u);
  EXPECT_EQ(logs.find(kUnderWay).level, 7);
  EXPECT_EQ(logs.count("Reconnecting from idle-exit"), 1u);
  EXPECT_FALSE(host->idleExited())
      << "the reconnect took the flag down; the attempt under way served it";
  EXPECT_EQ(attempts, 2);
  ASSERT_TRUE(runMainUntil([&] { return broker->attachment(second)->servicesStarted() >= 1u; }));
  linktest::drainMain();
  EXPECT_EQ(broker->attachment(second)->servicesStarted(), 1u) << "one link for the new attachment";
  EXPECT_EQ(KNDeviceGetDeviceID(systemLinkOf(host)->device()), second);
  auto sync = broker->attachment(second)->waitForService(kKNSyncServiceName,
                                                         testsupport::kWaitPatienceSeconds);
  EXPECT_EQ(receiveCommands(sync, 2), (std::vector<std::string>{"Capabilities", "Queued"}));
  EXPECT_EQ(parentCommands(), std::vector<std::string>{"ConnectionInvalid"});
  EXPECT_TRUE(host->messageQueue().empty());
}

}  // namespace
