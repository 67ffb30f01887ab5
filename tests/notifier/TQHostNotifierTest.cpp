// The notification listener against the in-process broker: the search with
// its log lines, other devices, the service start and its undoing, listening
// and observing, following the device through detachments (waiting inside
// the detach notice), cable over Wi-Fi, attachments of no known interface,
// relayed notifications on the library's thread, the device closing the
// notification connection, the holds of a subscribed notifier, a broker
// that dies or restarts, and the retries that keep a subscribed notifier
// from staying deaf.
#include <atomic>
#include <functional>
#include <thread>

#include "broker/BrokerFixture.h"
#include "notifier/NotifierTestSupport.h"
#include "support/LoopThreadDeath.h"

namespace {

using notifiertest::ActWhenLogged;
using notifiertest::LogCapture;
using notifiertest::RecordingDelegate;

const std::string kIdleWake = kKNIdleWakeNotificationName;
const std::string kSubscribing = "Subscribing for KNDeviceNotifications";
const std::string kReceived = "Device notification received";
const std::string kFound = "Runloop finished. A device was found.";
const std::string kNotFound = "Runloop finished. A device was NOT found.";
const std::string kReceiving = "Receiving notifications...";
const std::string kStarted = "Service started";
const std::string kUnsubscribing = "unsubscribing for KNDeviceNotifications";
const std::string kDealloc = "TQHostNotifier dealloc";

std::string searching(const std::string& id) {
  return "Starting runloop to search for device " + id + ". Running for a long time";
}
std::string handling(const std::string& id, const char* over) {
  return "Handling attached device " + id + " over " + over;
}
std::string detaching(const std::string& id) { return "Handling detach for device " + id; }
std::string upgrading(const std::string& id) {
  return "Upgrading link for " + id + " to cable over wifi";
}
const std::string kUnreachable =
    "Can't listen for mobile devices, error 7: broker unreachable: No such file or directory";
// The pause the retry tests give their notifiers.
constexpr long kPauseMs = 100;
constexpr double kPauseSeconds = kPauseMs / 1000.0;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class NotifierTest : public BrokerTest {
 protected:
  void TearDown() override {
    // The broker's end stops every subscription; each stopped notice gives
    // up its hold, so every notifier a test made must be gone after it.
    if (broker) broker->stop();
    EXPECT_TRUE(runLoopUntil([&] {
      return std::all_of(_made.begin(), _made.end(), [](const auto& w) { return w.expired(); });
    })) << "a notifier outlived its subscription";
    while (RunLoop::current()->runOnce(0) == RunLoop::RunResult::Handled) {
    }
    BrokerTest::TearDown();
  }

  std::shared_ptr<TQHostNotifier> makeNotifier() {
    auto notifier = TQHostNotifier::init();
    _made.push_back(notifier);
    return notifier;
  }

  // A notifier listening on a device attached now, with `delegate`.
  std::shared_ptr<TQHostNotifier> listeningNotifier(
      const std::string& identifier, uint64_t* deviceID,
      const std::shared_ptr<RecordingDelegate>& delegate = nullptr,
      uint32_t interface = kKNInterfaceCable) {
    *deviceID = broker->attach(identifier, interface);
    auto notifier = makeNotifier();
    EXPECT_TRUE(notifier->connectToDevice(identifier));
    if (delegate) notifier->setDelegate(delegate);
    return notifier;
  }

  // A listening notifier, as above, that tries again after kPauseMs.
  std::shared_ptr<TQHostNotifier> retryingNotifier(
      uint64_t* deviceID, const std::shared_ptr<RecordingDelegate>& delegate) {
    auto notifier = listeningNotifier("dev-1", deviceID, delegate);
    notifier->setRetryPauseMilliseconds(kPauseMs);
    EXPECT_TRUE(observingEnd(*deviceID));
    return notifier;
  }

  // The next notification connection of the attachment, once it observes
  // the idle-wake notification.
  std::shared_ptr<BrokerNotificationEnd> observingEnd(uint64_t deviceID) {
    auto attachment = broker->attachment(deviceID);
    if (!attachment) {
      ADD_FAILURE() << "no attachment " << deviceID;
      return nullptr;
    }
    auto end = attachment->waitForNotificationService(testsupport::kWaitPatienceSeconds);
    EXPECT_TRUE(end) << "no notification service on " << deviceID;
    if (end) {
      EXPECT_TRUE(end->waitForObserved(kIdleWake, testsupport::kWaitPatienceSeconds));
    }
    return end;
  }

  // Ends the subscription, drops the reference and runs the loop until the
  // notifier is gone.
  void retire(std::shared_ptr<TQHostNotifier>& notifier) {
    std::weak_ptr<TQHostNotifier> weak = notifier;
    notifier->unsubscribeForNotifications();
    notifier.reset();
    EXPECT_TRUE(runLoopUntil([&] { return weak.expired(); }));
  }

  std::vector<std::string> requestsSince(size_t from) const {
    std::vector<std::string> out;
    const auto all = broker->requests();
    for (size_t i = from; i < all.size(); ++i) out.push_back(all[i].request);
    return out;
  }

  static uint64_t idOf(const std::shared_ptr<TQHostNotifier>& notifier) {
    return KNDeviceGetDeviceID(notifier->device());
  }

  LogCapture log;
  const std::thread::id mainThread = std::this_thread::get_id();

 private:
  std::vector<std::weak_ptr<TQHostNotifier>> _made;
};

// ---- Finding the device and starting the service ----

TEST_F(NotifierTest, DeviceAttachedBeforeIsFoundServiceStartedAndIdleWakeObserved) {
  const uint64_t id = broker->attach("dev-1", kKNInterfaceCable);
  auto notifier = makeNotifier();
  ASSERT_TRUE(notifier->connectToDevice("dev-1"));

  const std::vector<std::pair<int, std::string>> expected = {
      {7, kSubscribing}, {6, searching("dev-1")}, {6, kReceived}, {7, handling("dev-1", "cable")},
      {6, kFound},       {6, kReceiving},         {7, kStarted}};
  EXPECT_EQ(log.levelsAndMessages(), expected);
  EXPECT_EQ(log.find(kSubscribing).function, "_subscribeForNotifications");
  EXPECT_EQ(log.find(searching("dev-1")).function, "_loadDeviceForIdentifier");
  EXPECT_EQ(log.find(kReceived).function, "_KNDeviceNotification");
  EXPECT_EQ(log.find(kReceiving).function, "_launchAndConnectToService");
  EXPECT_EQ(log.find(kStarted).function, "connectToDevice");

  EXPECT_TRUE(notifier->isSubscribed());
  EXPECT_EQ(idOf(notifier), id);
  EXPECT_EQ(notifier->deviceIdentifier(), "dev-1");
  EXPECT_TRUE(notifier->serviceConnection());
  EXPECT_EQ(requestsSince(0),
            (std::vector<std::string>{"Listen", "Connect", "ValidatePairing", "StartSession",
                                      "StartService", "StopSession", "Disconnect"}));
  EXPECT_EQ(broker->sessionCount(), 0u) << "the session lasts only for the service start";
  EXPECT_EQ(broker->listenerCount(), 1u) << "the subscription outlives connectToDevice";
  auto end = observingEnd(id);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->observed(), std::vector<std::string>{kIdleWake});
}

TEST_F(NotifierTest, WaitsForTheDeviceIgnoringOthersAndRunsOtherTasksMeanwhile) {
  auto notifier = makeNotifier();
  const std::shared_ptr<RunLoop> loop = RunLoop::current();
  bool taskRan = false;
  size_t foundWhenTaskRan = 99;
  std::atomic<uint64_t> otherID{0}, wantedID{0};
  bool connected = false;
  {
    ActWhenLogged later(log, searching("dev-1"), 1, [&] {
      loop->post([&] {
        taskRan = true;
        foundWhenTaskRan = log.count(kFound);
      });
      otherID = broker->attach("other-device", kKNInterfaceCable);
      EXPECT_TRUE(log.waitFor(kReceived, 1));
      wantedID = broker->attach("dev-1", kKNInterfaceWiFi);
    });
    connected = notifier->connectToDevice("dev-1");
  }
  EXPECT_TRUE(connected);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{kSubscribing, searching("dev-1"), kReceived, kReceived,
                                      handling("dev-1", "wifi"), kFound, kReceiving, kStarted}));
  EXPECT_TRUE(taskRan);
  EXPECT_EQ(foundWhenTaskRan, 0u) << "a task posted during the wait runs inside it";
  EXPECT_EQ(idOf(notifier), wantedID.load());
  EXPECT_EQ(broker->attachment(otherID)->servicesStarted(), 0u);
  EXPECT_TRUE(observingEnd(wantedID));
}

TEST_F(NotifierTest, SecondConnectOnSubscribedNotifierMakesNoSecondSubscription) {
  uint64_t id = 0;
  auto notifier = listeningNotifier("dev-1", &id);
  const size_t from = log.mark();
  EXPECT_TRUE(notifier->connectToDevice("dev-1"));
  // The device is kept already: neither a subscription nor a search.
  EXPECT_EQ(log.messages(from), (std::vector<std::string>{kReceiving, kStarted}));
  EXPECT_EQ(broker->listenerCount(), 1u);
  EXPECT_TRUE(notifier->isSubscribed());
}

TEST_F(NotifierTest, ServiceStartFailuresAreUndoneAndReported) {
  struct Case {
    const char* name;
    std::function<void(Broker&)> inject;
    bool paired;
    std::vector<std::string> errors;  // the level-3 lines, in order
    bool connects;
    std::vector<std::string> requests;  // after "Listen"
  };
  const std::vector<Case> cases = {
      {"connect",
       [](Broker& b) { b.failNext(Broker::Request::Connect, 1, kKNErrorNoSuchDevice); },
       true,
       {"Could not connect to attached device: no such device"},
       false,
       {"Connect"}},
      {"pairing",
       [](Broker&) {},
       false,
       {"Attempt to connect to a unpaired device. Cowardly refusing to do so."},
       false,
       {"Connect", "ValidatePairing", "Disconnect"}},
      {"session start",
       [](Broker& b) { b.failNext(Broker::Request::StartSession, 1, kKNErrorUnknown); },
       true,
       {"Could not start session with device: unknown error"},
       false,
       {"Connect", "ValidatePairing", "StartSession", "Disconnect"}},
      {"service start, the broker's own code and text",
       [](Broker& b) { b.failNext(Broker::Request::StartService, 1, 42, "service busy"); },
       true,
       {"Could not start service on device: service busy"},
       false,
       {"Connect", "ValidatePairing", "StartSession", "StartService", "Disconnect"}},
      {"session stop and disconnect, only logged",
       [](Broker& b) {
         b.failNext(Broker::Request::StopSession, 1, kKNErrorSessionNotActive);
         b.failNext(Broker::Request::Disconnect, 1, kKNErrorNotConnected);
       },
       true,
       {"Could not stop session with device: session not active",
        "Could not disconnect from the attached device: device not connected"},
       true,
       {"Connect", "ValidatePairing", "StartSession", "StartService", "StopSession", "Disconnect"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string identifier = "dev-" + std::to_string(i);
    const uint64_t id = broker->attach(identifier, kKNInterfaceCable, c.paired);
    c.inject(*broker);
    const size_t fromLog = log.mark();
    const size_t fromRequests = broker->requests().size();
    auto notifier = makeNotifier();

    EXPECT_EQ(notifier->connectToDevice(identifier), c.connects);

    std::vector<std::string> errors;
    for (const auto& line : log.lines(fromLog))
      if (line.level == 3) errors.push_back(line.message);
    EXPECT_EQ(errors, c.errors);
    const auto messages = log.messages(fromLog);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), kStarted), c.connects ? 1 : 0);
    auto requests = requestsSince(fromRequests);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front(), "Listen");
    requests.erase(requests.begin());
    EXPECT_EQ(requests, c.requests);
    if (!c.connects) {
      EXPECT_EQ(broker->sessionCount(), 0u) << "no session is left open";
      EXPECT_FALSE(notifier->serviceConnection());
    } else {
      EXPECT_TRUE(observingEnd(id));
    }
    // Failed or not, the notifier keeps its subscription and its device.
    EXPECT_TRUE(notifier->isSubscribed());
    EXPECT_EQ(idOf(notifier), id);
    retire(notifier);
    EXPECT_EQ(log.messages(fromLog).back(), kDealloc);
  }
}

TEST_F(NotifierTest, ListeningOrObservingFailsAndConnectAnswersNo) {
  struct Case {
    const char* name;
    TQHostNotifier::NotificationIO io;
    std::string error;
    bool observes;
  };
  bool observed = false;
  const auto realObserve = [&observed](const std::shared_ptr<_KNDServiceConnection>& connection,
                                       const std::string& name) {
    observed = true;
    return KNDSecureObserveNotification(connection, name);
  };
  const std::vector<Case> cases = {
      {"listening",
       {[](const auto&, KNDNotificationCallback, KNDNotificationEndCallback, void*) {
          return kKNErrorUnknown;
        },
        realObserve},
       "Could not listen for notifications: unknown error",
       false},
      // The connection is invalidated behind the listen, so that the
      // library's own observe fails.
      {"observing",
       {[](const std::shared_ptr<_KNDServiceConnection>& connection,
           KNDNotificationCallback callback, KNDNotificationEndCallback ended, void* context) {
          const KNError error =
              KNDSecureListenForNotificationsWithEnd(connection, callback, ended, context);
          KNDServiceConnectionInvalidate(connection);
          return error;
        },
        realObserve},
       "Could not observe notifications: device not connected",
       true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    observed = false;
    const std::string identifier = "dev-" + std::to_string(i);
    broker->attach(identifier, kKNInterfaceCable);
    const size_t from = log.mark();
    auto notifier = makeNotifier();
    notifier->setNotificationIOForTesting(c.io);

    EXPECT_FALSE(notifier->connectToDevice(identifier));

    const auto lines = log.lines(from);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back().level, 3);
    EXPECT_EQ(lines.back().message, c.error);
    EXPECT_EQ(lines[lines.size() - 2].message, kReceiving);
    EXPECT_EQ(observed, c.observes);
    EXPECT_TRUE(notifier->serviceConnection()) << "the connection stays until the next start";
    EXPECT_TRUE(notifier->isSubscribed());
    retire(notifier);
  }
}

TEST_F(NotifierTest, SubscribingFailsThenTheReleasedNotifierIsDestroyed) {
  struct Case {
    const char* name;
    std::function<void(Broker&)> inject;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"broker refuses",
       [](Broker& b) { b.failNext(Broker::Request::Listen, 1, 42, "listener refused"); },
       "Can't listen for mobile devices, error 42: listener refused"},
      {"no broker", [](Broker& b) { b.stop(); },
       "Can't listen for mobile devices, error 7: broker unreachable: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    broker->attach("dev-1", kKNInterfaceCable);
    c.inject(*broker);
    const size_t from = log.mark();
    auto notifier = makeNotifier();
    EXPECT_FALSE(notifier->connectToDevice("dev-1"));
    EXPECT_FALSE(notifier->isSubscribed());
    std::weak_ptr<TQHostNotifier> weak = notifier;
    notifier.reset();
    EXPECT_TRUE(weak.expired()) << "no subscription holds it";

    const auto lines = log.lines(from);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].message, kSubscribing);
    EXPECT_EQ(lines[1].level, 3);
    EXPECT_EQ(lines[1].message, c.error);
    EXPECT_EQ(lines[2].level, 7);
    EXPECT_EQ(lines[2].message, kDealloc);
    EXPECT_EQ(lines[2].function, "dealloc");
  }
}

// ---- Following the device ----

TEST_F(NotifierTest, KeptDeviceDetachesAndReturnsTheSearchRunsInsideTheNoticeAndObservesAgain) {
  auto delegate = std::make_shared<RecordingDelegate>();
  uint64_t first = 0;
  auto notifier = listeningNotifier("dev-1", &first, delegate);
  auto firstEnd = observingEnd(first);
  ASSERT_TRUE(firstEnd);

  const size_t from = log.mark();
  std::atomic<uint64_t> second{0};
  {
    ActWhenLogged reattach(log, searching("dev-1"), 2,
                           [&] { second = broker->attach("dev-1", kKNInterfaceCable); });
    ASSERT_TRUE(broker->detach(first));
    EXPECT_TRUE(runLoopUntil([&] { return log.count(kStarted) == 2; }, 20.0));
  }
  EXPECT_EQ(log.messages(from),
            (std::vector<std::string>{kReceived, detaching("dev-1"), searching("dev-1"), kReceived,
                                      handling("dev-1", "cable"), kFound, kReceiving, kStarted}));
  EXPECT_EQ(log.find(detaching("dev-1")).level, 7);
  EXPECT_EQ(idOf(notifier), second.load());
  EXPECT_TRUE(notifier->isSubscribed());
  EXPECT_EQ(broker->listenerCount(), 1u);

  auto secondEnd = observingEnd(second);
  ASSERT_TRUE(secondEnd);
  EXPECT_FALSE(firstEnd->relay(kIdleWake)) << "the old attachment's connection is gone";
  ASSERT_TRUE(secondEnd->relay(kIdleWake));
  EXPECT_TRUE(delegate->waitForName(kIdleWake));
}

// A start that fails is tried again after the retry pause, not only at the
// next detachment: while the device is attached the notifier is listening,
// or waiting for its next attempt.
TEST_F(NotifierTest, FailedRestartAfterADetachmentIsTriedAgainAfterTheRetryPause) {
  struct Case {
    const char* name;
    Broker::Request request;
    KNError code;
    std::string error;  // the level-3 line of each failed attempt
  };
  const std::vector<Case> cases = {
      {"service start", Broker::Request::StartService, kKNErrorServiceNotFound,
       "Could not start service on device: service not found"},
      {"session start", Broker::Request::StartSession, kKNErrorUnknown,
       "Could not start session with device: unknown error"},
      {"connect", Broker::Request::Connect, kKNErrorBrokerUnreachable,
       "Could not connect to attached device: broker unreachable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto delegate = std::make_shared<RecordingDelegate>();
    uint64_t first = 0;
    auto notifier = retryingNotifier(&first, delegate);
    broker->failNext(c.request, 2, c.code);

    const size_t from = log.mark();
    std::atomic<uint64_t> second{0};
    const auto start = std::chrono::steady_clock::now();
    {
      ActWhenLogged reattach(log, searching("dev-1"), log.count(searching("dev-1")) + 1,
                             [&] { second = broker->attach("dev-1", kKNInterfaceCable); });
      ASSERT_TRUE(broker->detach(first));
      ASSERT_TRUE(runLoopUntil(
          [&] {
            return second != 0 && notifier->isListening() &&
                   KNDeviceGetDeviceID(notifier->listeningDevice()) == second;
          },
          20.0));
    }
    // Two failed starts, each followed by the pause, then the one that listens.
    EXPECT_GE(secondsSince(start), 2 * kPauseSeconds);
    const auto messages = log.messages(from);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), c.error), 2);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), kStarted), 1);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), kSubscribing), 0)
        << "the subscription lasts";
    EXPECT_EQ(messages.back(), kStarted);
    EXPECT_FALSE(notifier->retryScheduled());
    EXPECT_EQ(KNDeviceGetDeviceID(notifier->listeningDevice()), second.load());
    auto end = observingEnd(second);
    ASSERT_TRUE(end);
    ASSERT_TRUE(end->relay(kIdleWake));
    EXPECT_TRUE(delegate->waitForName(kIdleWake));
    retire(notifier);
    broker->detach(second);
  }
}

// The first connect fails after subscribing: the answer is still false,
// and the notifier, which keeps its subscription, tries again by itself.
TEST_F(NotifierTest, FailedFirstConnectIsTriedAgainAfterThePauseUntilItListens) {
  struct Case {
    const char* name;
    int failures;
    std::function<void(TQHostNotifier&, std::atomic<int>&)> inject;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the service start fails twice", 2,
       [this](TQHostNotifier&, std::atomic<int>&) {
         broker->failNext(Broker::Request::StartService, 2, kKNErrorServiceNotFound);
       },
       "Could not start service on device: service not found"},
      {"listening fails once", 1,
       [](TQHostNotifier& notifier, std::atomic<int>& calls) {
         notifier.setNotificationIOForTesting(
             {[&calls](const std::shared_ptr<_KNDServiceConnection>& connection,
                       KNDNotificationCallback callback, KNDNotificationEndCallback ended,
                       void* context) {
                return calls++ == 0 ? kKNErrorUnknown
                                    : KNDSecureListenForNotificationsWithEnd(connection, callback,
                                                                             ended, context);
              },
              nullptr});
       },
       "Could not listen for notifications: unknown error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t from = log.mark();
    const uint64_t id = broker->attach("dev-1", kKNInterfaceCable);
    auto delegate = std::make_shared<RecordingDelegate>();
    auto notifier = makeNotifier();
    notifier->setRetryPauseMilliseconds(kPauseMs);
    std::atomic<int> calls{0};
    c.inject(*notifier, calls);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(notifier->connectToDevice("dev-1"));
    EXPECT_TRUE(notifier->isFollowing());
    EXPECT_TRUE(notifier->retryScheduled());
    notifier->setDelegate(delegate);
    ASSERT_TRUE(runLoopUntil([&] { return notifier->isListening(); }, 20.0));
    EXPECT_GE(secondsSince(start), c.failures * kPauseSeconds);
    EXPECT_EQ(log.count(c.error), static_cast<size_t>(c.failures));
    EXPECT_EQ(log.messages(from).back(), kStarted);
    EXPECT_EQ(broker->listenerCount(), 1u);
    // Each attempt started a notification connection; the last one listens.
    auto attachment = broker->attachment(id);
    std::shared_ptr<BrokerNotificationEnd> end;
    ASSERT_TRUE(runLoopUntil([&] {
      end = attachment->latestNotificationService();
      return end && end->waitForObserved(kIdleWake, 0);
    }));
    ASSERT_TRUE(end->relay(kIdleWake));
    EXPECT_TRUE(delegate->waitForName(kIdleWake));
    retire(notifier);
    broker->detach(id);
  }
}

// Cable replaces a kept Wi-Fi handle without a restart: the notification
// connection stays on Wi-Fi. When the Wi-Fi attachment goes, that
// connection ends with it, and the notifier starts a new one on the cable
// it keeps, at once.
TEST_F(NotifierTest, CableReplacesWifiWithoutRestartAndWhenWifiLeavesTheListenerMovesToCable) {
  auto delegate = std::make_shared<RecordingDelegate>();
  uint64_t wifi = 0;
  auto notifier = listeningNotifier("dev-1", &wifi, delegate, kKNInterfaceWiFi);
  auto wifiEnd = observingEnd(wifi);
  ASSERT_TRUE(wifiEnd);
  const auto connection = notifier->serviceConnection();
  ASSERT_TRUE(connection);

  const size_t from = log.mark();
  const uint64_t cable = broker->attach("dev-1", kKNInterfaceCable);
  ASSERT_TRUE(runLoopUntil([&] { return log.count(upgrading("dev-1")) == 1; }));
  EXPECT_EQ(log.messages(from),
            (std::vector<std::string>{kReceived, handling("dev-1", "cable"), upgrading("dev-1")}));
  EXPECT_EQ(log.find(upgrading("dev-1")).level, 7);
  EXPECT_EQ(idOf(notifier), cable);
  EXPECT_EQ(notifier->serviceConnection(), connection);
  EXPECT_EQ(KNDeviceGetDeviceID(notifier->listeningDevice()), wifi);
  EXPECT_EQ(broker->attachment(cable)->servicesStarted(), 0u);

  // The Wi-Fi attachment that cable replaced goes, and its connection with it.
  const size_t fromDetach = log.mark();
  ASSERT_TRUE(broker->detach(wifi));
  ASSERT_TRUE(runLoopUntil([&] { return log.count(kStarted) == 2; }));
  EXPECT_EQ(log.messages(fromDetach),
            (std::vector<std::string>{kReceived, detaching("dev-1"), kReceiving, kStarted}));
  EXPECT_EQ(idOf(notifier), cable);
  EXPECT_NE(notifier->serviceConnection(), connection);
  EXPECT_EQ(KNDeviceGetDeviceID(notifier->listeningDevice()), cable);
  EXPECT_FALSE(wifiEnd->relay(kIdleWake));
  auto cableEnd = observingEnd(cable);
  ASSERT_TRUE(cableEnd);
  ASSERT_TRUE(cableEnd->relay(kIdleWake));
  EXPECT_TRUE(delegate->waitForName(kIdleWake));
}

// An attachment whose interface is neither cable nor Wi-Fi is ignored with
// a warning: it is not taken, not remembered, and not moved to.
TEST_F(NotifierTest, AttachmentOfAnUnknownInterfaceIsIgnoredWithAWarning) {
  const uint64_t odd = broker->attach("dev-1", 7);
  const uint64_t cable = broker->attach("dev-1", kKNInterfaceCable);
  auto notifier = makeNotifier();
  ASSERT_TRUE(notifier->connectToDevice("dev-1"));
  const std::string ignored = "Ignoring attached device dev-1 over unknown interface 7";
  EXPECT_EQ(log.count(ignored), 1u);
  EXPECT_EQ(log.find(ignored).level, 4);
  EXPECT_EQ(log.find(ignored).function, "_handleAttachedDevice");
  EXPECT_EQ(log.count(handling("dev-1", "wifi")), 0u);
  EXPECT_EQ(idOf(notifier), cable);
  EXPECT_EQ(broker->attachment(odd)->servicesStarted(), 0u);

  // The cable goes: the odd attachment is still there, but the notifier
  // searches instead of moving to it.
  const size_t from = log.mark();
  std::atomic<uint64_t> wifi{0};
  {
    ActWhenLogged reattach(log, searching("dev-1"), 2,
                           [&] { wifi = broker->attach("dev-1", kKNInterfaceWiFi); });
    ASSERT_TRUE(broker->detach(cable));
    ASSERT_TRUE(runLoopUntil([&] { return log.count(kStarted) == 2; }, 20.0));
  }
  EXPECT_EQ(log.messages(from),
            (std::vector<std::string>{kReceived, detaching("dev-1"), searching("dev-1"), kReceived,
                                      handling("dev-1", "wifi"), kFound, kReceiving, kStarted}));
  EXPECT_EQ(idOf(notifier), wifi.load());
  EXPECT_EQ(broker->attachment(odd)->servicesStarted(), 0u);
}

// The kept attachment goes while the device is still attached the other
// way: that attachment was announced long ago and no attach notice will
// come for it, so the notifier moves to it at once instead of waiting.
TEST_F(NotifierTest, KeptAttachmentDetachesWhileAnotherRemainsTheNotifierMovesToIt) {
  struct Case {
    const char* name;
    uint32_t keptFirst;  // interface attached before connecting
    uint32_t later;      // interface attached after listening began
  };
  const std::vector<Case> cases = {
      {"cable kept, Wi-Fi ignored", kKNInterfaceCable, kKNInterfaceWiFi},
      {"Wi-Fi replaced by cable", kKNInterfaceWiFi, kKNInterfaceCable},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string identifier = "dev-" + std::to_string(i);
    auto delegate = std::make_shared<RecordingDelegate>();
    uint64_t firstID = 0;
    auto notifier = listeningNotifier(identifier, &firstID, delegate, c.keptFirst);
    ASSERT_TRUE(observingEnd(firstID));
    const size_t fromLater = log.mark();
    const uint64_t laterID = broker->attach(identifier, c.later);
    const char* laterName = c.later == kKNInterfaceCable ? "cable" : "wifi";
    ASSERT_TRUE(runLoopUntil([&] { return log.count(handling(identifier, laterName)) == 1; }));
    EXPECT_GT(log.mark(), fromLater);
    const uint64_t kept = idOf(notifier);
    const uint64_t other = kept == firstID ? laterID : firstID;
    EXPECT_EQ(KNDeviceGetInterfaceType(notifier->device()), kKNInterfaceCable);

    const size_t from = log.mark();
    const size_t started = log.count(kStarted);
    ASSERT_TRUE(broker->detach(kept));
    ASSERT_TRUE(runLoopUntil([&] { return log.count(kStarted) == started + 1; }));
    EXPECT_EQ(log.messages(from),
              (std::vector<std::string>{kReceived, detaching(identifier), kReceiving, kStarted}));
    EXPECT_EQ(idOf(notifier), other);
    auto end = observingEnd(other);
    ASSERT_TRUE(end);
    ASSERT_TRUE(end->relay(kIdleWake));
    EXPECT_TRUE(delegate->waitForName(kIdleWake));
    retire(notifier);
  }
}

// ---- The device closes the notification connection ----

std::string closedByDevice(const std::string& id) {
  return "Device " + id +
         " closed its notification connection; starting the notification service again";
}

// The device's notification service ends while the attachment stays: the
// notifier hears the end of its connection, starts a new notification
// service on the same attachment at once, and a wake reaches the delegate.
// When that start fails, the retry pause follows, as for every failed start.
TEST_F(NotifierTest, DeviceClosesTheNotificationConnectionAndTheNotifierListensAgain) {
  struct Case {
    const char* name;
    int failures;  // service starts that fail after the close
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the restart listens at once", 0, ""},
      {"the restart fails twice", 2, "Could not start service on device: service not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto delegate = std::make_shared<RecordingDelegate>();
    uint64_t id = 0;
    auto notifier = retryingNotifier(&id, delegate);
    const auto attachment = broker->attachment(id);
    const auto first = attachment->latestNotificationService();
    ASSERT_TRUE(first);
    const auto connection = notifier->serviceConnection();
    const size_t started = attachment->servicesStarted();
    if (c.failures)
      broker->failNext(Broker::Request::StartService, c.failures, kKNErrorServiceNotFound);

    const size_t from = log.mark();
    const size_t closedBefore = log.count(closedByDevice("dev-1"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(attachment->closeNotificationEnds(), 1u);
    ASSERT_TRUE(
        runLoopUntil([&] { return log.count(closedByDevice("dev-1")) == closedBefore + 1; }));
    if (c.failures) {
      EXPECT_FALSE(notifier->isListening()) << "deaf until a start listens again";
    }
    ASSERT_TRUE(runLoopUntil(
        [&] { return notifier->isListening() && notifier->serviceConnection() != connection; },
        20.0));

    const auto messages = log.messages(from);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), closedByDevice("dev-1"));
    EXPECT_EQ(log.find(closedByDevice("dev-1")).level, 5);
    EXPECT_EQ(messages.back(), kStarted);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), kStarted), 1);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), kSubscribing), 0)
        << "the subscription lasts";
    if (c.failures) {
      EXPECT_EQ(std::count(messages.begin(), messages.end(), c.error), c.failures);
      EXPECT_GE(secondsSince(start), c.failures * kPauseSeconds);
    }
    EXPECT_EQ(idOf(notifier), id) << "the same attachment";
    EXPECT_EQ(KNDeviceGetDeviceID(notifier->listeningDevice()), id);
    EXPECT_EQ(attachment->servicesStarted(), started + 1)
        << "one new notification service (failed ones start none)";
    EXPECT_FALSE(notifier->retryScheduled());
    EXPECT_FALSE(first->relay(kIdleWake)) << "the closed connection hears nothing";
    std::shared_ptr<BrokerNotificationEnd> second;
    ASSERT_TRUE(runLoopUntil([&] {
      second = attachment->latestNotificationService();
      return second && second != first && second->waitForObserved(kIdleWake, 0);
    }));
    ASSERT_TRUE(second->relay(kIdleWake));
    EXPECT_TRUE(delegate->waitForName(kIdleWake));
    retire(notifier);
    broker->detach(id);
  }
}

// An end that is not of the connection listened on now changes nothing:
// one that a later start replaced (the device closes it only afterwards),
// or one that the notifier itself ended with shutdown (the device's close
// met a moment before the invalidation).
TEST_F(NotifierTest, EndOfAConnectionThatIsNotTheCurrentOneChangesNothing) {
  struct Listened {
    std::shared_ptr<_KNDServiceConnection> connection;  // held, so that its reader runs on
    KNDNotificationEndCallback end = nullptr;
    void* context = nullptr;
  };
  struct Case {
    const char* name;
    // Makes a connection that is not current and gives the end of it.
    std::function<void(TQHostNotifier&, std::vector<Listened>&, BrokerAttachment&)> act;
  };
  const std::vector<Case> cases = {
      {"replaced by a later start, then closed by the device",
       [](TQHostNotifier& notifier, std::vector<Listened>& listened, BrokerAttachment& attachment) {
         const auto old = attachment.latestNotificationService();
         ASSERT_TRUE(notifier.connectToDevice("dev-1"));
         ASSERT_EQ(listened.size(), 2u);
         ASSERT_TRUE(old && old->close()) << "the old connection was still open";
       }},
      {"ended by shutdown, the end told late",
       [](TQHostNotifier& notifier, std::vector<Listened>& listened, BrokerAttachment&) {
         notifier.shutdown();
         listened.back().end(listened.back().connection, listened.back().context);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t id = broker->attach("dev-1", kKNInterfaceCable);
    auto notifier = makeNotifier();
    std::vector<Listened> listened;
    notifier->setNotificationIOForTesting(
        {[&listened](const std::shared_ptr<_KNDServiceConnection>& connection,
                     KNDNotificationCallback callback, KNDNotificationEndCallback ended,
                     void* context) {
           listened.push_back({connection, ended, context});
           return KNDSecureListenForNotificationsWithEnd(connection, callback, ended, context);
         },
         {}});
    ASSERT_TRUE(notifier->connectToDevice("dev-1"));
    ASSERT_TRUE(observingEnd(id));
    const auto attachment = broker->attachment(id);
    ASSERT_NO_FATAL_FAILURE(c.act(*notifier, listened, *attachment));
    const auto current = notifier->serviceConnection();
    const size_t started = attachment->servicesStarted();
    const size_t from = log.mark();
    // Whatever the end posted has run, and more time for a restart to show.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    runLoopUntil([&] { return std::chrono::steady_clock::now() >= until; }, 1.0);
    EXPECT_TRUE(log.messages(from).empty());
    EXPECT_EQ(attachment->servicesStarted(), started) << "no new notification service";
    EXPECT_EQ(notifier->serviceConnection(), current);
    EXPECT_TRUE(notifier->isListening());
    EXPECT_FALSE(notifier->retryScheduled());
    listened.clear();
    retire(notifier);
    broker->detach(id);
  }
}

// ---- Notifications ----

TEST_F(NotifierTest, RelayedNotificationsReachTheDelegateOnTheLibrarysThreadUnfiltered) {
  auto delegate = std::make_shared<RecordingDelegate>();
  uint64_t id = 0;
  auto notifier = listeningNotifier("dev-1", &id, delegate);
  auto end = observingEnd(id);
  ASSERT_TRUE(end);

  ASSERT_TRUE(end->relay(kIdleWake));
  ASSERT_TRUE(end->relay("org.example.elsewhere"));
  ASSERT_TRUE(delegate->waitForName("org.example.elsewhere"));

  const auto calls = delegate->calls();
  ASSERT_EQ(delegate->names(), (std::vector<std::string>{kIdleWake, "org.example.elsewhere"}));
  for (const auto& call : calls) {
    EXPECT_EQ(call.notifier, notifier.get());
    EXPECT_NE(call.thread, mainThread);
  }
  const auto line = log.find("Got notification " + kIdleWake);
  EXPECT_EQ(line.level, 6);
  EXPECT_EQ(line.function, "receivedNotification");
  EXPECT_EQ(line.thread, calls[0].thread);
}

TEST_F(NotifierTest, WithoutAResponsiveDelegateANotificationIsDroppedSilently) {
  struct Case {
    const char* name;
    bool setDelegate;
    bool responds;
    bool dropDelegate;
    bool clearDelegate;
  };
  const std::vector<Case> cases = {
      {"no delegate", false, true, false, false},
      {"delegate without the operation", true, false, false, false},
      {"delegate gone", true, true, true, false},
      {"delegate cleared", true, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto notifier = makeNotifier();
    auto delegate = std::make_shared<RecordingDelegate>(c.responds);
    if (c.setDelegate) notifier->setDelegate(delegate);
    if (c.clearDelegate) notifier->setDelegate({});
    std::weak_ptr<RecordingDelegate> weak = delegate;
    if (c.dropDelegate) delegate.reset();
    const size_t from = log.mark();
    notifier->receivedNotification(kIdleWake);
    EXPECT_TRUE(log.lines(from).empty());
    if (auto held = weak.lock()) {
      EXPECT_TRUE(held->calls().empty());
    }
    EXPECT_FALSE(notifier->delegateAndFlags().second.respondsToReceive);
  }
}

// The library's reader may deliver one more notification while the last
// reference to its notifier goes; the callback's context must not lead to
// freed memory then.
TEST_F(NotifierTest, NotificationArrivingAfterTheNotifierIsGoneIsDropped) {
  broker->attach("dev-1", kKNInterfaceCable);
  KNDNotificationCallback callback = nullptr;
  void* context = nullptr;
  // No weak reference kept (as makeNotifier keeps): the notifier's memory
  // is freed with it, so that a context pointing into it would show.
  auto notifier = TQHostNotifier::init();
  notifier->setNotificationIOForTesting(
      {[&](const std::shared_ptr<_KNDServiceConnection>& connection, KNDNotificationCallback cb,
           KNDNotificationEndCallback ended, void* ctx) {
         callback = cb;
         context = ctx;
         return KNDSecureListenForNotificationsWithEnd(connection, cb, ended, ctx);
       },
       {}});
  ASSERT_TRUE(notifier->connectToDevice("dev-1"));
  ASSERT_TRUE(callback);
  auto delegate = std::make_shared<RecordingDelegate>();
  notifier->setDelegate(delegate);
  callback("first", context);
  ASSERT_EQ(delegate->names(), std::vector<std::string>{"first"});

  retire(notifier);
  const size_t from = log.mark();
  callback("late", context);
  EXPECT_EQ(delegate->names(), std::vector<std::string>{"first"});
  EXPECT_TRUE(log.lines(from).empty());
}

TEST_F(NotifierTest, DelegateAndItsFlagChangeTogetherWhileNotificationsArrive) {
  auto responsive = std::make_shared<RecordingDelegate>(true);
  auto silent = std::make_shared<RecordingDelegate>(false);
  uint64_t id = 0;
  auto notifier = listeningNotifier("dev-1", &id, responsive);
  auto end = observingEnd(id);
  ASSERT_TRUE(end);

  constexpr int kRelays = 300;
  std::atomic<bool> relaying{true};
  std::thread relayer([&] {
    for (int i = 0; i < kRelays; ++i) EXPECT_TRUE(end->relay("n-" + std::to_string(i)));
    relaying = false;
  });
  for (int i = 0; relaying; ++i) {
    switch (i % 3) {
      case 0: notifier->setDelegate(responsive); break;
      case 1: notifier->setDelegate(silent); break;
      default: notifier->setDelegate({}); break;
    }
    std::this_thread::yield();
  }
  relayer.join();
  notifier->setDelegate(responsive);
  ASSERT_TRUE(end->relay("last"));
  ASSERT_TRUE(responsive->waitForName("last"));

  EXPECT_TRUE(silent->calls().empty()) << "a delegate was called with another's flag";
  // What reached the responsive delegate came in the order relayed.
  const auto names = responsive->names();
  int previous = -1;
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    const int n = std::stoi(names[i].substr(2));
    EXPECT_GT(n, previous);
    previous = n;
  }
}

// ---- Holds and the end of the subscription ----

TEST_F(NotifierTest, ReleasedByItsOwnerItLivesWhileSubscribedAndStillFollowsTheDevice) {
  auto delegate = std::make_shared<RecordingDelegate>();
  uint64_t first = 0;
  auto notifier = listeningNotifier("dev-1", &first, delegate);
  ASSERT_TRUE(observingEnd(first));
  std::weak_ptr<TQHostNotifier> weak = notifier;
  notifier.reset();
  EXPECT_FALSE(weak.expired()) << "the subscription holds it";
  EXPECT_EQ(log.count(kDealloc), 0u);

  std::atomic<uint64_t> second{0};
  {
    ActWhenLogged reattach(log, searching("dev-1"), 2,
                           [&] { second = broker->attach("dev-1", kKNInterfaceCable); });
    ASSERT_TRUE(broker->detach(first));
    EXPECT_TRUE(runLoopUntil([&] { return log.count(kStarted) == 2; }, 20.0));
  }
  auto end = observingEnd(second);
  ASSERT_TRUE(end);
  ASSERT_TRUE(end->relay(kIdleWake));
  EXPECT_TRUE(delegate->waitForName(kIdleWake));
  // The library's reader holds the notifier while it calls the delegate;
  // once it has let go only the subscription holds it, and the broker's
  // end must take it away with the stopped notice.
  ASSERT_TRUE(waitUntil([&] { return weak.use_count() == 1; })) << weak.use_count() << " holds";

  const size_t from = log.mark();
  broker->stop();
  ASSERT_TRUE(runLoopUntil([&] { return weak.expired(); }));
  EXPECT_EQ(log.messages(from), (std::vector<std::string>{kReceived, kUnsubscribing, kDealloc}));
  EXPECT_EQ(log.find(kUnsubscribing).level, 7);
}

TEST_F(NotifierTest, StoppedNoticeOfAnEarlierSubscriptionLeavesTheCurrentOne) {
  uint64_t first = 0;
  auto notifier = listeningNotifier("dev-1", &first);
  notifier->unsubscribeForNotifications();
  EXPECT_FALSE(notifier->isSubscribed());
  // Subscribed again before the first subscription's stopped notice came.
  const size_t from = log.mark();
  ASSERT_TRUE(notifier->connectToDevice("dev-1"));
  EXPECT_EQ(log.count(kSubscribing), 2u);
  // The old subscription's stopped notice, then the new one's attach notice.
  ASSERT_TRUE(runLoopUntil([&] {
    const auto messages = log.messages(from);
    return std::count(messages.begin(), messages.end(), kReceived) >= 2;
  }));
  EXPECT_EQ(log.count(kUnsubscribing), 1u) << "the current subscription is not ended";
  EXPECT_TRUE(notifier->isSubscribed());
  // The broker sees the first listener's socket close on a thread of its own.
  EXPECT_TRUE(broker->waitForListeners(1, testsupport::kWaitPatienceSeconds));

  std::weak_ptr<TQHostNotifier> weak = notifier;
  notifier.reset();
  EXPECT_FALSE(weak.expired()) << "the current subscription still holds it";
  std::atomic<uint64_t> second{0};
  {
    ActWhenLogged reattach(log, searching("dev-1"), 2,
                           [&] { second = broker->attach("dev-1", kKNInterfaceCable); });
    ASSERT_TRUE(broker->detach(first));
    EXPECT_TRUE(runLoopUntil([&] { return log.count(kStarted) == 3; }, 20.0));
  }
  EXPECT_TRUE(observingEnd(second));
}

// The broker restarts on the same socket: every connection ends and the
// subscription stops. The notifier subscribes again at once and, while the
// broker does not answer yet, after each retry pause; once subscribed it
// finds the device and listens again, and that one subscription lasts.
TEST_F(NotifierTest, AfterTheBrokerRestartsTheNotifierSubscribesAgainAndListens) {
  struct Case {
    const char* name;
    int unanswered;  // attempts that find no broker
  };
  for (const Case& c : {Case{"back at once", 0}, Case{"back after two attempts", 2}}) {
    SCOPED_TRACE(c.name);
    auto delegate = std::make_shared<RecordingDelegate>();
    uint64_t id = 0;
    auto notifier = retryingNotifier(&id, delegate);
    const std::string path = broker->socketPath();

    const size_t from = log.mark();
    const size_t unreachable = log.count(kUnreachable);
    broker->stop();
    // Its stopped notice; the first new attempt is posted behind it.
    ASSERT_TRUE(runLoopUntil([&] { return !notifier->isListening(); }));
    if (c.unanswered > 0) {
      ASSERT_TRUE(runLoopUntil([&] { return log.count(kUnreachable) == unreachable + 1; }));
      const auto firstFailure = std::chrono::steady_clock::now();
      ASSERT_TRUE(runLoopUntil([&] { return log.count(kUnreachable) == unreachable + 2; }));
      EXPECT_GE(secondsSince(firstFailure), kPauseSeconds);
      EXPECT_FALSE(notifier->isSubscribed());
      EXPECT_FALSE(notifier->device()) << "the attachments went with the broker";
    }
    broker = Broker::start(path);
    ASSERT_TRUE(broker);
    id = broker->attach("dev-1", kKNInterfaceCable);
    ASSERT_TRUE(runLoopUntil([&] { return notifier->isListening(); }, 20.0));

    std::vector<std::string> expected{kReceived, kUnsubscribing};
    for (int i = 0; i < c.unanswered; ++i) {
      expected.push_back(kSubscribing);
      expected.push_back(kUnreachable);
    }
    for (const std::string& line : {kSubscribing, searching("dev-1"), kReceived,
                                    handling("dev-1", "cable"), kFound, kReceiving, kStarted})
      expected.push_back(line);
    EXPECT_EQ(log.messages(from), expected);
    EXPECT_EQ(idOf(notifier), id);

    auto end = observingEnd(id);
    ASSERT_TRUE(end);
    ASSERT_TRUE(end->relay(kIdleWake));
    EXPECT_TRUE(delegate->waitForName(kIdleWake));
    // One lasting subscription while this broker lives: no attempt follows.
    const size_t subscriptions = log.count(kSubscribing);
    runLoopUntil([] { return false; }, 3 * kPauseSeconds);
    EXPECT_EQ(broker->listenerCount(), 1u);
    EXPECT_EQ(log.count(kSubscribing), subscriptions);
    EXPECT_FALSE(notifier->retryScheduled());
    retire(notifier);
    broker->detach(id);
  }
}

// A failed start leaves a retry due after a long pause; the broker then
// restarts. The subscription's loss asks for an attempt at once, which
// replaces the later one: the notifier listens again long before that
// pause is over, and the replaced attempt does nothing when its time comes.
TEST_F(NotifierTest, TheBrokerGoingAwayDuringARetryPauseBringsTheAttemptForward) {
  constexpr long kLongPauseMs = 60000;
  broker->attach("dev-1", kKNInterfaceCable);
  auto delegate = std::make_shared<RecordingDelegate>();
  auto notifier = makeNotifier();
  notifier->setRetryPauseMilliseconds(kLongPauseMs);
  notifier->setDelegate(delegate);
  broker->failNext(Broker::Request::StartService, 1, kKNErrorServiceNotFound);
  EXPECT_FALSE(notifier->connectToDevice("dev-1"));
  ASSERT_TRUE(notifier->retryScheduled());
  ASSERT_TRUE(notifier->isSubscribed());

  const std::string path = broker->socketPath();
  broker->stop();
  broker = Broker::start(path);
  ASSERT_TRUE(broker);
  const uint64_t again = broker->attach("dev-1", kKNInterfaceCable);
  ASSERT_TRUE(runLoopUntil([&] { return notifier->isListening(); }, 10.0))
      << "the attempt waited for the pause of the failed start";
  EXPECT_FALSE(notifier->retryScheduled());
  auto end = observingEnd(again);
  ASSERT_TRUE(end);
  ASSERT_TRUE(end->relay(kIdleWake));
  EXPECT_TRUE(delegate->waitForName(kIdleWake));
  retire(notifier);
  broker->detach(again);
}

// A notifier that nobody holds any more goes with its subscription's
// stopped notice: its retry holds it only weakly.
TEST_F(NotifierTest, BrokerDiesUnderAReleasedNotifierWhichGoesWithItsSubscription) {
  uint64_t id = 0;
  auto notifier = listeningNotifier("dev-1", &id);
  notifier->setRetryPauseMilliseconds(kPauseMs);
  std::weak_ptr<TQHostNotifier> weak = notifier;
  notifier.reset();
  const size_t from = log.mark();
  broker->stop();
  ASSERT_TRUE(runLoopUntil([&] { return weak.expired(); }));
  runLoopUntil([] { return false; }, 3 * kPauseSeconds);
  EXPECT_EQ(log.messages(from), (std::vector<std::string>{kReceived, kUnsubscribing, kDealloc}));
  EXPECT_EQ(log.find(kUnsubscribing).level, 7);
}

TEST_F(NotifierTest, BrokerDiesDuringTheFirstSearchAndTheWaitEnds) {
  auto notifier = makeNotifier();
  bool connected = true;
  {
    ActWhenLogged die(log, searching("dev-1"), 1, [&] { broker->stop(); });
    connected = notifier->connectToDevice("dev-1");
  }
  EXPECT_FALSE(connected);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{kSubscribing, searching("dev-1"), kReceived,
                                                      kUnsubscribing, kNotFound}));
  EXPECT_FALSE(notifier->isSubscribed());
  std::weak_ptr<TQHostNotifier> weak = notifier;
  notifier.reset();
  EXPECT_TRUE(weak.expired());
}

TEST_F(NotifierTest, BrokerDiesDuringTheSearchInsideADetachNoticeOfAReleasedNotifier) {
  uint64_t id = 0;
  auto notifier = listeningNotifier("dev-1", &id);
  std::weak_ptr<TQHostNotifier> weak = notifier;
  notifier.reset();

  const size_t from = log.mark();
  {
    ActWhenLogged die(log, searching("dev-1"), 2, [&] { broker->stop(); });
    ASSERT_TRUE(broker->detach(id));
    EXPECT_TRUE(runLoopUntil([&] { return weak.expired(); }, 20.0));
  }
  // The wait ends with the subscription, and the notifier goes only after
  // the notice it was waiting in has returned.
  EXPECT_EQ(log.messages(from),
            (std::vector<std::string>{kReceived, detaching("dev-1"), searching("dev-1"), kReceived,
                                      kUnsubscribing, kNotFound, kDealloc}));
}

TEST_F(NotifierTest, ShutdownInvalidatesTheConnectionAndChangesNothingElse) {
  auto idle = makeNotifier();
  idle->shutdown();  // no connection: nothing to do
  EXPECT_FALSE(idle->serviceConnection());

  uint64_t id = 0;
  auto notifier = listeningNotifier("dev-1", &id);
  auto end = observingEnd(id);
  ASSERT_TRUE(end);
  const auto connection = notifier->serviceConnection();
  notifier->shutdown();
  EXPECT_TRUE(end->waitForEnd(testsupport::kWaitPatienceSeconds))
      << "the device's end sees the connection close";
  EXPECT_EQ(notifier->serviceConnection(), connection);
  EXPECT_TRUE(notifier->isSubscribed());
  EXPECT_EQ(idOf(notifier), id);
}

// The notifier's operations belong to the thread that made it: called on
// another, each aborts with one line that names it and both threads.
TEST(TQHostNotifierDeathTest, OperationOffTheNotifiersThreadAbortsWithOneLine) {
  const std::shared_ptr<TQHostNotifier> notifier = TQHostNotifier::init();
  const std::vector<testsupport::LoopThreadCase> cases = {
      {"connectToDevice", [&] { notifier->connectToDevice("dev-1"); }},
      {"setDelegate", [&] { notifier->setDelegate({}); }},
      {"setRetryPauseMilliseconds", [&] { notifier->setRetryPauseMilliseconds(1); }},
      {"unsubscribeForNotifications", [&] { notifier->unsubscribeForNotifications(); }},
      {"shutdown", [&] { notifier->shutdown(); }},
  };
  testsupport::expectEachAbortsOffTheLoopThread("TQHostNotifier", cases);
  // On its own thread the same calls go through.
  notifier->setRetryPauseMilliseconds(1);
  notifier->shutdown();
  EXPECT_FALSE(notifier->isSubscribed());
}

}  // namespace
