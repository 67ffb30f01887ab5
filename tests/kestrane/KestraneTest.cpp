// The device-access library against the in-process broker: subscriptions
// and their records, the device operations and their failure codes, service
// connections used from several threads, notifications, and brokers that
// fail, lie or die.
#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>

#include "kestrane/KestraneTestSupport.h"
#include "platform/runtime/Thread.h"
#include "runtime/RuntimeFixtures.h"
#include "sim/broker/BrokerWire.h"

namespace {

// Runs the device-access library against a broker in the same process, so that a test can attach
// devices, inject refusals and faults, and check both ends of a connection. A test usually
// attaches a device, takes its handle from a record delivered on the run loop, then connects,
// starts a session and a service, and exchanges bytes with the broker's end. That order is a rule:
// a service needs a session, and a session needs a connection. Tests that need odd replies point
// KESTRANE_SOCKET at a scripted broker instead. The broker, that variable and the thread's run
// loop are shared state.
class KestraneTest : public BrokerTest {
 protected:
  // Attaches a device and answers its handle, found through a subscription.
  std::shared_ptr<_KNDevice> deviceFor(const std::string& identifier,
                                       uint32_t interface = kKNInterfaceCable, bool paired = true) {
    // Attaching before subscribing is fine: a new subscription is also told of the devices already
    // present, so the record cannot be missed.
    const uint64_t id = broker->attach(identifier, interface, paired);
    TestSubscription sub;
    EXPECT_EQ(sub.subscribe(), kKNSuccess);
    std::shared_ptr<_KNDevice> device;
    runLoopUntil([&] {
      // Matches by DeviceID and not by identifier, because one identifier may be attached several
      // times, as "dev" is in the broken-replies test, and a new subscription hears of all devices
      // still present.
      for (const auto& e : sub.log().entries)
        if (e.message == kKNDeviceAttached && KNDeviceGetDeviceID(e.device) == id)
          device = e.device;
      return device != nullptr;
    });
    // A device that never showed up is a non-fatal failure here and a null result, which is why
    // callers assert on the handle before they use it. The handle is shared, so it outlives the
    // local subscription.
    EXPECT_TRUE(device) << "no attached record for " << identifier;
    return device;
  }

  // Runs connect, pairing, session and service start; the connection, or null.
  std::shared_ptr<_KNDServiceConnection> startService(const std::shared_ptr<_KNDevice>& device,
                                                      const char* service = kKNSyncServiceName) {
    // The steps use EXPECT because a fatal ASSERT cannot be used in a function that returns a
    // value. After a failed step the later ones still run, and the connection stays null if the
    // start fails, so callers must check it.
    std::shared_ptr<_KNDServiceConnection> connection;
    EXPECT_EQ(KNDeviceConnect(device), kKNSuccess);
    EXPECT_EQ(KNDeviceValidatePairing(device), kKNSuccess);
    EXPECT_EQ(KNDeviceStartSession(device), kKNSuccess);
    EXPECT_EQ(KNDeviceSecureStartService(device, service, nullptr, &connection), kKNSuccess);
    return connection;
  }

  // The steps before a request under test, and the service start as a
  // step that answers its code (and a connection exactly on success).
  static void nothingBefore(const std::shared_ptr<_KNDevice>&) {}
  // Static and with one device parameter, so that its address fits the "before" column of the case
  // tables. A failed ASSERT leaves this helper alone, not the test that called it.
  static void connectBefore(const std::shared_ptr<_KNDevice>& d) {
    ASSERT_EQ(KNDeviceConnect(d), kKNSuccess);
  }
  // Leaves out the pairing check: a session start needs the connection, but not a pairing
  // validated first.
  static void sessionBefore(const std::shared_ptr<_KNDevice>& d) {
    ASSERT_EQ(KNDeviceConnect(d), kKNSuccess);
    ASSERT_EQ(KNDeviceStartSession(d), kKNSuccess);
  }
  // Cuts the four-argument service start down to the one-argument form of the "step" column. The
  // connection is local, so a successful start gives it up again on return.
  static KNError serviceStart(const std::shared_ptr<_KNDevice>& d) {
    std::shared_ptr<_KNDServiceConnection> connection;
    const KNError result = KNDeviceSecureStartService(d, kKNSyncServiceName, nullptr, &connection);
    // Compares two truths: a connection handed out with a failure code, or success with a null
    // connection, both fail here.
    EXPECT_EQ(connection != nullptr, result == kKNSuccess);
    return result;
  }

  // Gives the broker's side of the same attachment, found by the DeviceID that both sides share;
  // the tests take their service ends from it.
  std::shared_ptr<BrokerAttachment> attachmentOf(const std::shared_ptr<_KNDevice>& device) {
    return broker->attachment(KNDeviceGetDeviceID(device));
  }
};

// ---- Subscriptions and records -------------------------------------------

TEST_F(KestraneTest, RecordsComeInTheBrokersOrderWithOneHandlePerDeviceID) {
  // Two attachments of one identifier get two DeviceIDs, so the library must keep them apart
  // although "dev-a" names both.
  const uint64_t a = broker->attach("dev-a", kKNInterfaceCable, true);
  const uint64_t b = broker->attach("dev-a", kKNInterfaceWiFi, true);  // the same device, both ways
  TestSubscription sub;
  ASSERT_EQ(sub.subscribe(), kKNSuccess);
  // Waits until the broker counts this listener, so that the attach of c and the detach of a reach
  // it as live events, after the records for a and b, which were there before it.
  ASSERT_TRUE(broker->waitForListeners(1, testsupport::kWaitPatienceSeconds));
  const uint64_t c = broker->attach("dev-c", kKNInterfaceCable, false);
  ASSERT_TRUE(broker->detach(a));
  ASSERT_TRUE(sub.waitForRecords(4));

  const auto& e = sub.log().entries;
  ASSERT_EQ(e.size(), 4u);
  // Devices already present come first in the order they were attached, then the live events in
  // the order they happened: a, b, c attached, then a detached.
  const std::vector<std::pair<uint32_t, uint64_t>> expected = {{kKNDeviceAttached, a},
                                                               {kKNDeviceAttached, b},
                                                               {kKNDeviceAttached, c},
                                                               {kKNDeviceDetached, a}};
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(e[i].message, expected[i].first);
    EXPECT_EQ(KNDeviceGetDeviceID(e[i].device), expected[i].second);
    EXPECT_EQ(e[i].thread, std::this_thread::get_id()) << "delivered on the subscribing thread";
  }
  EXPECT_EQ(KNDeviceCopyDeviceIdentifier(e[0].device), "dev-a");
  EXPECT_EQ(KNDeviceGetInterfaceType(e[0].device), kKNInterfaceCable);
  EXPECT_EQ(KNDeviceCopyDeviceIdentifier(e[1].device), "dev-a");
  EXPECT_EQ(KNDeviceGetInterfaceType(e[1].device), kKNInterfaceWiFi);
  EXPECT_NE(e[0].device, e[1].device) << "two attachments, two handles";
  EXPECT_EQ(e[3].device, e[0].device) << "the detached record carries the attached record's handle";

  // A second subscription in the same process gets the very same handles.
  TestSubscription second;
  // Device a is gone by now, so this subscription starts with b and c alone. Its entries 0 and 1
  // therefore match entries 1 and 2 of the first log.
  ASSERT_EQ(second.subscribe(), kKNSuccess);
  ASSERT_TRUE(second.waitForRecords(2));
  EXPECT_EQ(second.log().entries[0].device, e[1].device);
  EXPECT_EQ(second.log().entries[1].device, e[2].device);
}

TEST_F(KestraneTest, RecordsWaitForTheSubscribersLoop) {
  TestSubscription sub;
  ASSERT_EQ(sub.subscribe(), kKNSuccess);
  ASSERT_TRUE(broker->waitForListeners(1, testsupport::kWaitPatienceSeconds));
  const auto& loop = RunLoop::current();
  // The count before the attach is the baseline, since the loop may already hold other work; a
  // rise above it shows that the record was queued.
  const size_t before = loop->pendingCount();
  broker->attach("dev-1", kKNInterfaceCable, true);
  // This wait must not run the loop, unlike runLoopUntil: the next check needs the record queued
  // and not yet delivered.
  ASSERT_TRUE(waitUntil([&] { return loop->pendingCount() > before; })) << "the record is posted";
  EXPECT_TRUE(sub.log().entries.empty()) << "nothing is delivered outside the loop";
  ASSERT_TRUE(sub.waitForRecords(1));
  EXPECT_EQ(sub.log().entries[0].message, kKNDeviceAttached);
}

TEST_F(KestraneTest, RecordsArriveInsideANestedRunOfTheLoopAndStoppedComesLast) {
  TestSubscription sub;
  ASSERT_EQ(sub.subscribe(), kKNSuccess);
  ASSERT_TRUE(broker->waitForListeners(1, testsupport::kWaitPatienceSeconds));
  bool outerDone = false;
  // The body is posted, so it runs from inside a run of the loop, and each runLoopUntil within it
  // is a nested run.
  RunLoop::current()->post([&] {
    // The log stamps its entries with this depth. It goes back to 0 before the outer run
    // continues, so a record delivered by the outer run would show 0 and fail the check below.
    sub.log().depth = 1;
    const uint64_t id = broker->attach("dev-1", kKNInterfaceCable, true);
    EXPECT_TRUE(runLoopUntil([&] { return sub.log().entries.size() >= 1; }));
    broker->detach(id);
    EXPECT_TRUE(runLoopUntil([&] { return sub.log().entries.size() >= 2; }));
    // Unsubscribing from inside: the stopped record comes through the same
    // (nested) run, after the records before it.
    KNDeviceNotificationUnsubscribe(sub.handle());
    // Waits for the stopped record before the task returns; otherwise the outer run would deliver
    // it and its depth would be 0.
    EXPECT_TRUE(runLoopUntil([&] { return sub.log().stopped(); }));
    sub.log().depth = 0;
    outerDone = true;
  });
  ASSERT_TRUE(runLoopUntil([&] { return outerDone; }));
  const auto& e = sub.log().entries;
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].message, kKNDeviceAttached);
  EXPECT_EQ(e[1].message, kKNDeviceDetached);
  EXPECT_EQ(e[2].message, kKNDeviceNotificationsStopped);
  // The stopped record concerns the subscription and not a device, so its handle is null.
  EXPECT_FALSE(e[2].device);
  for (const auto& entry : e) EXPECT_EQ(entry.depth, 1) << "delivered by the nested run";
  EXPECT_TRUE(broker->waitForListeners(0, testsupport::kWaitPatienceSeconds))
      << "unsubscribing closed the listening socket";
}

TEST_F(KestraneTest, UnsubscribeDropsUndeliveredRecordsAndStopsOnce) {
  TestSubscription sub;
  ASSERT_EQ(sub.subscribe(), kKNSuccess);
  ASSERT_TRUE(broker->waitForListeners(1, testsupport::kWaitPatienceSeconds));
  const auto& loop = RunLoop::current();
  const size_t before = loop->pendingCount();
  broker->attach("dev-1", kKNInterfaceCable, true);
  // Makes sure that the attach record is queued before unsubscribing. Without this wait the record
  // might not have arrived yet, and the test would not show that a queued one is dropped.
  ASSERT_TRUE(waitUntil([&] { return loop->pendingCount() > before; }));
  EXPECT_EQ(KNDeviceNotificationUnsubscribe(sub.handle()), kKNSuccess);
  EXPECT_EQ(KNDeviceNotificationUnsubscribe(sub.handle()), kKNSuccess)
      << "a second call does nothing";
  ASSERT_TRUE(runLoopUntil([&] { return sub.log().stopped(); }));
  // Runs the loop until 50 ms pass with nothing handled, so that a late attach record or a second
  // stopped record would be in the log before its size is checked.
  while (loop->runOnce(0.05) == RunLoop::RunResult::Handled) {
  }
  ASSERT_EQ(sub.log().entries.size(), 1u) << "the undelivered attach was dropped";
  EXPECT_EQ(sub.log().entries[0].message, kKNDeviceNotificationsStopped);
}

TEST_F(KestraneTest, RecordsGoToTheLoopOfTheThreadThatSubscribedAndItCanUnsubscribeFromAnother) {
  RecordLog log;  // touched by the worker alone until `finished`
  std::shared_ptr<_KNDeviceNotificationContext> handle;
  std::thread::id worker;
  // These flags order the access to the plain variables. The handle is written before subscribed
  // is set, and the log's last entry before finished, so this thread may read each after it has
  // seen the flag.
  std::atomic<bool> subscribed{false}, sawAttach{false}, finished{false};
  auto thread = Thread::make([&] {
    worker = std::this_thread::get_id();
    EXPECT_EQ(KNDeviceNotificationSubscribe(&RecordLog::callback, 0, 0, &log, &handle), kKNSuccess);
    subscribed = true;
    // The worker has to run its own loop: records are posted to the loop of the thread that
    // subscribed, and would stay queued if it merely slept.
    EXPECT_TRUE(runLoopUntil([&] { return !log.entries.empty(); }, 10.0));
    sawAttach = true;
    EXPECT_TRUE(runLoopUntil([&] { return log.stopped(); }, 10.0));
    finished = true;
  });
  ASSERT_TRUE(thread->start());
  ASSERT_TRUE(waitUntil([&] { return subscribed.load(); }));
  ASSERT_TRUE(broker->waitForListeners(1, testsupport::kWaitPatienceSeconds));
  broker->attach("dev-1", kKNInterfaceCable, true);
  ASSERT_TRUE(waitUntil([&] { return sawAttach.load(); }));
  // Called from the main thread, yet the stopped record still goes to the worker's loop, as the
  // thread check on each entry below confirms.
  EXPECT_EQ(KNDeviceNotificationUnsubscribe(handle), kKNSuccess);
  ASSERT_TRUE(waitUntil([&] { return finished.load(); }, 10.0));
  ASSERT_EQ(log.entries.size(), 2u);
  EXPECT_EQ(log.entries[0].message, kKNDeviceAttached);
  EXPECT_EQ(log.entries[1].message, kKNDeviceNotificationsStopped);
  for (const auto& e : log.entries) EXPECT_EQ(e.thread, worker);
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_TRUE(broker->waitForListeners(0, testsupport::kWaitPatienceSeconds));
}

TEST_F(KestraneTest, TheBrokerDyingEndsTheSubscriptionAndLaterCallsFailWithUnreachable) {
  auto device = deviceFor("dev-1");
  ASSERT_TRUE(device);
  TestSubscription sub;
  ASSERT_EQ(sub.subscribe(), kKNSuccess);
  ASSERT_TRUE(sub.waitForRecords(1));
  // Ends the subscription from the broker's side, without an unsubscribe; the loop must still
  // deliver a stopped record, so that a subscriber learns of it.
  broker->stop();
  ASSERT_TRUE(runLoopUntil([&] { return sub.log().stopped(); }));
  EXPECT_EQ(sub.log().entries.back().message, kKNDeviceNotificationsStopped);
  EXPECT_EQ(KNDeviceNotificationUnsubscribe(sub.handle()), kKNSuccess)
      << "after the broker ended it: nothing";

  // The handle stays usable after the broker is gone: an operation on it answers a code, just as a
  // new subscription does.
  EXPECT_EQ(KNDeviceConnect(device), kKNErrorBrokerUnreachable);
  TestSubscription late;
  EXPECT_EQ(late.subscribe(), kKNErrorBrokerUnreachable);
  EXPECT_EQ(KNDCopyErrorText(kKNErrorBrokerUnreachable), "broker unreachable");
}

// Each failure answers its code, and the text for the log line names the
// cause beside the code's fixed text where there is one.
TEST_F(KestraneTest, SubscribeFailures) {
  // Shortens the reply deadline so that the silent cases end quickly. The expected descriptions
  // below contain "200 ms", so the two must change together.
  const ScopedSetenv deadline("TQ_TEST_REPLY_DEADLINE_MS", "200");
  // A second path, because the real broker goes on listening at socketPath() while the silent one
  // takes this one.
  const std::string elsewhere = socketPath() + ".other";
  struct Case {
    const char* what;
    // Sets the failure up; what it answers lives until the subscription has failed.
    std::function<std::shared_ptr<void>()> arrange;
    KNError expected;
    // The full description: the code's own text, then a colon and the cause where one is known.
    const char* description;
  };
  // Returns a null pointer so that a table entry can use the call as its whole body; there is
  // nothing to keep alive for a changed path. The loop below sets the path back after each case.
  auto pointAt = [](const std::string& path) {
    setenv("KESTRANE_SOCKET", path.c_str(), 1);
    return nullptr;
  };
  // The returned function runs long after this call has ended, so it holds copies of the code and
  // the text and not references to the parameters.
  auto refusing = [&](int32_t code, std::string text = {}) {
    return [this, code, text]() -> std::shared_ptr<void> {
      broker->failNext(Broker::Request::Listen, 1, code, text);
      return nullptr;
    };
  };
  auto breaking = [&](Broker::Fault fault) {
    return [this, fault]() -> std::shared_ptr<void> {
      broker->breakNext(Broker::Request::Listen, 1, fault);
      return nullptr;
    };
  };
  // The result owns the silent broker, which has to stay up while the subscription waits for its
  // deadline. The path and pointAt are captured by reference, as both live to the end of the test.
  auto silent = [&](SilentBroker::Mode mode) {
    return [&, mode]() -> std::shared_ptr<void> {
      pointAt(elsewhere);
      return std::make_shared<SilentBroker>(elsewhere, mode);
    };
  };
  // A code from the table keeps the table's text, so 5 gives "session not active", while 4711 is
  // outside it and takes the broker's "busy". The path of 300 characters is more than a local
  // socket address can hold, so it fails before any connection is made.
  const std::vector<Case> cases = {
      {"broker refuses with a table code", refusing(5), 5, "session not active"},
      {"broker refuses with its own code", refusing(4711, "busy"), 4711, "busy"},
      {"broker closes without a reply", breaking(Broker::Fault::CloseWithoutReply),
       kKNErrorBrokerUnreachable, "broker unreachable: the broker closed the connection"},
      {"broker keeps the socket and never replies", breaking(Broker::Fault::NoReply),
       kKNErrorBrokerUnreachable, "broker unreachable: no reply within 200 ms"},
      {"reply is not a property list", breaking(Broker::Fault::UnreadableReply), kKNErrorProtocol,
       "protocol error"},
      {"reply has no Result", breaking(Broker::Fault::ReplyWithoutResult), kKNErrorProtocol,
       "protocol error"},
      {"no broker at the path", [&] { return pointAt(socketPath() + ".none"); },
       kKNErrorBrokerUnreachable, "broker unreachable: No such file or directory"},
      {"a path too long for a socket", [&] { return pointAt(std::string(300, 'p')); },
       kKNErrorBrokerUnreachable, "broker unreachable: File name too long"},
      {"a broker that accepts and never reads nor answers", silent(SilentBroker::Mode::Accepting),
       kKNErrorBrokerUnreachable, "broker unreachable: no reply within 200 ms"},
      {"a broker that does not accept, its backlog full", silent(SilentBroker::Mode::Full),
       kKNErrorBrokerUnreachable, "broker unreachable: no reply within 200 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared before the subscription, so it is destroyed after it: whatever the case set up is
    // there for the whole attempt.
    const std::shared_ptr<void> held = c.arrange();
    TestSubscription sub;
    EXPECT_EQ(sub.subscribe(), c.expected);
    EXPECT_EQ(KNDCopyErrorDescription(c.expected), c.description);
    EXPECT_FALSE(sub.handle());
    // Points the variable at the real broker again, so that a case which moved it does not affect
    // the next one.
    setenv("KESTRANE_SOCKET", socketPath().c_str(), 1);
  }
  // Cases with other codes have run since 4711 was seen, so this also shows that the broker's text
  // is remembered by code and not just for the last failure.
  EXPECT_EQ(KNDCopyErrorText(4711), "busy") << "the broker's text for a code outside the table";
  EXPECT_TRUE(broker->waitForListeners(0, testsupport::kWaitPatienceSeconds))
      << "failed subscriptions leave no listener behind";

  RecordLog log;
  std::shared_ptr<_KNDeviceNotificationContext> handle;
  // The callback and the place for the handle are required, and a nonzero first number is refused
  // too. No such call may fill the handle, which is checked at the end.
  EXPECT_EQ(KNDeviceNotificationSubscribe(nullptr, 0, 0, &log, &handle), kKNErrorInvalidArgument);
  EXPECT_EQ(KNDeviceNotificationSubscribe(&RecordLog::callback, 0, 0, &log, nullptr),
            kKNErrorInvalidArgument);
  EXPECT_EQ(KNDeviceNotificationSubscribe(&RecordLog::callback, 1, 0, &log, &handle),
            kKNErrorInvalidArgument);
  EXPECT_EQ(KNDeviceNotificationUnsubscribe(nullptr), kKNErrorInvalidArgument);
  EXPECT_FALSE(handle);
}

// ---- Device operations -----------------------------------------------------

TEST_F(KestraneTest, ServiceStartSequenceAndTheConnectionOutlivesSessionAndDeviceConnection) {
  auto device = deviceFor("dev-1");
  ASSERT_TRUE(device);
  auto connection = startService(device);
  ASSERT_TRUE(connection);
  // The session and the device connection are given up while the service connection is still held;
  // all the traffic below then runs over a connection that depends on neither.
  EXPECT_EQ(KNDeviceStopSession(device), kKNSuccess);
  EXPECT_EQ(KNDeviceDisconnect(device), kKNSuccess);
  EXPECT_EQ(broker->sessionCount(), 0u);

  auto end =
      attachmentOf(device)->waitForService(kKNSyncServiceName, testsupport::kWaitPatienceSeconds);
  ASSERT_TRUE(end);
  // A frame is a four-byte length, lowest byte first, and then the body: 3, 0, 0, 0 announces the
  // three bytes that follow. The send answers all 7 bytes, while the broker's end hands out the
  // body alone.
  const uint8_t frame[] = {3, 0, 0, 0, 'a', 'b', 'c'};
  EXPECT_EQ(KNDServiceConnectionSend(connection, frame, sizeof frame),
            static_cast<ssize_t>(sizeof frame));
  std::vector<uint8_t> body;
  ASSERT_EQ(end->receiveFrame(&body, testsupport::kWaitPatienceSeconds),
            BrokerServiceEnd::Receive::Frame);
  EXPECT_EQ(body, (std::vector<uint8_t>{'a', 'b', 'c'}));
  // A frame in parts, empty ones among them, is one stream of bytes.
  uint8_t length[] = {2, 0, 0, 0}, d = 'd', e = 'e';
  // The parts add up to 4 + 0 + 1 + 1 = 6 bytes, the length 2 covering 'd' and 'e'. The part with
  // a null address is allowed because its length is 0.
  iovec parts[] = {{length, 4}, {nullptr, 0}, {&d, 1}, {&e, 1}};
  EXPECT_EQ(KNDServiceConnectionSendParts(connection, parts, 4), 6);
  ASSERT_EQ(end->receiveFrame(&body, testsupport::kWaitPatienceSeconds),
            BrokerServiceEnd::Receive::Frame);
  EXPECT_EQ(body, (std::vector<uint8_t>{'d', 'e'}));
  ASSERT_TRUE(end->sendRaw(std::vector<uint8_t>{9, 8, 7}));
  uint8_t buffer[16];
  // A receive answers what has arrived and does not wait to fill the buffer: 3 bytes of a possible
  // 16. It knows nothing of frames, so these bytes need no length before them.
  EXPECT_EQ(KNDServiceConnectionReceive(connection, buffer, sizeof buffer), 3);
  EXPECT_EQ(buffer[0], 9);

  // The broker's record of requests, in order. "Listen" is there because deviceFor subscribes to
  // find the handle; the bytes sent on the service connection leave no entry.
  std::vector<std::string> sequence;
  for (const auto& r : broker->requests()) sequence.push_back(r.request);
  EXPECT_EQ(sequence,
            (std::vector<std::string>{"Listen", "Connect", "ValidatePairing", "StartSession",
                                      "StartService", "StopSession", "Disconnect"}));
  // The device connection is gone; asking on it is a clear error.
  EXPECT_EQ(KNDeviceValidatePairing(device), kKNErrorNotConnected);
}

TEST_F(KestraneTest, UnpairedDeviceAnswersNotPaired) {
  auto device = deviceFor("dev-1", kKNInterfaceWiFi, false);
  ASSERT_TRUE(device);
  ASSERT_EQ(KNDeviceConnect(device), kKNSuccess);
  EXPECT_EQ(KNDeviceConnect(device), kKNSuccess) << "connecting again keeps the connection";
  EXPECT_EQ(KNDeviceValidatePairing(device), kKNErrorNotPaired);
  EXPECT_EQ(KNDCopyErrorText(kKNErrorNotPaired), "device not paired");
  // Success shows that the failed pairing check left the connection in place, since a disconnect
  // without one answers kKNErrorNotConnected.
  EXPECT_EQ(KNDeviceDisconnect(device), kKNSuccess);
}

TEST_F(KestraneTest, OperationsInTheWrongStateAndWithNullArguments) {
  auto device = deviceFor("dev-1");
  ASSERT_TRUE(device);
  // Shared by the rows that ask for a service; each of them must fail, so it has to be null still
  // when the table is done.
  std::shared_ptr<_KNDServiceConnection> connection;
  struct Case {
    const char* what;
    std::function<KNError()> run;
    KNError expected;
  };
  // The order of the rows matters, as all of them act on one device and its state carries over.
  // The first five run with no connection, the two after "connect" with no session, and the rows
  // after "start session" with both, so that their failure can only come from their arguments.
  const std::vector<Case> cases = {
      {"pairing without a connection", [&] { return KNDeviceValidatePairing(device); },
       kKNErrorNotConnected},
      {"session without a connection", [&] { return KNDeviceStartSession(device); },
       kKNErrorNotConnected},
      {"stop session without a connection", [&] { return KNDeviceStopSession(device); },
       kKNErrorNotConnected},
      {"disconnect without a connection", [&] { return KNDeviceDisconnect(device); },
       kKNErrorNotConnected},
      {"service without a connection",
       [&] { return KNDeviceSecureStartService(device, kKNSyncServiceName, nullptr, &connection); },
       kKNErrorNotConnected},
      {"connect", [&] { return KNDeviceConnect(device); }, kKNSuccess},
      {"service without a session",
       [&] { return KNDeviceSecureStartService(device, kKNSyncServiceName, nullptr, &connection); },
       kKNErrorSessionNotActive},
      {"stop session without a session", [&] { return KNDeviceStopSession(device); },
       kKNErrorSessionNotActive},
      {"start session", [&] { return KNDeviceStartSession(device); }, kKNSuccess},
      {"a service the device lacks",
       [&] { return KNDeviceSecureStartService(device, "org.example.none", nullptr, &connection); },
       kKNErrorServiceNotFound},
      {"options given",
       [&] {
         // An empty dictionary is enough to be refused: the options argument has to be null, even
         // where the service and the session are fine.
         return KNDeviceSecureStartService(device, kKNSyncServiceName, PlistValue::dictionary(),
                                           &connection);
       },
       kKNErrorInvalidArgument},
      {"no place for the connection",
       [&] { return KNDeviceSecureStartService(device, kKNSyncServiceName, nullptr, nullptr); },
       kKNErrorInvalidArgument},
      {"null device: connect", [] { return KNDeviceConnect(nullptr); }, kKNErrorInvalidArgument},
      {"null device: pairing", [] { return KNDeviceValidatePairing(nullptr); },
       kKNErrorInvalidArgument},
      {"null device: session", [] { return KNDeviceStartSession(nullptr); },
       kKNErrorInvalidArgument},
      {"null device: stop", [] { return KNDeviceStopSession(nullptr); }, kKNErrorInvalidArgument},
      {"null device: disconnect", [] { return KNDeviceDisconnect(nullptr); },
       kKNErrorInvalidArgument},
      {"null connection: invalidate", [] { return KNDServiceConnectionInvalidate(nullptr); },
       kKNErrorInvalidArgument},
      {"null connection: observe", [] { return KNDSecureObserveNotification(nullptr, "n"); },
       kKNErrorInvalidArgument},
      {"null connection: listen",
       [] {
         return KNDSecureListenForNotifications(
             nullptr, [](const std::string&, void*) {}, nullptr);
       },
       kKNErrorInvalidArgument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.run(), c.expected);
  }
  EXPECT_FALSE(connection) << "no failed start filled the out argument";
  EXPECT_EQ(KNDeviceCopyDeviceIdentifier(nullptr), "");
  EXPECT_EQ(KNDeviceGetInterfaceType(nullptr), 0u);
  uint8_t buffer[4];
  // Cleared before each call, so that the EINVAL read afterwards comes from that call and is not
  // left over from an earlier one.
  errno = 0;
  EXPECT_EQ(KNDServiceConnectionSend(nullptr, buffer, 4), -1);
  EXPECT_EQ(errno, EINVAL);
  iovec part{buffer, 4};
  errno = 0;
  EXPECT_EQ(KNDServiceConnectionSendParts(nullptr, &part, 1), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(KNDServiceConnectionReceive(nullptr, buffer, 4), -1);
  EXPECT_EQ(errno, EINVAL);
}

// Each operation answers the broker's code, and one outside the table comes
// with the broker's text.
TEST_F(KestraneTest, EveryOperationAnswersTheBrokersFailureCode) {
  struct Case {
    const char* what;
    Broker::Request kind;
    int32_t code;
    // Runs the steps before the one under test; then the step itself.
    std::function<void(const std::shared_ptr<_KNDevice>&)> before;
    std::function<KNError(const std::shared_ptr<_KNDevice>&)> step;
  };
  // The helpers are static, so these are plain function pointers and fit the same columns as the
  // library's own functions.
  const auto none = &KestraneTest::nothingBefore;
  const auto connect = &KestraneTest::connectBefore;
  const auto session = &KestraneTest::sessionBefore;
  const auto service = &KestraneTest::serviceStart;
  // Each request is refused twice: once with a code of the table, and once with one outside it.
  // The value -303 shows that a negative code comes through with its sign.
  const std::vector<Case> cases = {
      {"connect", Broker::Request::Connect, 2, none, KNDeviceConnect},
      {"connect, own code", Broker::Request::Connect, 300, none, KNDeviceConnect},
      {"pairing", Broker::Request::ValidatePairing, 4, connect, KNDeviceValidatePairing},
      {"pairing, own code", Broker::Request::ValidatePairing, 301, connect,
       KNDeviceValidatePairing},
      {"session", Broker::Request::StartSession, 3, connect, KNDeviceStartSession},
      {"session, own code", Broker::Request::StartSession, 302, connect, KNDeviceStartSession},
      {"service", Broker::Request::StartService, 6, session, service},
      {"service, own code", Broker::Request::StartService, -303, session, service},
      {"stop session", Broker::Request::StopSession, 5, session, KNDeviceStopSession},
      {"stop session, own code", Broker::Request::StopSession, 304, session, KNDeviceStopSession},
      {"disconnect", Broker::Request::Disconnect, 1, connect, KNDeviceDisconnect},
      {"disconnect, own code", Broker::Request::Disconnect, 305, connect, KNDeviceDisconnect},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto device = deviceFor(c.what);
    ASSERT_TRUE(device);
    // Runs before the failure is armed, so that the requests which prepare the state are answered
    // normally.
    c.before(device);
    const std::string text = std::string("text of ") + c.what;
    broker->failNext(c.kind, 1, c.code, text);
    EXPECT_EQ(c.step(device), c.code);
    // The table covers 0 to 9. Code 300 therefore answers the text sent with it, while code 2
    // keeps "no such device" whatever the broker wrote.
    if (c.code > 9 || c.code < 0) {
      EXPECT_EQ(KNDCopyErrorText(c.code), text);
    } else {
      EXPECT_NE(KNDCopyErrorText(c.code), text) << "a table code keeps its fixed text";
    }
    // Tidies up for the next row. The answer is ignored, because after a refused connect, for
    // example, there may be nothing to disconnect.
    KNDeviceDisconnect(device);
  }
  // A code that neither the table nor the broker has given a text answers no value, which differs
  // from an empty string.
  EXPECT_EQ(KNDCopyErrorText(123456), std::nullopt) << "a code never seen has no text";
}

// A broker that takes a request and never answers holds no caller for
// ever: each request gives up at its reply deadline with 7, and a device
// connection that waited in vain is dropped, as after a broker gone.
TEST_F(KestraneTest, EveryRequestGivesUpOnASilentBrokerAtTheReplyDeadline) {
  const ScopedSetenv deadline("TQ_TEST_REPLY_DEADLINE_MS", "200");
  struct Case {
    const char* what;
    Broker::Request kind;
    std::function<void(const std::shared_ptr<_KNDevice>&)> before;
    std::function<KNError(const std::shared_ptr<_KNDevice>&)> step;
    // True where the device connection is given up after the missed reply. On a stream of requests
    // and replies, a late reply could otherwise be taken for the answer to the next request. A
    // service start is the exception: the device connection still works after it.
    bool dropsTheDeviceConnection;
  };
  const auto none = &KestraneTest::nothingBefore;
  const auto connect = &KestraneTest::connectBefore;
  const auto session = &KestraneTest::sessionBefore;
  const auto service = &KestraneTest::serviceStart;
  const std::vector<Case> cases = {
      {"connect", Broker::Request::Connect, none, KNDeviceConnect, true},
      {"pairing", Broker::Request::ValidatePairing, connect, KNDeviceValidatePairing, true},
      {"session", Broker::Request::StartSession, connect, KNDeviceStartSession, true},
      {"service", Broker::Request::StartService, session, service, false},
      {"stop session", Broker::Request::StopSession, session, KNDeviceStopSession, true},
      {"disconnect", Broker::Request::Disconnect, connect, KNDeviceDisconnect, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto device = deviceFor(c.what);
    ASSERT_TRUE(device);
    c.before(device);
    // Armed after the preparing steps and for one request, so that just the step under test meets
    // the silence.
    broker->breakNext(c.kind, 1, Broker::Fault::NoReply);
    EXPECT_EQ(c.step(device), kKNErrorBrokerUnreachable);
    // Has to be read before any further operation, because the next one clears the cause, as the
    // check below expects.
    EXPECT_EQ(KNDCopyErrorDescription(kKNErrorBrokerUnreachable),
              "broker unreachable: no reply within 200 ms");
    EXPECT_EQ(KNDCopyErrorText(kKNErrorBrokerUnreachable), "broker unreachable")
        << "the code's text stays";
    if (c.dropsTheDeviceConnection) {
      // The pairing check serves as a probe: it answers kKNErrorNotConnected if the device
      // connection was dropped and succeeds if it is still usable.
      EXPECT_EQ(KNDeviceValidatePairing(device), kKNErrorNotConnected);
    } else {
      EXPECT_EQ(KNDeviceValidatePairing(device), kKNSuccess) << "the device connection is intact";
    }
    // The probe above was that next operation. It clears the cause whether it succeeded or failed
    // with another code, and the bare text remains.
    EXPECT_EQ(KNDCopyErrorDescription(kKNErrorBrokerUnreachable), "broker unreachable")
        << "the next operation forgets the reason";
    // Matters for the service row, whose device connection is still open; for the others there is
    // nothing left to close, so the answer is ignored. startService then begins from the same
    // state in each row.
    KNDeviceDisconnect(device);
    // The broker answers again: nothing of the silent request is left behind.
    auto connection = startService(device);
    EXPECT_TRUE(connection);
    KNDeviceDisconnect(device);
  }
}

// The deadline is for replies only: a subscription's events and a started
// service connection may be quiet for as long as they like.
TEST_F(KestraneTest, EventsAndServiceConnectionsHaveNoDeadline) {
  const ScopedSetenv deadline("TQ_TEST_REPLY_DEADLINE_MS", "100");
  auto device = deviceFor("dev-1");
  ASSERT_TRUE(device);
  auto connection = startService(device);
  ASSERT_TRUE(connection);
  auto end =
      attachmentOf(device)->waitForService(kKNSyncServiceName, testsupport::kWaitPatienceSeconds);
  ASSERT_TRUE(end);
  TestSubscription sub;
  ASSERT_EQ(sub.subscribe(), kKNSuccess);
  // The record for dev-1 has to be in first, so that entry 1 below is the device attached after
  // the silence.
  ASSERT_TRUE(sub.waitForRecords(1));

  // With a deadline of 100 ms, a stream wrongly held to it would have been ended well before this
  // sleep is over.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // four deadlines of silence
  const uint64_t late = broker->attach("dev-late", kKNInterfaceWiFi, true);
  ASSERT_TRUE(sub.waitForRecords(2)) << "the subscription still hears events";
  EXPECT_EQ(KNDeviceGetDeviceID(sub.log().entries[1].device), late);
  EXPECT_FALSE(sub.log().stopped());

  const uint8_t out[] = {1, 2, 3};
  ASSERT_EQ(KNDServiceConnectionSend(connection, out, sizeof out), 3) << "the host can still send";
  const Plist message = PlistValue::dictionary({{"Command", PlistValue::string("Late")}});
  ASSERT_TRUE(end->sendFrame(message));
  uint8_t in[256];
  // Any positive count will do, as the point is that bytes still arrive; a receive may also answer
  // part of a frame.
  EXPECT_GT(KNDServiceConnectionReceive(connection, in, sizeof in), 0) << "and still receive";
}

TEST_F(KestraneTest, ErrorTextsOfTheTable) {
  const char* texts[] = {
      "success",           "unknown error",      "no such device",    "device not connected",
      "device not paired", "session not active", "service not found", "broker unreachable",
      "protocol error",    "invalid argument"};
  // The place in the array is the code, from 0 for success to 9 for an invalid argument, so the
  // ten texts must stay in the order of the codes.
  for (KNError code = 0; code <= 9; ++code) EXPECT_EQ(KNDCopyErrorText(code), texts[code]) << code;
  EXPECT_EQ(KNDCopyErrorText(-1), std::nullopt);
}

TEST_F(KestraneTest, BrokenRepliesAreProtocolErrorsAndAVanishedBrokerIsUnreachable) {
  struct Case {
    Broker::Fault fault;
    KNError expected;
  };
  const Case cases[] = {
      {Broker::Fault::CloseWithoutReply, kKNErrorBrokerUnreachable},
      {Broker::Fault::UnreadableReply, kKNErrorProtocol},
      {Broker::Fault::ReplyWithoutResult, kKNErrorProtocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    // Each round attaches "dev" anew and gets a fresh DeviceID, so nothing that an earlier round
    // did to its device carries over.
    auto device = deviceFor("dev");
    ASSERT_TRUE(device);
    broker->breakNext(Broker::Request::Connect, 1, c.fault);
    EXPECT_EQ(KNDeviceConnect(device), c.expected);
    EXPECT_EQ(KNDeviceValidatePairing(device), kKNErrorNotConnected)
        << "a failed connect keeps nothing";

    // The fault was armed for one request, so the same handle connects normally now; the failed
    // attempt does not stand in its way.
    ASSERT_EQ(KNDeviceConnect(device), kKNSuccess);
    // This time the fault hits a connection already in use. If the broker closes it, the
    // connection is lost. A bad reply is still a whole frame, so the reader knows where the next
    // one begins and the connection can go on.
    broker->breakNext(Broker::Request::StartSession, 1, c.fault);
    EXPECT_EQ(KNDeviceStartSession(device), c.expected);
    if (c.fault == Broker::Fault::CloseWithoutReply) {
      EXPECT_EQ(KNDeviceValidatePairing(device), kKNErrorNotConnected)
          << "the dead connection was dropped";
    } else {
      EXPECT_EQ(KNDeviceValidatePairing(device), kKNSuccess) << "the stream is intact";
    }
    KNDeviceDisconnect(device);
  }
}

TEST_F(KestraneTest, DetachDuringASession) {
  auto device = deviceFor("dev-1");
  ASSERT_TRUE(device);
  auto connection = startService(device);
  ASSERT_TRUE(connection);
  auto end =
      attachmentOf(device)->waitForService(kKNSyncServiceName, testsupport::kWaitPatienceSeconds);
  ASSERT_TRUE(end);

  // Starts at 1, so that the 0 checked below must have been stored by the receive.
  std::atomic<ssize_t> received{1};
  // The receive blocks, so it has a thread of its own. Whether the detach comes before it or while
  // it waits, the answer has to be 0.
  std::thread reader([&] {
    uint8_t buffer[64];
    received = KNDServiceConnectionReceive(connection, buffer, sizeof buffer);
  });
  ASSERT_TRUE(broker->detach(KNDeviceGetDeviceID(device)));
  // Returns only if the detach really ended the service connection; the value may be read after it
  // without a race.
  reader.join();
  EXPECT_EQ(received.load(), 0) << "the device's service connection ended";

  std::shared_ptr<_KNDServiceConnection> second;
  EXPECT_EQ(KNDeviceSecureStartService(device, kKNSyncServiceName, nullptr, &second),
            kKNErrorNoSuchDevice);
  // The device connection is still open here, so the broker can say that the device is gone. The
  // disconnect answers the same code, and so does a new connect.
  EXPECT_EQ(KNDeviceValidatePairing(device), kKNErrorNoSuchDevice);
  EXPECT_EQ(KNDeviceStopSession(device), kKNErrorNoSuchDevice);
  EXPECT_EQ(KNDeviceDisconnect(device), kKNErrorNoSuchDevice);
  EXPECT_EQ(KNDeviceConnect(device), kKNErrorNoSuchDevice) << "a detached DeviceID stays gone";
}

TEST_F(KestraneTest, BrokerDyingDuringASessionEndsItsConnections) {
  auto device = deviceFor("dev-1");
  ASSERT_TRUE(device);
  auto connection = startService(device);
  ASSERT_TRUE(connection);
  std::atomic<ssize_t> received{1};
  std::thread reader([&] {
    uint8_t buffer[64];
    received = KNDServiceConnectionReceive(connection, buffer, sizeof buffer);
  });
  broker->stop();
  reader.join();
  EXPECT_EQ(received.load(), 0);
  // The order of these two checks matters. The first request finds the stream dead, answers that
  // the broker is unreachable and drops the connection; the second then finds no connection at
  // all.
  EXPECT_EQ(KNDeviceValidatePairing(device), kKNErrorBrokerUnreachable);
  EXPECT_EQ(KNDeviceStopSession(device), kKNErrorNotConnected)
      << "the dead device connection was dropped";
  EXPECT_EQ(KNDeviceConnect(device), kKNErrorBrokerUnreachable);
  uint8_t byte = 0;
  EXPECT_EQ(KNDServiceConnectionSend(connection, &byte, 1), -1);
}

TEST_F(KestraneTest, SuccessWithoutASessionIDIsAProtocolError) {
  const std::string path = socketPath() + ".fake";
  // One script for each client, in the order the clients come: first the subscription, then the
  // device connection. The library calls below have to keep to that order.
  FakeBroker fake(path, {
                            [](int fd) {  // the subscription
                              FakeBroker::readRequest(fd);
                              FakeBroker::send(fd, replyDict(0));
                              FakeBroker::sendBody(fd, encodeAttachedEvent(1, "fake", 1));
                              FakeBroker::waitForClose(fd);
                            },
                            [](int fd) {  // the device connection
                              // Answers three requests in turn: Connect, StartSession and
                              // Disconnect. The service start that the test tries in between has
                              // no reply here, as it is refused for want of a session.
                              FakeBroker::readRequest(fd);
                              FakeBroker::send(fd, replyDict(0));
                              FakeBroker::readRequest(fd);
                              FakeBroker::send(fd,
                                               replyDict(0));  // StartSession without "SessionID"
                              FakeBroker::readRequest(fd);
                              FakeBroker::send(fd, replyDict(0));  // Disconnect
                              FakeBroker::waitForClose(fd);
                            },
                        });
  setenv("KESTRANE_SOCKET", path.c_str(), 1);
  std::shared_ptr<_KNDevice> device;
  {
    // The first script waits until its client closes, so the subscription ends with this block,
    // before the device connects. The handle is copied out and outlives it.
    TestSubscription sub;
    ASSERT_EQ(sub.subscribe(), kKNSuccess);
    ASSERT_TRUE(sub.waitForRecords(1));
    device = sub.log().entries[0].device;
  }
  ASSERT_EQ(KNDeviceConnect(device), kKNSuccess);
  EXPECT_EQ(KNDeviceStartSession(device), kKNErrorProtocol);
  std::shared_ptr<_KNDServiceConnection> connection;
  // The session start answered Result 0 but named no session, so the library must not count one as
  // active.
  EXPECT_EQ(KNDeviceSecureStartService(device, kKNSyncServiceName, nullptr, &connection),
            kKNErrorSessionNotActive);
  KNDeviceDisconnect(device);
}

TEST_F(KestraneTest, MalformedEventsAreSkippedAndABrokenStreamEndsTheSubscription) {
  const std::string path = socketPath() + ".fake";
  FakeBroker fake(
      path, {[](int fd) {
        FakeBroker::readRequest(fd);
        FakeBroker::send(fd, replyDict(0));
        // A frame with a correct length around a body that is no property list. The reader can
        // pass over it and go on with the next frame, as with the empty one that follows.
        FakeBroker::sendBody(fd, {'j', 'u', 'n', 'k'});
        FakeBroker::sendBody(fd, {});
        FakeBroker::send(fd, PlistValue::dictionary({{"Event", PlistValue::string("Exploded")},
                                                     {"DeviceID", PlistValue::integer(3)}}));
        // Lacks the "Identifier", so there is no device to report.
        FakeBroker::send(fd, PlistValue::dictionary({{"Event", PlistValue::string("Attached")},
                                                     {"DeviceID", PlistValue::integer(4)},
                                                     {"Interface", PlistValue::integer(1)}}));
        // A DeviceID is unsigned, so a negative number is refused and not turned into a huge one.
        FakeBroker::send(fd, PlistValue::dictionary({{"Event", PlistValue::string("Attached")},
                                                     {"DeviceID", PlistValue::integer(-4)},
                                                     {"Identifier", PlistValue::string("neg")},
                                                     {"Interface", PlistValue::integer(1)}}));
        // 1 << 40 does not fit the 32 bits of an interface type. Cut down to 32 bits it would
        // become 0, so the event has to be dropped and not shortened.
        FakeBroker::send(fd,
                         PlistValue::dictionary({{"Event", PlistValue::string("Attached")},
                                                 {"DeviceID", PlistValue::integer(5)},
                                                 {"Identifier", PlistValue::string("big")},
                                                 {"Interface", PlistValue::integer(1ll << 40)}}));
        FakeBroker::sendBody(fd, encodeDetachedEvent(77));  // never attached: nothing to say
        FakeBroker::sendBody(fd, encodeAttachedEvent(6, "good", 2));
        const uint8_t lie[] = {0xff, 0xff, 0xff, 0x7f};  // far above the frame bound
        // Written straight to the socket, as the bytes stand for a length with no body behind it:
        // lowest byte first they read 0x7fffffff, or 2147483647.
        writeFully(fd, lie, sizeof lie);
        // Well formed in itself, but behind a length that cannot be believed, the reader no longer
        // knows where a frame begins. No record for "after" may appear.
        FakeBroker::sendBody(fd, encodeAttachedEvent(7, "after", 1));
        FakeBroker::waitForClose(fd);
      }});
  setenv("KESTRANE_SOCKET", path.c_str(), 1);
  TestSubscription sub;
  ASSERT_EQ(sub.subscribe(), kKNSuccess);
  ASSERT_TRUE(runLoopUntil([&] { return sub.log().stopped(); }));
  const auto& e = sub.log().entries;
  // Of all the events sent, just "good" becomes a record; the other entry is the stopped record
  // that the bad length brought about.
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].message, kKNDeviceAttached);
  EXPECT_EQ(KNDeviceCopyDeviceIdentifier(e[0].device), "good");
  EXPECT_EQ(KNDeviceGetInterfaceType(e[0].device), kKNInterfaceWiFi);
  EXPECT_EQ(e[1].message, kKNDeviceNotificationsStopped);
}

// ---- Service connections ---------------------------------------------------

TEST_F(KestraneTest, SendAndReceiveAtOnceOnTwoThreads) {
  auto device = deviceFor("dev-1");
  ASSERT_TRUE(device);
  auto connection = startService(device);
  ASSERT_TRUE(connection);
  auto end =
      attachmentOf(device)->waitForService(kKNSyncServiceName, testsupport::kWaitPatienceSeconds);
  ASSERT_TRUE(end);

  constexpr size_t kTotal = 1 << 20;
  std::thread echo([&] {  // the device sends back whatever arrives
    std::vector<uint8_t> chunk;
    // 1048576 bytes in pieces of 4096 make 256 rounds. The count goes up by a full piece each
    // time, so it relies on receiveRaw handing out exactly the number asked for.
    for (size_t done = 0; done < kTotal; done += 4096) {
      if (end->receiveRaw(&chunk, 4096, 10.0) != BrokerServiceEnd::Receive::Frame) return;
      end->sendRaw(chunk);
    }
  });
  std::vector<uint8_t> received;
  // Has to run while the main thread is sending. If nobody took the echoed bytes, the sockets
  // would fill up, the echo would block, and then the sender too.
  std::thread reader([&] {
    uint8_t buffer[10240];
    while (received.size() < kTotal) {
      const ssize_t n = KNDServiceConnectionReceive(connection, buffer, sizeof buffer);
      // An early end or an error leaves the buffer short, and the comparison at the end reports
      // it.
      if (n <= 0) return;
      received.insert(received.end(), buffer, buffer + n);
    }
  });
  std::vector<uint8_t> sent(kTotal);
  // i * 31 repeats every 256 bytes, and i >> 12 moves the pattern on by one for each 4096. Byte 0
  // is 0 and byte 4096 is 1, so pieces that were swapped, lost or doubled show up in the
  // comparison.
  for (size_t i = 0; i < kTotal; ++i) sent[i] = static_cast<uint8_t>(i * 31 + (i >> 12));
  // The first half in single sends, the second in one send of more parts
  // than a system call takes and more bytes than the socket holds.
  for (size_t at = 0; at < kTotal / 2; at += 4096)
    ASSERT_EQ(KNDServiceConnectionSend(connection, sent.data() + at, 4096), 4096);
  std::vector<iovec> parts;
  // Half of the total is 524288 bytes, which gives 4096 parts of 128 bytes.
  for (size_t at = kTotal / 2; at < kTotal; at += 128) parts.push_back({sent.data() + at, 128});
  // Guards the purpose of the test: with this many parts the library needs more than two system
  // calls, and has to go on from the right part after each.
  ASSERT_GT(parts.size(), 2u * IOV_MAX);
  ASSERT_EQ(KNDServiceConnectionSendParts(connection, parts.data(), parts.size()),
            static_cast<ssize_t>(kTotal / 2));
  // The received bytes belong to the reader until this join, so they may be compared only after
  // it.
  reader.join();
  echo.join();
  EXPECT_EQ(received, sent);
}

TEST_F(KestraneTest, InvalidateFromAThirdThreadWakesABlockedReceive) {
  auto device = deviceFor("dev-1");
  ASSERT_TRUE(device);
  auto connection = startService(device);
  ASSERT_TRUE(connection);
  auto end =
      attachmentOf(device)->waitForService(kKNSyncServiceName, testsupport::kWaitPatienceSeconds);
  ASSERT_TRUE(end);

  std::atomic<ssize_t> received{1};
  std::atomic<bool> readerDone{false};
  std::thread reader([&] {
    uint8_t buffer[64];
    received = KNDServiceConnectionReceive(connection, buffer, sizeof buffer);
    readerDone = true;
  });
  std::atomic<bool> stopSending{false};
  std::atomic<ssize_t> lastSend{0};
  // errno belongs to the thread that made the call, so the sender has to store its own for the
  // main thread to check.
  std::atomic<int> sendErrno{0};
  std::thread sender([&] {
    const uint8_t bytes[512] = {};
    while (!stopSending.load()) {
      const ssize_t n = KNDServiceConnectionSend(connection, bytes, sizeof bytes);
      lastSend = n;
      if (n < 0) {
        sendErrno = errno;
        return;
      }
    }
  });
  std::thread drain([&] {  // the device reads, so that sends do not block
    std::vector<uint8_t> chunk;
    while (end->receiveRaw(&chunk, 512, 10.0) == BrokerServiceEnd::Receive::Frame) {
    }
  });
  // Gives the reader time to be inside its receive, so that the invalidation wakes a blocked call
  // and does not merely come before it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(readerDone.load()) << "the receive blocks while the device sends nothing";
  std::thread invalidator(
      [&] { EXPECT_EQ(KNDServiceConnectionInvalidate(connection), kKNSuccess); });
  invalidator.join();
  reader.join();
  EXPECT_EQ(received.load(), 0);
  // The sender must meet its failure before it is told to stop; with the flag set earlier, it
  // could leave the loop after a good send and no error would be recorded.
  ASSERT_TRUE(waitUntil([&] { return lastSend.load() < 0; }));
  stopSending = true;
  sender.join();
  // Read after the join, because the sender stores its result first and the error a moment later.
  EXPECT_EQ(sendErrno.load(), EPIPE);
  drain.join();
  EXPECT_TRUE(end->waitForEnd(testsupport::kWaitPatienceSeconds))
      << "the device sees the connection end";
  uint8_t buffer[8];
  EXPECT_EQ(KNDServiceConnectionReceive(connection, buffer, sizeof buffer), 0) << "stays ended";
}

// A reader that comes after the invalidation still gets what the device
// had sent before it, then the end: the last words of a device are not lost.
TEST_F(KestraneTest, BytesThatArrivedBeforeAnInvalidationAreStillReceived) {
  auto device = deviceFor("dev-1");
  ASSERT_TRUE(device);
  auto connection = startService(device);
  ASSERT_TRUE(connection);
  auto end =
      attachmentOf(device)->waitForService(kKNSyncServiceName, testsupport::kWaitPatienceSeconds);
  ASSERT_TRUE(end);
  const uint8_t last[] = {'b', 'y', 'e'};
  ASSERT_TRUE(end->sendRaw(last));
  // Invalidated with three bytes waiting that nobody has read yet.
  ASSERT_EQ(KNDServiceConnectionInvalidate(connection), kKNSuccess);
  EXPECT_TRUE(end->waitForEnd(testsupport::kWaitPatienceSeconds));
  EXPECT_FALSE(end->sendRaw(last)) << "nothing more gets in after the end";
  uint8_t buffer[16];
  // The invalidation does not throw away what had already arrived: the first receive answers the 3
  // bytes, and the next one answers 0 for the end.
  ASSERT_EQ(KNDServiceConnectionReceive(connection, buffer, sizeof buffer), 3);
  EXPECT_EQ(std::memcmp(buffer, last, 3), 0);
  EXPECT_EQ(KNDServiceConnectionReceive(connection, buffer, sizeof buffer), 0);
  errno = 0;
  EXPECT_EQ(KNDServiceConnectionSend(connection, last, 3), -1);
  EXPECT_EQ(errno, EPIPE);
}

TEST_F(KestraneTest, ReleasingTheLastReferenceClosesTheConnection) {
  auto device = deviceFor("dev-1");
  ASSERT_TRUE(device);
  auto connection = startService(device);
  ASSERT_TRUE(connection);
  auto end =
      attachmentOf(device)->waitForService(kKNSyncServiceName, testsupport::kWaitPatienceSeconds);
  ASSERT_TRUE(end);
  // Two references to one connection; the two resets below show that the last of them is what
  // closes it.
  auto copy = connection;
  connection.reset();
  // That nothing happens can be checked for a limited time only, here a tenth of a second.
  EXPECT_FALSE(end->waitForEnd(0.1)) << "another reference keeps it open";
  copy.reset();
  EXPECT_TRUE(end->waitForEnd(testsupport::kWaitPatienceSeconds));
}

TEST_F(KestraneTest, SendToAVanishedPeerFailsWithEpipeWithoutKillingTheProcess) {
  auto device = deviceFor("dev-1");
  ASSERT_TRUE(device);
  auto connection = startService(device);
  ASSERT_TRUE(connection);
  auto end =
      attachmentOf(device)->waitForService(kKNSyncServiceName, testsupport::kWaitPatienceSeconds);
  ASSERT_TRUE(end);
  end->close();
  const std::vector<uint8_t> bytes(64 * 1024, 1);
  ssize_t n = 0;
  // Leaves room for sends that succeed before the closed end is noticed: up to ten of 64 KiB,
  // stopping at the first -1.
  for (int i = 0; i < 10 && n >= 0; ++i)
    n = KNDServiceConnectionSend(connection, bytes.data(), bytes.size());
  EXPECT_EQ(n, -1);
  // Writing to a closed socket raises SIGPIPE, which ends a process by default. That the test gets
  // this far shows that the failure came back as an error code instead.
  EXPECT_EQ(errno, EPIPE);
  uint8_t buffer[8];
  EXPECT_EQ(KNDServiceConnectionReceive(connection, buffer, sizeof buffer), 0);
}

// ---- Notifications -----------------------------------------------------------

struct NotificationLog {
  // Guards the names, which the library's reader thread adds while the test's thread reads them.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::pair<std::string, std::thread::id>> names;

  // Static, so that it can be passed as a plain function pointer. The context is the log itself,
  // which has to exist for as long as the reader may call.
  static void callback(const std::string& name, void* context) {
    auto* log = static_cast<NotificationLog*>(context);
    std::lock_guard<std::mutex> lock(log->mutex);
    log->names.emplace_back(name, std::this_thread::get_id());
    log->arrived.notify_all();
  }
  // Answers whether at least n names came within five seconds. More than n also count, so a test
  // that wants an exact number compares the list as well.
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return arrived.wait_for(lock, std::chrono::seconds(5), [&] { return names.size() >= n; });
  }
  // Copies the names under the lock, so that the caller can compare them without holding it. The
  // thread ids are left out.
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    for (const auto& [name, thread] : names) out.push_back(name);
    return out;
  }
};

TEST_F(KestraneTest, NotificationsAreObservedAndRelayedOnTheLibrarysThread) {
  auto device = deviceFor("dev-1");
  ASSERT_TRUE(device);
  auto connection = startService(device, kKNNotificationServiceName);
  ASSERT_TRUE(connection);
  auto end = attachmentOf(device)->waitForNotificationService(testsupport::kWaitPatienceSeconds);
  ASSERT_TRUE(end);
  NotificationLog log;
  ASSERT_EQ(KNDSecureListenForNotifications(connection, &NotificationLog::callback, &log),
            kKNSuccess);
  EXPECT_EQ(KNDSecureListenForNotifications(connection, &NotificationLog::callback, &log),
            kKNErrorInvalidArgument)
      << "one reader a connection";
  ASSERT_EQ(KNDSecureObserveNotification(connection, kKNIdleWakeNotificationName), kKNSuccess);
  // The request travels to the broker's end on its own, so the test waits for it to arrive before
  // it looks at the list of observed names.
  ASSERT_TRUE(end->waitForObserved(kKNIdleWakeNotificationName, testsupport::kWaitPatienceSeconds));
  EXPECT_EQ(end->observed(), (std::vector<std::string>{kKNIdleWakeNotificationName}));

  ASSERT_TRUE(end->relay(kKNIdleWakeNotificationName));
  // This name was not observed, and the library hands it on all the same: it passes on what the
  // device relays and does not filter.
  ASSERT_TRUE(end->relay("org.example.other"));
  ASSERT_TRUE(log.waitFor(2));
  EXPECT_EQ(log.snapshot(),
            (std::vector<std::string>{kKNIdleWakeNotificationName, "org.example.other"}));
  {
    // The thread ids are read from the list directly, so the lock is taken here. The block gives
    // it back before the later snapshot, which locks the same mutex.
    std::lock_guard<std::mutex> lock(log.mutex);
    EXPECT_NE(log.names[0].second, std::this_thread::get_id());
  }

  EXPECT_EQ(KNDServiceConnectionInvalidate(connection), kKNSuccess);
  EXPECT_TRUE(end->waitForEnd(testsupport::kWaitPatienceSeconds));
  EXPECT_EQ(KNDSecureObserveNotification(connection, "late"), kKNErrorNotConnected);
  // May fail, as the connection has ended, so its answer is ignored. What counts is that no third
  // name reaches the log in the 50 ms that follow.
  end->relay("after the end");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(log.snapshot().size(), 2u);
}

TEST_F(KestraneTest, TheNotificationReaderSkipsOtherFrames) {
  auto device = deviceFor("dev-1");
  ASSERT_TRUE(device);
  auto connection = startService(device);  // a scripted service: any frame the test likes
  ASSERT_TRUE(connection);
  auto end =
      attachmentOf(device)->waitForService(kKNSyncServiceName, testsupport::kWaitPatienceSeconds);
  ASSERT_TRUE(end);
  NotificationLog log;
  ASSERT_EQ(KNDSecureListenForNotifications(connection, &NotificationLog::callback, &log),
            kKNSuccess);
  // Four frames that must not reach the callback: a body that is no property list, an empty one,
  // one with another command, and one whose name is a number.
  ASSERT_TRUE(end->sendFrameBody(std::vector<uint8_t>{'x', 'y'}));
  ASSERT_TRUE(end->sendFrameBody({}));
  ASSERT_TRUE(
      end->sendFrame(PlistValue::dictionary({{"Command", PlistValue::string("ObserveNotification")},
                                             {"Name", PlistValue::string("wrong way")}})));
  ASSERT_TRUE(end->sendFrame(PlistValue::dictionary(
      {{"Command", PlistValue::string("RelayNotification")}, {"Name", PlistValue::integer(5)}})));
  ASSERT_TRUE(
      end->sendFrame(PlistValue::dictionary({{"Command", PlistValue::string("RelayNotification")},
                                             {"Name", PlistValue::string("first")}})));
  // Frames are read in order, so once "first" is in the log the four before it have been dealt
  // with, and no extra wait is needed.
  ASSERT_TRUE(log.waitFor(1));
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"first"}));
}

TEST_F(KestraneTest, DroppingAListeningConnectionEndsItsStream) {
  auto device = deviceFor("dev-1");
  ASSERT_TRUE(device);
  auto connection = startService(device, kKNNotificationServiceName);
  ASSERT_TRUE(connection);
  auto end = attachmentOf(device)->waitForNotificationService(testsupport::kWaitPatienceSeconds);
  ASSERT_TRUE(end);
  NotificationLog log;
  ASSERT_EQ(KNDSecureListenForNotifications(connection, &NotificationLog::callback, &log),
            kKNSuccess);
  // This was the test's only reference. If the reader held one for as long as it runs, the
  // connection would stay open and the wait below would run out.
  connection.reset();
  EXPECT_TRUE(end->waitForEnd(testsupport::kWaitPatienceSeconds))
      << "the reader does not keep the connection open";
}

// The end of a listening connection is told once, on the reader's thread
// after its last name, when the device ended the stream (a close, a frame
// cut off, a length above the bound); never when the owner ended it.
TEST_F(KestraneTest, TheEndCallbackTellsTheDevicesEndOnceAndNeverTheOwners) {
  // Adds the end to the log of names, so that one context serves both callbacks and one mutex
  // keeps names and end in a definite order.
  struct Log : NotificationLog {
    int ends = 0;
    // How many names were in the log when the end was told; a name delivered after the end would
    // make this smaller than the final count.
    size_t namesAtEnd = 0;
    std::thread::id endThread;
    // Kept to compare addresses and not to be followed, since the log holds no reference to the
    // connection.
    const _KNDServiceConnection* ended = nullptr;
    static void end(const std::shared_ptr<_KNDServiceConnection>& connection, void* context) {
      auto* log = static_cast<Log*>(context);
      std::lock_guard<std::mutex> lock(log->mutex);
      ++log->ends;
      log->namesAtEnd = log->names.size();
      log->endThread = std::this_thread::get_id();
      log->ended = connection.get();
      log->arrived.notify_all();
    }
    // Returns as soon as an end is told, or with 0 when the time is up. For a case that expects
    // none it therefore waits the whole time.
    int endsSeen(double seconds) {
      std::unique_lock<std::mutex> lock(mutex);
      arrived.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return ends > 0; });
      return ends;
    }
  };
  const Plist last = PlistValue::dictionary(
      {{"Command", PlistValue::string("RelayNotification")}, {"Name", PlistValue::string("last")}});
  using Connection = std::shared_ptr<_KNDServiceConnection>;
  struct Case {
    const char* name;
    const char* service;
    // Whether the end callback is due: true where the device's side ended the stream, false where
    // the owner did.
    bool told;
    std::function<void(Connection&, BrokerAttachment&, const std::shared_ptr<BrokerServiceEnd>&)>
        end;
  };
  const std::vector<Case> cases = {
      {"the device closes", kKNSyncServiceName, true,
       [&](Connection&, BrokerAttachment&, const std::shared_ptr<BrokerServiceEnd>& end) {
         ASSERT_TRUE(end->sendFrame(last));
         end->close();
       }},
      {"the notification service ends", kKNNotificationServiceName, true,
       [](Connection&, BrokerAttachment& attachment, const std::shared_ptr<BrokerServiceEnd>&) {
         // Works through the attachment, as this row has no scripted service end. The close
         // answers 1, the single notification connection that is open.
         attachment.relay("last");
         EXPECT_EQ(attachment.closeNotificationEnds(), 1u);
       }},
      {"a frame cut off", kKNSyncServiceName, true,
       [&](Connection&, BrokerAttachment&, const std::shared_ptr<BrokerServiceEnd>& end) {
         ASSERT_TRUE(end->sendFrame(last));
         // Announces 10 bytes and sends 2, so the close comes in the middle of a frame. That has
         // to be told like any other end by the device.
         ASSERT_TRUE(end->sendRaw(std::vector<uint8_t>{10, 0, 0, 0, 'a', 'b'}));
         end->close();
       }},
      {"a length above the bound", kKNSyncServiceName, true,
       [&](Connection&, BrokerAttachment&, const std::shared_ptr<BrokerServiceEnd>& end) {
         ASSERT_TRUE(end->sendFrame(last));
         // As a length this is 4294967295. Nothing is closed after it, so the end can only come
         // from the reader giving up the stream by itself.
         ASSERT_TRUE(end->sendRaw(
             std::vector<uint8_t>{0xff, 0xff, 0xff, 0xff}));  // and the stream stays open
       }},
      {"the owner invalidates", kKNSyncServiceName, false,
       [](Connection& connection, BrokerAttachment&, const std::shared_ptr<BrokerServiceEnd>& end) {
         // The owner ends the connection, and the device's side closes only after it has seen
         // that. The later close must not be reported as the device's end.
         KNDServiceConnectionInvalidate(connection);
         EXPECT_TRUE(end->waitForEnd(testsupport::kWaitPatienceSeconds));
         end->close();
       }},
      {"the owner drops the last reference", kKNSyncServiceName, false,
       [](Connection& connection, BrokerAttachment&, const std::shared_ptr<BrokerServiceEnd>& end) {
         connection.reset();
         EXPECT_TRUE(end->waitForEnd(testsupport::kWaitPatienceSeconds));
         end->close();
       }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto device = deviceFor("dev-" + std::to_string(i));
    ASSERT_TRUE(device);
    Connection connection = startService(device, c.service);
    ASSERT_TRUE(connection);
    // Kept as an address, because the last case resets the connection; it is compared with the one
    // passed to the end callback.
    const _KNDServiceConnection* const mine = connection.get();
    auto attachment = attachmentOf(device);
    std::shared_ptr<BrokerServiceEnd> end;
    // Compared as text, since comparing two character pointers would compare addresses.
    if (std::string(c.service) == kKNSyncServiceName) {
      end = attachment->waitForService(kKNSyncServiceName, testsupport::kWaitPatienceSeconds);
      ASSERT_TRUE(end);
    } else {
      // Waits for the notification service but keeps no end, so "end" stays null for this row, and
      // its function does not use that parameter.
      ASSERT_TRUE(attachment->waitForNotificationService(testsupport::kWaitPatienceSeconds));
    }
    Log log;
    // The reader is started before the case does its part, so that the name sent just before the
    // end finds a listener.
    ASSERT_EQ(KNDSecureListenForNotificationsWithEnd(connection, &Log::callback, &Log::end, &log),
              kKNSuccess);
    c.end(connection, *attachment, end);
    if (c.told) {
      ASSERT_EQ(log.endsSeen(testsupport::kWaitPatienceSeconds), 1);
      // Leaves time for a second, wrong report before the count is checked. The lock is taken
      // after the sleep, or it would hold back that very callback.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::lock_guard<std::mutex> lock(log.mutex);
      EXPECT_EQ(log.ends, 1) << "once";
      EXPECT_EQ(log.names.size(), 1u);
      EXPECT_EQ(log.namesAtEnd, 1u) << "after the last name";
      EXPECT_NE(log.endThread, std::this_thread::get_id());
      EXPECT_EQ(log.endThread, log.names.at(0).second) << "on the reader's thread";
      EXPECT_EQ(log.ended, mine);
    } else {
      // Here the full 0.2 s pass, and no end may be told in them.
      EXPECT_EQ(log.endsSeen(0.2), 0);
    }
  }
}

// While it lives, this process may open no descriptor beyond those it has.
class DescriptorsUsedUp {
 public:
  // An open takes the lowest free number, and the limit is one above the highest number allowed.
  // If 0 to 9 are in use, the open gives 10 and the limit becomes 10, so no number is left.
  // Descriptors already open go on working.
  DescriptorsUsedUp() {
    getrlimit(RLIMIT_NOFILE, &_before);
    const int lowestFree = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(lowestFree);
    rlimit limit = _before;
    // Just the soft limit is lowered. The hard one stays, so the process may raise the soft limit
    // again without special rights.
    limit.rlim_cur = static_cast<rlim_t>(lowestFree);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  // Puts back the limits read at the start, so that a test which leaves the block early does not
  // pass the shortage on.
  ~DescriptorsUsedUp() { setrlimit(RLIMIT_NOFILE, &_before); }
  // No copies: each would put the limits back when destroyed, and the first to go would end the
  // shortage for the other.
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

 private:
  rlimit _before{};
};

// Out of descriptors or threads, the library answers its codes (7 and 1)
// and says in the description what really went wrong.
TEST_F(KestraneTest, FailuresOfTheSystemAreNamedBesideTheirCodes) {
  // The subscription stays, so that no descriptor of this process is closed
  // behind the test's back while they are used up.
  const uint64_t id = broker->attach("dev-1", kKNInterfaceCable, true);
  TestSubscription listening;
  ASSERT_EQ(listening.subscribe(), kKNSuccess);
  ASSERT_TRUE(listening.waitForRecords(1));
  // Taken from the subscription that stays, and not through deviceFor, whose own subscription ends
  // on return and could free a descriptor during the shortage.
  const std::shared_ptr<_KNDevice> device = listening.log().entries[0].device;
  ASSERT_EQ(KNDeviceGetDeviceID(device), id);
  {
    // The shortage lasts for this block. A device connection and a subscription each need a new
    // socket, so both fail with the same cause beside code 7.
    DescriptorsUsedUp full;
    EXPECT_EQ(KNDeviceConnect(device), kKNErrorBrokerUnreachable);
    EXPECT_EQ(KNDCopyErrorDescription(kKNErrorBrokerUnreachable),
              "broker unreachable: Too many open files");
    TestSubscription sub;
    EXPECT_EQ(sub.subscribe(), kKNErrorBrokerUnreachable);
    EXPECT_EQ(KNDCopyErrorDescription(kKNErrorBrokerUnreachable),
              "broker unreachable: Too many open files");
  }
  EXPECT_EQ(KNDCopyErrorText(kKNErrorBrokerUnreachable), "broker unreachable");

  // Made once descriptors are to be had again and before threads are refused, as it needs the
  // first and the broker needs the second.
  auto connection = startService(device, kKNNotificationServiceName);
  ASSERT_TRUE(connection);
  // The broker answers before it starts its reader of the new service:
  // that thread must be running before threads are refused below.
  ASSERT_TRUE(
      broker->attachment(id)->waitForNotificationService(testsupport::kWaitPatienceSeconds));
  NotificationLog log;
  // The broker here starts a thread for each client; this one answers on
  // the thread it has.
  const std::string path = socketPath() + ".fake";
  FakeBroker fake(path, {[](int fd) {
                    FakeBroker::readRequest(fd);
                    FakeBroker::send(fd, replyDict(0));
                    FakeBroker::waitForClose(fd);
                  }});
  setenv("KESTRANE_SOCKET", path.c_str(), 1);
  {
    // The scripted broker is in place before this, as it could not start a thread of its own from
    // here on.
    ThreadRefusal refusal;
    TestSubscription sub;
    // The broker accepts the request, so what fails is the library's own thread for the events.
    // That is a failure of the system and not of the broker, hence the unknown error with the
    // system's text.
    EXPECT_EQ(sub.subscribe(), kKNErrorUnknown);
    EXPECT_EQ(KNDCopyErrorDescription(kKNErrorUnknown),
              "unknown error: Resource temporarily unavailable");
    EXPECT_EQ(KNDSecureListenForNotifications(connection, &NotificationLog::callback, &log),
              kKNErrorUnknown);
    EXPECT_EQ(KNDCopyErrorDescription(kKNErrorUnknown),
              "unknown error: Resource temporarily unavailable");
  }
  EXPECT_EQ(KNDCopyErrorText(kKNErrorUnknown), "unknown error");
  // A connection that already has a reader answers kKNErrorInvalidArgument, so success here shows
  // that the refused attempt was not counted as one.
  EXPECT_EQ(KNDSecureListenForNotifications(connection, &NotificationLog::callback, &log),
            kKNSuccess)
      << "a refused reader may be started again";
}

}  // namespace
