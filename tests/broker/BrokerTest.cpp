// The broker core spoken to by hand: its checks of malformed and
// out-of-order requests, its events, failure injection, service hand-off
// and stopping with clients connected.
#include <sys/stat.h>
#include <atomic>

#include "broker/BrokerFixture.h"
#include "platform/kestrane/Kestrane.h"

namespace {

// The DeviceID is taken as a property list value, not a number, so that a case can also send a
// string or a negative integer and see how the broker answers it.
Plist connectRequest(Plist deviceID) {
  MutablePlist dict = requestDict("Connect");
  dict->set("DeviceID", std::move(deviceID));
  return dict;
}

// The device and the session are named in the request itself, because a service is opened on a
// fresh socket that has made no Connect. Sent on a device connection the same request is refused
// with 9.
Plist startServiceRequest(uint64_t deviceID, const std::string& session,
                          const std::string& service) {
  return PlistValue::dictionary({{"Request", PlistValue::string("StartService")},
                                 {"DeviceID", PlistValue::unsignedInteger(deviceID)},
                                 {"SessionID", PlistValue::string(session)},
                                 {"Service", PlistValue::string(service)}});
}

// Connects a raw client as the device connection of `id` and opens a session.
std::string openSession(RawBrokerClient& client, uint64_t id) {
  // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
  // returns a string. The session lasts only as long as this client's socket, so the caller must
  // keep the client alive while it uses the returned ID.
  EXPECT_EQ(client.request(connectRequest(PlistValue::unsignedInteger(id))), 0);
  Plist reply;
  EXPECT_EQ(client.request(requestDict("StartSession"), &reply), 0);
  // A missing reply, a missing SessionID or one that is not a string gives an empty string, which
  // callers can test for as "no session".
  if (!reply || !reply->get("SessionID") || !reply->get("SessionID")->stringValue()) return {};
  return std::string(*reply->get("SessionID")->stringValue());
}

// A missing reply, a missing key and a text of another type all come back as an empty string, so a
// test comparing the text fails cleanly instead of dereferencing null.
std::string errorTextOf(const Plist& reply) {
  const Plist text = reply ? reply->get("ErrorText") : nullptr;
  return text && text->stringValue() ? std::string(*text->stringValue()) : std::string();
}

// The socket file is the owner's alone even under an open umask, and a
// client that the owner starts still gets through.
TEST_F(BrokerTest, TheSocketIsTheOwnersAloneWhateverTheUmask) {
  // The fixture's broker already holds socketPath(), so this one needs a path of its own.
  const std::string path = socketPath() + ".open";
  // The umask belongs to the whole process. It is put back straight after the start and before the
  // first ASSERT, which could otherwise leave the test with the umask still open.
  const mode_t before = umask(0);
  auto open = Broker::start(path);
  umask(before);
  ASSERT_TRUE(open);
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions together with setuid, setgid and
  // sticky, so 0600 also means that none of those three is set.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  RawBrokerClient client(path);
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.request(requestDict("Listen")), 0);
}

TEST_F(BrokerTest, MalformedRequestsGetAnErrorReplyAndTheSocketStaysUsable) {
  const uint64_t id = broker->attach("dev-1", kKNInterfaceCable, true);
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
  };
  // Each body travels in a well-formed frame and only its content is wrong. The broker therefore
  // still knows where the next frame starts and can keep the socket open, unlike with an oversize
  // frame.
  const std::vector<Case> cases = {
      {"empty body", {}},
      {"not a property list", {'h', 'e', 'l', 'l', 'o'}},
      {"an array, not a dictionary",
       encodeWireDictionary(PlistValue::array({PlistValue::string("Listen")}))},
      {"no Request key",
       encodeWireDictionary(PlistValue::dictionary({{"DeviceID", PlistValue::integer(1)}}))},
      {"Request is not a string",
       encodeWireDictionary(PlistValue::dictionary({{"Request", PlistValue::integer(3)}}))},
      {"unknown request", encodeWireDictionary(requestDict("Frobnicate"))},
      {"request names are exact", encodeWireDictionary(requestDict("connect"))},
  };
  // One client serves the whole table, so each case also shows that the malformed request before
  // it left the socket usable.
  RawBrokerClient client(socketPath());
  ASSERT_TRUE(client.connected());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(client.sendBody(c.body));
    Plist reply = client.readDict();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->get("Result")->int64Value(), 8);
    EXPECT_FALSE(errorTextOf(reply).empty());
  }
  // The same socket still serves a valid request.
  EXPECT_EQ(client.request(connectRequest(PlistValue::unsignedInteger(id))), 0);
}

TEST_F(BrokerTest, OutOfOrderRequestsAreRefusedWithTheirCodes) {
  const uint64_t id = broker->attach("dev-1", kKNInterfaceCable, true);
  // This ID was really given out and then withdrawn, while 999 below was never issued. Both must
  // be answered with 2.
  const uint64_t gone = broker->attach("dev-2", kKNInterfaceWiFi, true);
  ASSERT_TRUE(broker->detach(gone));

  struct Case {
    const char* what;
    std::function<int64_t(RawBrokerClient&)> run;
    int64_t expected;
  };
  // The codes tell the refusals apart: 3 is a request that needs a device connection first, 9 a
  // request that is incomplete or out of place on this socket, 2 a device that is not attached and
  // 5 a session that is not open.
  const std::vector<Case> cases = {
      {"ValidatePairing without a device connection",
       [](RawBrokerClient& c) { return c.request(requestDict("ValidatePairing")); }, 3},
      {"StartSession without a device connection",
       [](RawBrokerClient& c) { return c.request(requestDict("StartSession")); }, 3},
      {"StopSession without a device connection",
       [](RawBrokerClient& c) { return c.request(requestDict("StopSession")); }, 3},
      {"Disconnect without a device connection",
       [](RawBrokerClient& c) { return c.request(requestDict("Disconnect")); }, 3},
      {"Connect without DeviceID",
       [](RawBrokerClient& c) { return c.request(requestDict("Connect")); }, 9},
      {"Connect with a string DeviceID",
       [](RawBrokerClient& c) { return c.request(connectRequest(PlistValue::string("1"))); }, 9},
      {"Connect with a negative DeviceID",
       [](RawBrokerClient& c) { return c.request(connectRequest(PlistValue::integer(-1))); }, 9},
      {"Connect to a DeviceID never attached",
       [](RawBrokerClient& c) { return c.request(connectRequest(PlistValue::integer(999))); }, 2},
      {"Connect to a detached DeviceID",
       [gone](RawBrokerClient& c) {
         return c.request(connectRequest(PlistValue::unsignedInteger(gone)));
       },
       2},
      {"Connect twice on one socket",
       [id](RawBrokerClient& c) {
         // The result of the first Connect is not checked here. Had it failed, the second would
         // count as the first and return 0, so the expected 9 covers both.
         c.request(connectRequest(PlistValue::unsignedInteger(id)));
         return c.request(connectRequest(PlistValue::unsignedInteger(id)));
       },
       9},
      {"Listen on a device connection",
       [id](RawBrokerClient& c) {
         c.request(connectRequest(PlistValue::unsignedInteger(id)));
         return c.request(requestDict("Listen"));
       },
       9},
      {"StopSession without a session",
       [id](RawBrokerClient& c) {
         // Without this Connect the answer would be 3, for the missing device connection, and not
         // the 5 that stands for a missing session.
         c.request(connectRequest(PlistValue::unsignedInteger(id)));
         return c.request(requestDict("StopSession"));
       },
       5},
      {"StartSession twice",
       [id](RawBrokerClient& c) {
         openSession(c, id);
         return c.request(requestDict("StartSession"));
       },
       9},
      {"StartService on the device connection itself",
       [id](RawBrokerClient& c) {
         // Session, device and service are all valid here, so the 9 can only come from the socket
         // already being a device connection.
         const std::string session = openSession(c, id);
         return c.request(startServiceRequest(id, session, kKNSyncServiceName));
       },
       9},
      {"StartService without SessionID",
       [id](RawBrokerClient& c) {
         return c.request(
             PlistValue::dictionary({{"Request", PlistValue::string("StartService")},
                                     {"DeviceID", PlistValue::unsignedInteger(id)},
                                     {"Service", PlistValue::string(kKNSyncServiceName)}}));
       },
       9},
      {"StartService with a session that was never opened",
       [id](RawBrokerClient& c) {
         // The device is attached and the service is offered, which leaves the unknown session as
         // the one reason to refuse.
         return c.request(startServiceRequest(id, "session-77", kKNSyncServiceName));
       },
       5},
      {"StartService on a detached DeviceID",
       [gone](RawBrokerClient& c) {
         // No session was ever opened on this device, so a check of the session would give 5.
         // Getting 2 shows that the device is looked up first.
         return c.request(startServiceRequest(gone, "session-1", kKNSyncServiceName));
       },
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // What a socket has already asked for decides how the next request is answered, so every case
    // starts on a new one.
    RawBrokerClient client(socketPath());
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(c.run(client), c.expected);
  }
}

TEST_F(BrokerTest, ServiceStartChecksTheSessionAgainstTheDeviceAndTheServiceName) {
  const uint64_t a = broker->attach("dev-a", kKNInterfaceCable, true);
  const uint64_t b = broker->attach("dev-b", kKNInterfaceCable, true);
  RawBrokerClient deviceA(socketPath());
  const std::string session = openSession(deviceA, a);
  ASSERT_FALSE(session.empty());

  {
    RawBrokerClient other(socketPath());
    EXPECT_EQ(other.request(startServiceRequest(b, session, kKNSyncServiceName)), 5)
        << "a session of one device does not open services on another";
  }
  {
    RawBrokerClient other(socketPath());
    // Device and session match this time, so the refusal is about the service name alone and has
    // its own code, 6.
    EXPECT_EQ(other.request(startServiceRequest(a, session, "org.example.none")), 6);
  }
  RawBrokerClient service(socketPath());
  ASSERT_EQ(service.request(startServiceRequest(a, session, kKNSyncServiceName)), 0);
  // The reply to the client and the arrival of the device's end are separate events, so the test
  // waits for the end instead of expecting it to be there at once.
  auto end =
      broker->attachment(a)->waitForService(kKNSyncServiceName, testsupport::kWaitPatienceSeconds);
  ASSERT_TRUE(end);
  // From the next byte on the socket is raw: bytes reach the device's end.
  ASSERT_TRUE(service.sendRaw({1, 2, 3}));
  std::vector<uint8_t> got;
  ASSERT_EQ(end->receiveRaw(&got, 3, testsupport::kWaitPatienceSeconds),
            BrokerServiceEnd::Receive::Frame);
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3}));

  // Once the session stops, it opens no more services.
  EXPECT_EQ(deviceA.request(requestDict("StopSession")), 0);
  // The earlier service socket now carries raw bytes and can take no more requests, so a new one
  // is needed. A stopped session is answered with 5, the same as one that never existed.
  RawBrokerClient late(socketPath());
  EXPECT_EQ(late.request(startServiceRequest(a, session, kKNSyncServiceName)), 5);
}

TEST_F(BrokerTest, SessionEndsWhenTheDeviceConnectionCloses) {
  const uint64_t id = broker->attach("dev-1", kKNInterfaceCable, true);
  std::string session;
  {
    // The inner scope closes this socket without StopSession or Disconnect, so the session has to
    // end through the close alone.
    RawBrokerClient client(socketPath());
    session = openSession(client, id);
    EXPECT_EQ(broker->sessionCount(), 1u);
  }
  // The broker notices the close in its own time, so the count is polled rather than read once.
  ASSERT_TRUE(waitUntil([&] { return broker->sessionCount() == 0; }));
  RawBrokerClient late(socketPath());
  EXPECT_EQ(late.request(startServiceRequest(id, session, kKNSyncServiceName)), 5);
}

TEST_F(BrokerTest, DisconnectRepliesThenClosesTheSocket) {
  const uint64_t id = broker->attach("dev-1", kKNInterfaceCable, true);
  RawBrokerClient client(socketPath());
  openSession(client, id);
  EXPECT_EQ(client.request(requestDict("Disconnect")), 0);
  EXPECT_TRUE(client.endsWithin());
  // Nothing is polled here: the session must already be gone when the client sees its socket end.
  EXPECT_EQ(broker->sessionCount(), 0u);
}

TEST_F(BrokerTest, OversizeFrameGetsAnErrorReplyThenTheSocketCloses) {
  RawBrokerClient client(socketPath());
  uint8_t header[4];
  // The announced length is one byte past the limit and no body follows. The reply must therefore
  // come from the length alone; a broker waiting for the body would never answer.
  putFrameLength(header, Broker::kMaxRequestBody + 1);
  ASSERT_TRUE(client.sendRaw({header[0], header[1], header[2], header[3]}));
  Plist reply = client.readDict();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->get("Result")->int64Value(), 8);
  EXPECT_TRUE(client.endsWithin());
}

TEST_F(BrokerTest, ClientsThatBreakOffMidFrameDoNotDisturbOthers) {
  const uint64_t id = broker->attach("dev-1", kKNInterfaceCable, true);
  // Each client is destroyed at the end of its round, which closes the socket with 38 of the 40
  // announced bytes still outstanding. A broker that lost something on each such close has twenty
  // chances to show it.
  for (int i = 0; i < 20; ++i) {
    RawBrokerClient client(socketPath());
    ASSERT_TRUE(client.sendRaw({40, 0, 0, 0, 'b', 'p'}));  // 40 bytes announced, 2 sent
  }
  RawBrokerClient healthy(socketPath());
  EXPECT_EQ(healthy.request(connectRequest(PlistValue::unsignedInteger(id))), 0);
}

TEST_F(BrokerTest, ListenSendsTheAttachedDevicesThenEveryChangeInOrder) {
  const uint64_t a = broker->attach("dev-a", kKNInterfaceCable, true);
  const uint64_t b = broker->attach("dev-b", kKNInterfaceWiFi, false);
  // The detachment comes before Listen, so the opening list of attached devices must hold dev-b
  // only.
  ASSERT_TRUE(broker->detach(a));
  RawBrokerClient listener(socketPath());
  // On a listening socket the reply comes first and the events follow it. request() takes the
  // reply, which leaves the first event for readDict().
  ASSERT_EQ(listener.request(requestDict("Listen")), 0);
  Plist first = listener.readDict();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first->get("Event")->stringValue(), "Attached");
  EXPECT_EQ(first->get("DeviceID")->uint64Value(), b) << "the detached device is not announced";
  EXPECT_EQ(*first->get("Identifier")->stringValue(), "dev-b");
  EXPECT_EQ(first->get("Interface")->int64Value(), 2);
  // The changes below must reach this listener as events, so the test first waits until the broker
  // counts it as listening.
  ASSERT_TRUE(broker->waitForListeners(1, testsupport::kWaitPatienceSeconds));

  // The identifier is the one detached above, yet the new attachment gets a new and higher
  // DeviceID. An ID thus names one attachment and not a device.
  const uint64_t c = broker->attach("dev-a", kKNInterfaceCable, true);
  EXPECT_GT(c, b) << "DeviceIDs are never reused";
  ASSERT_TRUE(broker->detach(b));
  EXPECT_FALSE(broker->detach(b)) << "a second detachment is refused";
  // Events are read in the order of the changes: the attachment of c, then the detachment of b.
  Plist attached = listener.readDict();
  Plist detached = listener.readDict();
  ASSERT_TRUE(attached && detached);
  EXPECT_EQ(*attached->get("Event")->stringValue(), "Attached");
  EXPECT_EQ(attached->get("DeviceID")->uint64Value(), c);
  EXPECT_EQ(*detached->get("Event")->stringValue(), "Detached");
  EXPECT_EQ(detached->get("DeviceID")->uint64Value(), b);
  EXPECT_EQ(broker->attachedDevices(), (std::vector<uint64_t>{c}));

  // Whatever a listener sends is ignored; closing it ends the listening.
  ASSERT_TRUE(listener.sendDict(requestDict("Connect")));
  // Silence for 0.2 seconds shows that the Connect got no reply. It also shows that the refused
  // second detachment of b sent no event, since that would be waiting here.
  EXPECT_FALSE(listener.readDict(0.2));
}

TEST_F(BrokerTest, ListenersLeaveWhenTheyClose) {
  {
    RawBrokerClient one(socketPath());
    RawBrokerClient two(socketPath());
    ASSERT_EQ(one.request(requestDict("Listen")), 0);
    ASSERT_EQ(two.request(requestDict("Listen")), 0);
    EXPECT_TRUE(broker->waitForListeners(2, testsupport::kWaitPatienceSeconds));
  }
  // No event is sent between the closing of the two sockets and this wait, so the broker must
  // notice the closes by itself and not through a failed write.
  EXPECT_TRUE(broker->waitForListeners(0, testsupport::kWaitPatienceSeconds));
  broker->attach("dev-1", kKNInterfaceCable, true);  // nobody to write to: no harm
}

TEST_F(BrokerTest, FailNextAnswersTheNextRequestsOfItsKindWithTheCode) {
  const uint64_t id = broker->attach("dev-1", kKNInterfaceCable, true);
  // The count is used up one request at a time: the next two Connects get 42 with this text and
  // the third is handled normally.
  broker->failNext(Broker::Request::Connect, 2, 42, "the cable is loose");
  for (int i = 0; i < 2; ++i) {
    RawBrokerClient client(socketPath());
    Plist reply;
    EXPECT_EQ(client.request(connectRequest(PlistValue::unsignedInteger(id)), &reply), 42);
    EXPECT_EQ(errorTextOf(reply), "the cable is loose");
  }
  RawBrokerClient client(socketPath());
  EXPECT_EQ(client.request(connectRequest(PlistValue::unsignedInteger(id))), 0)
      << "only two failed";

  // No text is given this time, so the reply must carry the broker's own text for code 4. The
  // device is paired, so without the injection the answer would be 0.
  broker->failNext(Broker::Request::ValidatePairing, 1, 4);
  Plist reply;
  EXPECT_EQ(client.request(requestDict("ValidatePairing"), &reply), 4);
  EXPECT_EQ(errorTextOf(reply), "device not paired") << "a table code carries its text";
  EXPECT_EQ(client.request(requestDict("ValidatePairing")), 0);

  // Injected failures are logged like real results. The five entries are Connect with 42, 42 and
  // 0, then ValidatePairing with 4 and 0, and a failed Connect still records the DeviceID it asked
  // for.
  const auto log = broker->requests();
  ASSERT_GE(log.size(), 5u);
  EXPECT_EQ(log[0].request, "Connect");
  EXPECT_EQ(log[0].deviceID, id);
  EXPECT_EQ(log[0].result, 42);
  EXPECT_EQ(log.back().request, "ValidatePairing");
  EXPECT_EQ(log.back().result, 0);
}

TEST_F(BrokerTest, PairingFollowsTheFlag) {
  const uint64_t id = broker->attach("dev-1", kKNInterfaceCable, false);
  RawBrokerClient client(socketPath());
  ASSERT_EQ(client.request(connectRequest(PlistValue::unsignedInteger(id))), 0);
  EXPECT_EQ(client.request(requestDict("ValidatePairing")), 4);
  // The flag is changed while the device connection stays open, and the next request on the same
  // socket must already see it. It is thus read at each ValidatePairing and not fixed at Connect.
  broker->attachment(id)->setPaired(true);
  EXPECT_EQ(client.request(requestDict("ValidatePairing")), 0);
}

TEST_F(BrokerTest, BreakNextFaults) {
  const uint64_t id = broker->attach("dev-1", kKNInterfaceCable, true);
  {
    // Each fault is armed for a single Connect and used up by the one in its own block, so it does
    // not spill over into the next block.
    broker->breakNext(Broker::Request::Connect, 1, Broker::Fault::CloseWithoutReply);
    RawBrokerClient client(socketPath());
    // No reply will come, so the request is only sent; request() would go on to look for an
    // answer.
    ASSERT_TRUE(client.sendDict(connectRequest(PlistValue::unsignedInteger(id))));
    EXPECT_TRUE(client.endsWithin());
  }
  {
    broker->breakNext(Broker::Request::Connect, 1, Broker::Fault::UnreadableReply);
    RawBrokerClient client(socketPath());
    ASSERT_TRUE(client.sendDict(connectRequest(PlistValue::unsignedInteger(id))));
    std::vector<uint8_t> body;
    // The frame arrives whole and only its body cannot be decoded, so a client sees a different
    // failure from a cut connection.
    ASSERT_EQ(readFrame(client.fd(), body), FrameRead::Frame);
    EXPECT_FALSE(decodeWireDictionary(body));
  }
  {
    broker->breakNext(Broker::Request::Connect, 1, Broker::Fault::ReplyWithoutResult);
    RawBrokerClient client(socketPath());
    Plist reply;
    // request() returns -1 for a reply that carries no Result, but still hands over the reply, so
    // the missing key can be checked directly.
    EXPECT_EQ(client.request(connectRequest(PlistValue::unsignedInteger(id)), &reply), -1);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->get("Result"));
  }
}

TEST_F(BrokerTest, DetachEndsTheServiceConnectionsAndRefusesTheDeviceConnection) {
  const uint64_t id = broker->attach("dev-1", kKNInterfaceCable, true);
  RawBrokerClient device(socketPath());
  const std::string session = openSession(device, id);
  RawBrokerClient sync(socketPath());
  ASSERT_EQ(sync.request(startServiceRequest(id, session, kKNSyncServiceName)), 0);
  RawBrokerClient notify(socketPath());
  ASSERT_EQ(notify.request(startServiceRequest(id, session, kKNNotificationServiceName)), 0);
  // Both services must have reached the device before the detachment, so that it has two
  // established connections to end.
  ASSERT_TRUE(
      broker->attachment(id)->waitForNotificationService(testsupport::kWaitPatienceSeconds));
  ASSERT_TRUE(broker->attachment(id)->waitForService(kKNSyncServiceName,
                                                     testsupport::kWaitPatienceSeconds));

  ASSERT_TRUE(broker->detach(id));
  EXPECT_TRUE(sync.endsWithin());
  EXPECT_TRUE(notify.endsWithin());
  // Detaching ends the service sockets but leaves the device connection open, with its requests
  // answered by 2. Disconnect gets 2 as well and still closes the socket.
  EXPECT_EQ(device.request(requestDict("ValidatePairing")), 2);
  EXPECT_EQ(device.request(requestDict("StopSession")), 2);
  EXPECT_EQ(device.request(requestDict("Disconnect")), 2);
  EXPECT_TRUE(device.endsWithin());
}

TEST_F(BrokerTest, NotificationServiceRecordsObservedNamesAndRelays) {
  const uint64_t id = broker->attach("dev-1", kKNInterfaceCable, true);
  RawBrokerClient device(socketPath());
  const std::string session = openSession(device, id);
  RawBrokerClient notify(socketPath());
  ASSERT_EQ(notify.request(startServiceRequest(id, session, kKNNotificationServiceName)), 0);
  auto end = broker->attachment(id)->waitForNotificationService(testsupport::kWaitPatienceSeconds);
  ASSERT_TRUE(end);

  ASSERT_TRUE(notify.sendBody(encodeNotificationCommand(KNWire::kObserveNotification, "a.b")));
  // An unknown command goes between two valid ones, so the second observed name also shows that
  // the connection carried on after it.
  ASSERT_TRUE(notify.sendDict(PlistValue::dictionary({{"Command", PlistValue::string("Other")}})));
  ASSERT_TRUE(notify.sendBody(
      encodeNotificationCommand(KNWire::kObserveNotification, kKNIdleWakeNotificationName)));
  // Frames are handled in order, so once the last name is seen the two frames before it are done,
  // and the lists and counters below can be read without waiting.
  ASSERT_TRUE(end->waitForObserved(kKNIdleWakeNotificationName, testsupport::kWaitPatienceSeconds));
  EXPECT_EQ(end->observed(), (std::vector<std::string>{"a.b", kKNIdleWakeNotificationName}));
  EXPECT_EQ(end->ignoredFrames(), 1u);

  // The result is the number of notification connections the name was sent to, which is one here.
  EXPECT_EQ(broker->attachment(id)->relay("x.y"), 1u);
  Plist relayed = notify.readDict();
  ASSERT_TRUE(relayed);
  EXPECT_EQ(*relayed->get("Command")->stringValue(), "RelayNotification");
  EXPECT_EQ(*relayed->get("Name")->stringValue(), "x.y");

  // Ended from the moment the device closes it, not only once its reader
  // has seen the shutdown: a script that waits for an open connection
  // observing a name must not take this one.
  EXPECT_TRUE(end->close());
  EXPECT_TRUE(end->waitForEnd(0));
  EXPECT_TRUE(notify.endsWithin());
  EXPECT_FALSE(end->relay("late"));
}

TEST_F(BrokerTest, ServiceHandlerTakesTheConnection) {
  const uint64_t id = broker->attach("dev-1", kKNInterfaceCable, true);
  // The test thread is blocked in request() while the handler runs on another thread, so the
  // descriptor is passed through an atomic. No open descriptor is -1, so a value of 0 or more
  // proves that the handler took a connection.
  std::atomic<int> handed{-1};
  broker->setServiceHandler(
      [&](const std::shared_ptr<BrokerAttachment>& device, const std::string& service, int fd) {
        // Returning false leaves the descriptor with the broker. Returning true takes it over, and
        // the handler's side must then close it.
        if (service != kKNSyncServiceName || device->deviceID() != id) return false;
        const uint8_t hello[] = {'h', 'i'};
        writeFully(fd, hello, sizeof hello);
        handed = fd;
        return true;
      });
  RawBrokerClient device(socketPath());
  const std::string session = openSession(device, id);
  RawBrokerClient sync(socketPath());
  ASSERT_EQ(sync.request(startServiceRequest(id, session, kKNSyncServiceName)), 0);
  uint8_t got[2] = {};
  // request() has already read the reply frame, so these two bytes must come after it. Had the
  // handler run before the reply was sent, the client would have taken "hi" for the start of a
  // frame length.
  ASSERT_EQ(readFully(sync.fd(), got, 2).bytes, 2u);
  EXPECT_EQ(got[0], 'h');
  EXPECT_EQ(got[1], 'i');
  EXPECT_FALSE(broker->attachment(id)->waitForService(kKNSyncServiceName, 0.1))
      << "the handler kept it";
  // A service that the handler took still counts as started.
  EXPECT_EQ(broker->attachment(id)->servicesStarted(), 1u);

  // A handler that declines leaves the connection to the broker.
  RawBrokerClient notify(socketPath());
  ASSERT_EQ(notify.request(startServiceRequest(id, session, kKNNotificationServiceName)), 0);
  EXPECT_TRUE(
      broker->attachment(id)->waitForNotificationService(testsupport::kWaitPatienceSeconds));
  ASSERT_GE(handed.load(), 0);
  // The broker gave this descriptor away, so the test closes it.
  close(handed.load());
}

TEST_F(BrokerTest, ServicesOfferedCanBeChanged) {
  const uint64_t id = broker->attach("dev-1", kKNInterfaceCable, true);
  // The new list replaces the old one. The sync service is then refused with 6 although session
  // and device are valid.
  broker->setServices({"org.example.only"});
  RawBrokerClient device(socketPath());
  const std::string session = openSession(device, id);
  RawBrokerClient sync(socketPath());
  EXPECT_EQ(sync.request(startServiceRequest(id, session, kKNSyncServiceName)), 6);
  RawBrokerClient only(socketPath());
  EXPECT_EQ(only.request(startServiceRequest(id, session, "org.example.only")), 0);
  EXPECT_TRUE(broker->attachment(id)->waitForService("org.example.only",
                                                     testsupport::kWaitPatienceSeconds));
}

TEST_F(BrokerTest, StopEndsEveryClientAndRemovesTheSocket) {
  const uint64_t id = broker->attach("dev-1", kKNInterfaceCable, true);
  // Stopping has to reach clients in four different states: listening, on a device connection, on
  // a raw service connection and silent since connecting.
  RawBrokerClient listener(socketPath());
  ASSERT_EQ(listener.request(requestDict("Listen")), 0);
  RawBrokerClient device(socketPath());
  const std::string session = openSession(device, id);
  RawBrokerClient sync(socketPath());
  ASSERT_EQ(sync.request(startServiceRequest(id, session, kKNSyncServiceName)), 0);
  // This end is held until the test finishes, so the sync socket cannot end merely because the
  // device's side was dropped.
  auto end =
      broker->attachment(id)->waitForService(kKNSyncServiceName, testsupport::kWaitPatienceSeconds);
  ASSERT_TRUE(end);
  RawBrokerClient idle(socketPath());  // a client that never sent anything

  broker->stop();
  EXPECT_FALSE(broker->running());
  EXPECT_TRUE(listener.endsWithin());
  EXPECT_TRUE(device.endsWithin());
  EXPECT_TRUE(sync.endsWithin());
  EXPECT_TRUE(idle.endsWithin());
  struct stat st {};
  EXPECT_NE(lstat(socketPath().c_str(), &st), 0) << "the socket file is gone";
  EXPECT_FALSE(RawBrokerClient(socketPath()).connected());
  broker->stop();  // a second stop does nothing
}

TEST_F(BrokerTest, StartRefusesAPathThatIsNotASocket) {
  // An ordinary file already stands at this path, and the broker must refuse it with a reason
  // instead of taking its place.
  const std::string path = socketPath() + ".file";
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_TRUE(f);
  fclose(f);
  std::string error;
  EXPECT_FALSE(Broker::start(path, &error));
  EXPECT_NE(error.find("not a socket"), std::string::npos) << error;
  // The address of a Unix socket has room for little more than 100 bytes of path, so 200
  // characters cannot fit.
  EXPECT_FALSE(Broker::start(std::string(200, 'x'), &error));
}

TEST_F(BrokerTest, ManyClientsAtOnceWhileDevicesComeAndGoAndAStuckListenerIsDropped) {
  // The churn below sends this client two events a round. They pile up unread until the socket can
  // take no more, and the broker must then drop it without holding up the others.
  RawBrokerClient stuck(socketPath());  // listens, never reads
  ASSERT_EQ(stuck.request(requestDict("Listen")), 0);
  std::atomic<bool> stop{false};
  // From here to the join only EXPECT is used. An ASSERT would return early and destroy a
  // std::thread that is still running, which ends the process.
  std::thread churn([&] {
    while (!stop.load()) {
      const uint64_t id = broker->attach("churn", kKNInterfaceWiFi, true);
      broker->detach(id);
    }
  });
  const uint64_t id = broker->attach("steady", kKNInterfaceCable, true);
  std::vector<std::thread> clients;
  std::atomic<int> sessions{0};
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        RawBrokerClient client(socketPath());
        if (!openSession(client, id).empty()) ++sessions;
        client.request(requestDict("Disconnect"));
      }
    });
  }
  for (auto& c : clients) c.join();
  // The churn must still be running during this wait, because its events are what fill the stuck
  // client's socket. Setting stop earlier could leave the listener in place.
  EXPECT_TRUE(broker->waitForListeners(0, testsupport::kWaitPatienceSeconds))
      << "the stuck listener is dropped";
  stop = true;
  churn.join();
  // Eight threads with ten rounds each give 80 sessions, so not one may fail amid the churn.
  EXPECT_EQ(sessions.load(), 80);
  EXPECT_TRUE(waitUntil([&] { return broker->sessionCount() == 0; }));
  EXPECT_TRUE(stuck.endsWithin());
}

}  // namespace
