// Finding the device and starting the sync service, against the in-process
// broker: the wait and its settling pass, other devices, cable over Wi-Fi,
// detachments, a failing subscription, every failing step of the service
// start with what it undoes, and the holds that keep a link alive. Every
// test ends by checking that each link it made was destroyed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "broker/BrokerFixture.h"
#include "link/LinkTestSupport.h"

namespace {

using linktest::LogCapture;
using linktest::LogLine;
using linktest::runMainUntil;

// The tests compare these texts as whole messages, so a changed word in the link's logging must be
// changed here too. The level expected with each one is written at the comparison, not here.
const char* const kSubscribing = "Subscribing for KNDeviceNotifications";
const char* const kNotice = "Device notification received";
const char* const kFound = "Runloop finished. A device was found.";
const char* const kNotFound = "Runloop finished. A device was NOT found.";
const char* const kStarted = "Service started";
const char* const kStopped = "Notifications stopped";
const char* const kDealloc = "TQHostLink dealloc";

std::string searching(const std::string& identifier) {
  return "Starting runloop to search for device " + identifier + ". Running for a long time";
}
// `how` is "cable" or "wifi"; "dev-A" with "cable" gives "Handling attached device dev-A over
// cable".
std::string handling(const std::string& identifier, const char* how) {
  return "Handling attached device " + identifier + " over " + how;
}

// Ties the lifetime check to link creation: makeLink() notes a weak reference, and TearDown()
// stops the broker, runs the main loop and then expects those references to have expired. A link
// made by calling TQHostLink::init() directly in a test would escape that check.
class LinkDiscoveryTest : public BrokerTest {
 protected:
  std::shared_ptr<TQHostLink> makeLink() {
    auto link = TQHostLink::init();
    // Stored as a weak reference, so the test's own shared_ptr still decides when the link may go.
    _made.push_back(link);
    return link;
  }

  // The broker's requests about `deviceID`, as "Name:result".
  std::vector<std::string> requestsFor(uint64_t deviceID) const {
    std::vector<std::string> out;
    // Matches on the numeric ID, not the identifier string, so two attachments of the same
    // identifier can be told apart. A request that succeeded reads "Connect:0"; one refused with
    // code 2 reads "Connect:2".
    for (const auto& r : broker->requests())
      if (r.deviceID == deviceID) out.push_back(r.request + ":" + std::to_string(r.result));
    return out;
  }

  void TearDown() override {
    // The broker's end closes every service connection, so link threads end;
    // the main loop then runs what the links posted, including the
    // subscriptions' stopped records.
    if (broker) broker->stop();
    // The result is not checked here: if the wait gives up, the loop below reports which links are
    // still alive. With no links made, the condition holds at once.
    runMainUntil([&] {
      for (const auto& weak : _made)
        if (!weak.expired()) return false;
      return true;
    });
    // EXPECT rather than ASSERT, so one surviving link does not hide the others and the base
    // class's TearDown() still runs.
    for (size_t i = 0; i < _made.size(); ++i)
      EXPECT_TRUE(_made[i].expired()) << "link " << i << " was never destroyed";
    BrokerTest::TearDown();
  }

  // Belongs to the fixture, so it is still there while TearDown() runs. Tests with a single link
  // compare the whole capture; those that loop over cases call take() first to drop the previous
  // case's lines.
  LogCapture logs;

 private:
  std::vector<std::weak_ptr<TQHostLink>> _made;
};

TEST_F(LinkDiscoveryTest, DevicePresentBeforeTheWaitIsFoundAndItsServiceStarted) {
  const uint64_t id = broker->attach("dev-A", kKNInterfaceCable);
  auto link = makeLink();
  // ASSERT, because the checks that follow use the device handle and the service connection, which
  // a failed start need not leave behind.
  ASSERT_TRUE(link->connectToDevice("dev-A"));

  EXPECT_EQ(KNDeviceGetDeviceID(link->device()), id);
  EXPECT_EQ(link->deviceIdentifier(), "dev-A");
  ASSERT_TRUE(link->serviceConnection());
  // Looks from the device's side of the broker, with a bounded wait, so the service is shown to
  // have been reached there and not just to have a connection object on the host.
  EXPECT_TRUE(broker->attachment(id)->waitForService(kKNSyncServiceName,
                                                     testsupport::kWaitPatienceSeconds));
  // A LogLine here is level, function, message and thread. Function and thread are left empty
  // although the captured lines have them, so this comparison rests on level and message; the
  // function names are checked separately below.
  EXPECT_EQ(logs.lines(), (std::vector<LogLine>{{7, "", kSubscribing, {}},
                                                {6, "", searching("dev-A"), {}},
                                                {6, "", kNotice, {}},
                                                {7, "", handling("dev-A", "cable"), {}},
                                                {6, "", kFound, {}},
                                                {7, "", kStarted, {}}}));
  // Each line names the operation that logs it.
  EXPECT_EQ(logs.find(kSubscribing).function, "_loadDeviceForIdentifier");
  EXPECT_EQ(logs.find(kNotice).function, "_KNDeviceNotification");
  EXPECT_EQ(logs.find(handling("dev-A", "cable")).function, "_handleAttachedDevice");
  EXPECT_EQ(logs.find(kStarted).function, "connectToDevice");
  // Only the service connection is kept: the session and the device
  // connection last just as long as the start.
  EXPECT_EQ(requestsFor(id),
            (std::vector<std::string>{"Connect:0", "ValidatePairing:0", "StartSession:0",
                                      "StartService:0", "StopSession:0", "Disconnect:0"}));
  EXPECT_EQ(broker->sessionCount(), 0u);

  // The subscription holds the link until its stopped record has been
  // handled; the link then goes on the main thread, after that record.
  std::weak_ptr<TQHostLink> weak = link;
  // Gives up the test's one strong reference. The check on the next line must come before the main
  // loop runs again, since running it is what lets the link go.
  link.reset();
  EXPECT_FALSE(weak.expired());
  ASSERT_TRUE(runMainUntil([&] { return weak.expired(); }));
  const auto lines = logs.lines();
  // Guards the index below: with fewer than two lines, `lines.size() - 2` would wrap around to a
  // huge unsigned value.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2].message, kStopped);
  EXPECT_EQ(lines.back().message, kDealloc);
  EXPECT_EQ(lines.back().thread, std::this_thread::get_id());
}

TEST_F(LinkDiscoveryTest, OtherDevicesAndOtherTasksEndOnePassAndTheWaitGoesOn) {
  broker->attach("other", kKNInterfaceCable);
  // Filled in by the posted task, as the ID does not exist until the device attaches during the
  // wait. Capturing it by reference works because connectToDevice() runs the loop while this frame
  // is alive.
  uint64_t wanted = 0;
  bool taskRan = false;
  // Already waiting on the main loop: it runs in the first pass, and the
  // wanted device attaches only then, behind the other device's record.
  RunLoop::main()->post([&] {
    taskRan = true;
    wanted = broker->attach("dev-A", kKNInterfaceWiFi);
  });
  auto link = makeLink();
  ASSERT_TRUE(link->connectToDevice("dev-A"));
  EXPECT_TRUE(taskRan);
  EXPECT_EQ(KNDeviceGetDeviceID(link->device()), wanted);
  EXPECT_EQ(logs.lines(), (std::vector<LogLine>{{7, "", kSubscribing, {}},
                                                {6, "", searching("dev-A"), {}},
                                                {6, "", kNotice, {}},  // "other": nothing more
                                                {6, "", kNotice, {}},
                                                {7, "", handling("dev-A", "wifi"), {}},
                                                {6, "", kFound, {}},
                                                {7, "", kStarted, {}}}));
}

// An interface that is neither cable nor Wi-Fi (3 here) is ignored with a
// warning, whichever comes first.
TEST_F(LinkDiscoveryTest, SecondAttachmentInTheSettlingPassReplacesOnlyWiFiByCable) {
  // `first` and `second` are the interfaces in order of attachment; `secondKept` says which of the
  // two handles the link must end up with.
  struct Case {
    uint32_t first;
    uint32_t second;
    bool secondKept;
  };
  // The second handle wins in two ways: cable replaces a kept Wi-Fi handle, or the first was
  // ignored and nothing was kept yet. Equal interfaces keep the first, so a later duplicate does
  // not displace a handle already chosen.
  const Case cases[] = {
      {kKNInterfaceWiFi, kKNInterfaceCable, true},
      {kKNInterfaceCable, kKNInterfaceWiFi, false},
      {kKNInterfaceCable, kKNInterfaceCable, false},
      {kKNInterfaceWiFi, kKNInterfaceWiFi, false},
      {kKNInterfaceWiFi, 3, false},
      {3, kKNInterfaceCable, true},
  };
  // Builds the line expected right after a notice. Interface 3 for "dev-5" gives the level-4 line
  // "Ignoring attached device dev-5 over unknown interface 3"; the two known interfaces give level
  // 7.
  auto noticed = [](const std::string& identifier, uint32_t interface) -> LogLine {
    if (interface == kKNInterfaceCable) return {7, "", handling(identifier, "cable"), {}};
    if (interface == kKNInterfaceWiFi) return {7, "", handling(identifier, "wifi"), {}};
    return {4,
            "",
            "Ignoring attached device " + identifier + " over unknown interface " +
                std::to_string(interface),
            {}};
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string identifier = "dev-" + std::to_string(n++);
    SCOPED_TRACE(identifier);
    // Both attachments are made before the link subscribes, so both notices are already due when
    // the wait begins: the first usable one ends the wait, and one behind it falls to the settling
    // pass.
    const uint64_t first = broker->attach(identifier, c.first);
    const uint64_t second = broker->attach(identifier, c.second);
    logs.take();
    auto link = makeLink();
    ASSERT_TRUE(link->connectToDevice(identifier));
    const uint64_t kept = c.secondKept ? second : first;
    EXPECT_EQ(KNDeviceGetDeviceID(link->device()), kept);
    // Shows that the service start itself went to the kept handle, beyond device() merely
    // returning it.
    EXPECT_EQ(requestsFor(kept).front(), "Connect:0");
    std::vector<LogLine> expected = {{7, "", kSubscribing, {}}, {6, "", searching(identifier), {}},
                                     {6, "", kNotice, {}},      noticed(identifier, c.first),
                                     {6, "", kNotice, {}},      noticed(identifier, c.second)};
    // `secondKept` alone is not enough: in the row {3, cable} the second handle is kept too, but
    // it replaces nothing, so no upgrade line is due.
    if (c.first == kKNInterfaceWiFi && c.secondKept)
      expected.push_back({7, "", "Upgrading link for " + identifier + " to cable over wifi", {}});
    expected.push_back({6, "", kFound, {}});
    expected.push_back({7, "", kStarted, {}});
    EXPECT_EQ(logs.lines(), expected);
    link.reset();
    // Waits for this case's subscription to end before the handles are detached, so the
    // detachments below come after it.
    ASSERT_TRUE(runMainUntil([&] { return logs.count(kStopped) == 1; }));
    broker->detach(first);
    broker->detach(second);
  }
}

TEST_F(LinkDiscoveryTest, DetachmentOfTheKeptHandleInTheSettlingPassFindsNoDevice) {
  const uint64_t id = broker->attach("dev-A", kKNInterfaceCable);
  // Runs in the first pass: the detachment follows the attachment's record.
  RunLoop::main()->post([&] { broker->detach(id); });
  auto link = makeLink();
  EXPECT_FALSE(link->connectToDevice("dev-A"));
  // The handling line is logged and yet no handle remains: what counts is the state after the
  // settling pass, not the first match.
  EXPECT_EQ(link->device(), nullptr);
  EXPECT_FALSE(link->serviceConnection());
  EXPECT_EQ(logs.lines(), (std::vector<LogLine>{{7, "", kSubscribing, {}},
                                                {6, "", searching("dev-A"), {}},
                                                {6, "", kNotice, {}},
                                                {7, "", handling("dev-A", "cable"), {}},
                                                {6, "", kNotice, {}},
                                                {6, "", kNotFound, {}}}));
  EXPECT_TRUE(requestsFor(id).empty()) << "no step of the service start ran";
}

TEST_F(LinkDiscoveryTest, DetachmentOfAnotherHandleInTheSettlingPassChangesNothing) {
  const uint64_t other = broker->attach("other", kKNInterfaceCable);
  const uint64_t wanted = broker->attach("dev-A", kKNInterfaceCable);
  // The detached ID differs from the kept one, so the link must compare handles and not drop its
  // device on just any detachment.
  RunLoop::main()->post([&] { broker->detach(other); });
  auto link = makeLink();
  ASSERT_TRUE(link->connectToDevice("dev-A"));
  EXPECT_EQ(KNDeviceGetDeviceID(link->device()), wanted);
  EXPECT_EQ(logs.count(kNotice), 3u);  // other attached, dev-A attached, other detached
  EXPECT_EQ(logs.count(kFound), 1u);
}

TEST_F(LinkDiscoveryTest, FailingSubscriptionLogsCodeAndTextAndNeedsNoWait) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string line;
  };
  // A path beside the real socket where nothing exists, which is what yields "No such file or
  // directory" in the first row.
  const std::string nowhere = socketPath() + ".missing";
  const Case cases[] = {
      {"no broker", [&] { setenv("KESTRANE_SOCKET", nowhere.c_str(), 1); },
       "Can't listen for mobile devices, error 7: broker unreachable: No such file or directory"},
      {"broker's own code and text",
       [&] { broker->failNext(Broker::Request::Listen, 1, 42, "listening is off"); },
       "Can't listen for mobile devices, error 42: listening is off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Restores the real path first, because the first case leaves the variable pointing at the
    // missing socket. Swapping this with arrange() would undo that case's setup.
    setenv("KESTRANE_SOCKET", socketPath().c_str(), 1);
    c.arrange();
    logs.take();
    auto link = makeLink();
    EXPECT_FALSE(link->connectToDevice("dev-A"));
    // There is no "Starting runloop" line: the failure returns before the wait is entered.
    EXPECT_EQ(logs.take(), (std::vector<LogLine>{{7, "", kSubscribing, {}}, {3, "", c.line, {}}}));
    // Nothing else holds the link: it goes with its owner's reference.
    std::weak_ptr<TQHostLink> weak = link;
    link.reset();
    // Checked without running the main loop, unlike after a successful subscription, where the
    // link outlives reset() until its stopped record is handled.
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(logs.take(), (std::vector<LogLine>{{7, "", kDealloc, {}}}));
  }
}

TEST_F(LinkDiscoveryTest, EachFailingStepOfTheServiceStartUndoesWhatTheTableSays) {
  using R = Broker::Request;
  // `paired` is handed to attach(); `connected` is the expected return value and also decides
  // whether a service connection and a "Service started" line must exist.
  struct Case {
    const char* what;
    std::function<void(Broker&)> arrange;
    bool paired;
    bool connected;
    std::vector<std::string> requests;
    std::vector<std::string> errors;  // the level-3 lines, in order
  };
  // Once Connect has succeeded, each row ends with a Disconnect request, whichever step failed.
  // Failures up to StartService make the start fail; those of StopSession and Disconnect come
  // after the service is open and leave it connected. The number after the colon is the injected
  // code, except for pairing, where the unpaired device itself produces 4. A code with no known
  // text and none from the broker, such as 78, is logged as "(null)".
  const Case cases[] = {
      {"connect",
       [](Broker& b) { b.failNext(R::Connect, 1, 2); },
       true,
       false,
       {"Connect:2"},
       {"Could not connect to attached device: no such device"}},
      {"connect, the broker's own code without text",
       [](Broker& b) { b.failNext(R::Connect, 1, 78); },
       true,
       false,
       {"Connect:78"},
       {"Could not connect to attached device: (null)"}},
      {"pairing",
       [](Broker&) {},
       false,
       false,
       {"Connect:0", "ValidatePairing:4", "Disconnect:0"},
       {"Attempt to connect to a unpaired device. Cowardly refusing to do so."}},
      {"session start",
       [](Broker& b) { b.failNext(R::StartSession, 1, 5); },
       true,
       false,
       {"Connect:0", "ValidatePairing:0", "StartSession:5", "Disconnect:0"},
       {"Could not start session with device: session not active"}},
      {"session start, the broker's text",
       [](Broker& b) { b.failNext(R::StartSession, 1, 77, "battery low"); },
       true,
       false,
       {"Connect:0", "ValidatePairing:0", "StartSession:77", "Disconnect:0"},
       {"Could not start session with device: battery low"}},
      {"service start: disconnected, the session not stopped on its own",
       [](Broker& b) { b.failNext(R::StartService, 1, 6); },
       true,
       false,
       {"Connect:0", "ValidatePairing:0", "StartSession:0", "StartService:6", "Disconnect:0"},
       {"Could not start service on device: service not found"}},
      {"session stop: only logged",
       [](Broker& b) { b.failNext(R::StopSession, 1, 1); },
       true,
       true,
       {"Connect:0", "ValidatePairing:0", "StartSession:0", "StartService:0", "StopSession:1",
        "Disconnect:0"},
       {"Could not stop session with device: unknown error"}},
      {"disconnect: only logged",
       [](Broker& b) { b.failNext(R::Disconnect, 1, 3); },
       true,
       true,
       {"Connect:0", "ValidatePairing:0", "StartSession:0", "StartService:0", "StopSession:0",
        "Disconnect:3"},
       {"Could not disconnect from the attached device: device not connected"}},
      {"session stop and disconnect",
       [](Broker& b) {
         // Both failures are armed together to show that a failed StopSession does not keep
         // Disconnect from being sent, and that both errors are logged in that order.
         b.failNext(R::StopSession, 1, 1);
         b.failNext(R::Disconnect, 1, 3);
       },
       true,
       true,
       {"Connect:0", "ValidatePairing:0", "StartSession:0", "StartService:0", "StopSession:1",
        "Disconnect:3"},
       {"Could not stop session with device: unknown error",
        "Could not disconnect from the attached device: device not connected"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string identifier = "dev-" + std::to_string(n++);
    const uint64_t id = broker->attach(identifier, kKNInterfaceCable, c.paired);
    // Armed after attaching and before connecting, so the failure meets this case's own request.
    c.arrange(*broker);
    logs.take();
    auto link = makeLink();
    EXPECT_EQ(link->connectToDevice(identifier), c.connected);
    EXPECT_EQ(requestsFor(id), c.requests);
    std::vector<std::string> errors;
    // Picks out the errors alone; the ordinary lines of a successful search are covered by the
    // first test.
    for (const auto& line : logs.lines())
      if (line.level == 3) errors.push_back(line.message);
    EXPECT_EQ(errors, c.errors);
    EXPECT_EQ(logs.count(kStarted), c.connected ? 1u : 0u);
    EXPECT_EQ(link->serviceConnection() != nullptr, c.connected);
    // The failure is met after the device was found: the handle stays
    // until the link goes.
    EXPECT_EQ(KNDeviceGetDeviceID(link->device()), id);
    // Matters most where StartService fails: no StopSession is sent there, so the session has to
    // end through the disconnect.
    EXPECT_TRUE(waitUntil([&] { return broker->sessionCount() == 0; }))
        << "a session was left open";
    link.reset();
    // The device was found, so the subscription is live and the link goes only once the main loop
    // has run; the handle is detached after that.
    ASSERT_TRUE(runMainUntil([&] { return logs.count(kDealloc) == 1; }));
    broker->detach(id);
  }
}

// A broker that goes away while the link waits ends the subscription: no
// attach notice can follow, so the wait ends and the host may try again.
TEST_F(LinkDiscoveryTest, BrokerGoneDuringTheWaitEndsTheWaitInsteadOfHanging) {
  // A second thread is needed because connectToDevice() blocks this one. Waiting for one listener
  // first puts the stop after the subscription, so this is not the unreachable-broker case.
  std::thread stopper([&] {
    // EXPECT lets the lambda go on to stop() even if no listener appears; an ASSERT would return
    // early and leave the broker running while the link waits.
    EXPECT_TRUE(broker->waitForListeners(1, 10.0));
    // TearDown() stops the broker once more, so stop() has to accept a second call.
    broker->stop();
  });
  auto link = makeLink();
  EXPECT_FALSE(link->connectToDevice("dev-A"));
  stopper.join();
  // The notice here carries the end of the subscription, not a device. The stopped line therefore
  // appears inside the wait, while the test still holds the link.
  EXPECT_EQ(logs.lines(), (std::vector<LogLine>{{7, "", kSubscribing, {}},
                                                {6, "", searching("dev-A"), {}},
                                                {6, "", kNotice, {}},
                                                {7, "", kStopped, {}},
                                                {6, "", kNotFound, {}}}));
}

}  // namespace
