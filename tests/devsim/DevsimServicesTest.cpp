// The services that tqh-devsim plays, seen from a host that uses the
// device-access library: the built-in sync service (Ping and Pong, what
// the device received, messages and raw bytes sent to the host, idle exit,
// closing), injected failures, relayed notifications, and the hand-off of
// each sync-service connection to a service socket of the user's.
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>

#include <nlohmann/json.hpp>

#include "devsim/DevsimTestSupport.h"
#include "platform/plist/JsonScalars.h"

namespace {

using namespace devsim_test;

Plist message(const std::string& command, int64_t session, Plist params = nullptr) {
  MutablePlist dict = PlistValue::dictionary(
      {{"Session", PlistValue::integer(session)}, {"Command", PlistValue::string(command)}});
  if (params) dict->set("Params", params);
  return dict;
}

size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++n;
  return n;
}

class DevsimSyncTest : public DevsimTest {
 protected:
  // The daemon with dev-1 by cable, and the host's sync connection to it.
  void SetUp() override {
    DevsimTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(startDaemon({"--device", "dev-1"}));
    ASSERT_EQ(host.subscribe(), kKNSuccess);
    device = host.device("dev-1");
    ASSERT_TRUE(device);
  }
  void openSync() {
    auto connection = startService(device, kKNSyncServiceName);
    ASSERT_TRUE(connection);
    sync = std::make_unique<HostConnection>(connection);
  }
  void TearDown() override {
    sync.reset();
    device.reset();
    DevsimTest::TearDown();
  }

  Subscriber host;
  std::shared_ptr<_KNDevice> device;
  std::unique_ptr<HostConnection> sync;
};

TEST_F(DevsimSyncTest, PingIsAnsweredAndEverythingElseIsRecorded) {
  // wait-service blocks until the host has started the sync service.
  CtlResult waited;
  std::thread waiting([&] { waited = ctl({"wait-service", "dev-1", "20"}); });
  ASSERT_NO_FATAL_FAILURE(openSync());
  waiting.join();
  EXPECT_EQ(waited.status, 0) << waited.err;
  EXPECT_EQ(waited.out, "1\n");

  ASSERT_TRUE(sync->sendMessage(message("Ping", 4294967295)));
  const Plist pong = sync->readMessage();
  EXPECT_TRUE(plistEqual(pong, message("Pong", 4294967295))) << plistDescribe(pong);

  const Plist sent[] = {
      message("Capabilities", 0,
              PlistValue::dictionary({{"LibraryID", PlistValue::string("lib-1")}})),
      message(
          "Sync", 12,
          PlistValue::dictionary({{"Blob", PlistValue::data(std::vector<uint8_t>{0, 1, 2, 255})},
                                  {"Ratio", PlistValue::real(0.5)},
                                  {"Name", PlistValue::string("caf\xc3\xa9")}})),
      PlistValue::dictionary({{"Session", PlistValue::integer(3)}}),
  };
  for (const Plist& m : sent) ASSERT_TRUE(sync->sendMessage(m));
  ASSERT_TRUE(sync->sendFrameBody({'n', 'o', 't', ' ', 'a', ' ', 'p', 'l', 'i', 's', 't'}));
  ASSERT_TRUE(sync->sendMessage(message("Ping", 8)));
  EXPECT_TRUE(plistEqual(sync->readMessage(), message("Pong", 8)));

  EXPECT_EQ(ctlOk({"wait-received", "dev-1", "4", "10"}), "4\n");
  const auto lines = linesOf(ctlOk({"received", "dev-1"}));
  ASSERT_EQ(lines.size(), 4u);  // the Pings are answered, not recorded
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(plistEqual(jsonValue(lines[i]), sent[i])) << lines[i];
  EXPECT_EQ(nlohmann::json::parse(lines[3]),
            (nlohmann::json{
                {"$undecodable", base64Encode(std::vector<uint8_t>{'n', 'o', 't', ' ', 'a', ' ',
                                                                   'p', 'l', 'i', 's', 't'})}}));
  // A DeviceID names the same attachment.
  EXPECT_EQ(linesOf(ctlOk({"received", "#1"})), lines);

  // One log line a request and one a frame.
  const std::string log = daemon->errors();
  EXPECT_EQ(countOf(log, "request StartSession #1: 0 (success)"), 1u) << log;
  EXPECT_EQ(countOf(log, "request StartService #1: 0 (success)"), 1u) << log;
  EXPECT_EQ(countOf(log, "sync #1: received Ping, answered Pong"), 2u) << log;
  EXPECT_NE(log.find("sync #1: received Sync ("), std::string::npos) << log;
  EXPECT_NE(log.find("sync #1: received 11 bytes that are not a property-list dictionary"),
            std::string::npos)
      << log;
}

TEST_F(DevsimSyncTest, TheDeviceSendsMessagesBytesAndIdleExitToTheHost) {
  ASSERT_NO_FATAL_FAILURE(openSync());
  ASSERT_EQ(ctlOk({"wait-service", "dev-1"}), "1\n");
  const std::string json =
      R"({"Session": 3, "Command": "Sync", "Params": {"Blob": {"$data": "AAE="}, "When": {"$date": "2026-12-22T17:00:00Z"}, "Big": 18446744073709551615}})";
  EXPECT_EQ(ctlOk({"send", "dev-1", json}), "");
  EXPECT_TRUE(plistEqual(sync->readMessage(), jsonValue(json)));

  EXPECT_EQ(ctlOk({"idle-exit", "dev-1"}), "");
  EXPECT_TRUE(plistEqual(sync->readMessage(), message("IdleExit", 0)));

  // Raw bytes go out as they are: a frame announcing 5 bytes, 3 of them,
  // written in two commands; the spaces between hex pairs do not count.
  EXPECT_EQ(ctlOk({"send-raw", "dev-1", "05000000 61 62"}), "6\n");
  EXPECT_EQ(ctlOk({"send-raw", "dev-1", "63"}), "1\n");
  const auto bytes = sync->readBytes(7);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, (std::vector<uint8_t>{5, 0, 0, 0, 'a', 'b', 'c'}));

  // Closing the sync connection ends the host's reads; nothing is left to
  // send on until the host starts the service again.
  EXPECT_EQ(ctlOk({"close", "dev-1"}), "1\n");
  EXPECT_TRUE(sync->waitForEnd());
  EXPECT_EQ(sync->unread(), 0u);
  const CtlResult after = ctl({"idle-exit", "dev-1"});
  EXPECT_EQ(after.status, 1);
  EXPECT_NE(after.err.find("no sync connection on #1"), std::string::npos) << after.err;
  EXPECT_EQ(ctl({"wait-service", "dev-1", "0.1"}).status, 1);

  ASSERT_NO_FATAL_FAILURE(openSync());
  EXPECT_EQ(ctlOk({"wait-service", "dev-1", "5"}), "1\n");
  ASSERT_TRUE(sync->sendMessage(message("Again", 1)));
  EXPECT_EQ(ctlOk({"wait-received", "dev-1", "1"}), "1\n");
  EXPECT_EQ(ctlOk({"send", "dev-1", R"({"Command": "Hello"})"}), "");
  EXPECT_TRUE(plistEqual(sync->readMessage(), jsonValue(R"({"Command": "Hello"})")));
}

TEST_F(DevsimSyncTest, AFrameAboveTheLimitEndsTheConnectionAndTheNextOneWorks) {
  ASSERT_NO_FATAL_FAILURE(openSync());
  ASSERT_TRUE(sync->sendBytes({0x01, 0x00, 0x00, 0x04}));  // 64 MiB + 1
  EXPECT_TRUE(sync->waitForEnd());
  EXPECT_TRUE(
      daemon->waitForErrors("sync #1: the host announced a frame above the size limit; closing"));
  EXPECT_EQ(ctlOk({"received", "dev-1"}), "");
  ASSERT_NO_FATAL_FAILURE(openSync());
  ASSERT_TRUE(sync->sendMessage(message("Ping", 1)));
  EXPECT_TRUE(plistEqual(sync->readMessage(), message("Pong", 1)));
}

TEST_F(DevsimSyncTest, DetachEndsTheSyncConnectionAndKeepsWhatWasReceived) {
  ASSERT_NO_FATAL_FAILURE(openSync());
  ASSERT_TRUE(sync->sendMessage(message("Before", 1)));
  ASSERT_EQ(ctlOk({"wait-received", "dev-1", "1"}), "1\n");
  EXPECT_EQ(ctlOk({"detach", "dev-1"}), "1\n");
  EXPECT_TRUE(sync->waitForEnd());
  ASSERT_TRUE(host.waitForEntries(2));
  EXPECT_EQ(host.entries()[1].message, kKNDeviceDetached);
  // The identifier no longer names it; its DeviceID still does.
  EXPECT_EQ(ctl({"received", "dev-1"}).status, 1);
  const auto lines = linesOf(ctlOk({"received", "#1"}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(plistEqual(jsonValue(lines[0]), message("Before", 1)));
  EXPECT_EQ(KNDeviceConnect(device), kKNErrorNoSuchDevice);
}

TEST_F(DevsimSyncTest, FailedAndBrokenRequestsAnswerAsInjected) {
  // The next StartSession fails once with 5; the one after works.
  EXPECT_EQ(ctlOk({"fail", "StartSession", "1", "5"}), "");
  ASSERT_EQ(KNDeviceConnect(device), kKNSuccess);
  EXPECT_EQ(KNDeviceStartSession(device), kKNErrorSessionNotActive);
  EXPECT_EQ(KNDeviceStartSession(device), kKNSuccess);
  KNDeviceDisconnect(device);

  // A code of its own carries its text; request names ignore case.
  EXPECT_EQ(ctlOk({"fail", "connect", "2", "42", "device", "is", "busy"}), "");
  EXPECT_EQ(KNDeviceConnect(device), 42);
  EXPECT_EQ(KNDCopyErrorText(42), std::optional<std::string>("device is busy"));
  EXPECT_EQ(KNDeviceConnect(device), 42);
  EXPECT_EQ(KNDeviceConnect(device), kKNSuccess);
  KNDeviceDisconnect(device);

  // COUNT 0 clears what is still pending.
  EXPECT_EQ(ctlOk({"fail", "Connect", "3", "9"}), "");
  EXPECT_EQ(ctlOk({"fail", "Connect", "0", "9"}), "");
  EXPECT_EQ(KNDeviceConnect(device), kKNSuccess);

  // Faults: a reply that is not a property list, and one without "Result".
  EXPECT_EQ(ctlOk({"break", "StartSession", "1", "garbage"}), "");
  EXPECT_EQ(KNDeviceStartSession(device), kKNErrorProtocol);
  ASSERT_EQ(KNDeviceConnect(device), kKNSuccess);
  EXPECT_EQ(ctlOk({"break", "ValidatePairing", "1", "no-result"}), "");
  EXPECT_EQ(KNDeviceValidatePairing(device), kKNErrorProtocol);
  KNDeviceDisconnect(device);

  const std::string log = daemon->errors();
  EXPECT_NE(log.find("request StartSession #1: 5 (session not active)"), std::string::npos) << log;
  EXPECT_EQ(countOf(log, "request Connect #1: 42\n"), 2u) << log;
  EXPECT_NE(log.find("request StartSession #1: no reply (injected fault)"), std::string::npos)
      << log;
}

TEST_F(DevsimSyncTest, NotifyRelaysOnTheHostsNotificationConnection) {
  auto connection = startService(device, kKNNotificationServiceName);
  ASSERT_TRUE(connection);
  struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> names;
  } heard;
  ASSERT_EQ(KNDSecureListenForNotifications(
                connection,
                [](const std::string& name, void* context) {
                  auto* h = static_cast<Heard*>(context);
                  std::lock_guard<std::mutex> hold(h->mutex);
                  h->names.push_back(name);
                  h->changed.notify_all();
                },
                &heard),
            kKNSuccess);
  ASSERT_EQ(KNDSecureObserveNotification(connection, kKNIdleWakeNotificationName), kKNSuccess);
  EXPECT_EQ(ctlOk({"wait-observed", "dev-1", kKNIdleWakeNotificationName, "10"}), "");
  const auto items = linesOf(ctlOk({"list"}));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(items[0])["Observed"],
            nlohmann::json::array({kKNIdleWakeNotificationName}));

  EXPECT_EQ(ctlOk({"notify", "dev-1", kKNIdleWakeNotificationName}), "1\n");
  EXPECT_EQ(ctlOk({"notify", "#1", "org.example.other"}), "1\n");
  // notify-heard relays too, and tells whether a listener observed the name.
  EXPECT_EQ(ctlOk({"notify-heard", "dev-1", kKNIdleWakeNotificationName}), "1 1\n");
  EXPECT_EQ(ctlOk({"notify-heard", "#1", "org.example.other"}), "0 1\n");
  {
    std::unique_lock<std::mutex> hold(heard.mutex);
    ASSERT_TRUE(heard.changed.wait_until(hold, deadlineIn(kPatienceSeconds),
                                         [&] { return heard.names.size() >= 4; }));
    EXPECT_EQ(heard.names,
              (std::vector<std::string>{kKNIdleWakeNotificationName, "org.example.other",
                                        kKNIdleWakeNotificationName, "org.example.other"}));
  }
  KNDServiceConnectionInvalidate(connection);
  connection.reset();
  // The host closed its end: the name was observed there, but nobody hears
  // it any more, and wait-observed no longer counts that connection.
  ASSERT_TRUE(waitUntil([&] {
    return ctlOk({"notify-heard", "dev-1", kKNIdleWakeNotificationName})[0] == '0';
  }));
  EXPECT_EQ(ctl({"wait-observed", "dev-1", kKNIdleWakeNotificationName, "0.2"}).status, 1);
}

// The device's notification service ends while the device stays attached:
// close-notifications closes the open notification connections of the
// attachment (of every attachment, for a bare identifier attached both
// ways), the host's reader sees the end, and the device stays attached.
TEST_F(DevsimSyncTest, CloseNotificationsEndsTheHostsNotificationConnectionsWithoutADetachment) {
  struct Ends {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
  } ends;
  const auto listen = [&ends](const std::shared_ptr<_KNDServiceConnection>& connection) {
    return KNDSecureListenForNotificationsWithEnd(
        connection, [](const std::string&, void*) {},
        [](const std::shared_ptr<_KNDServiceConnection>&, void* context) {
          auto* e = static_cast<Ends*>(context);
          std::lock_guard<std::mutex> hold(e->mutex);
          ++e->count;
          e->changed.notify_all();
        },
        &ends);
  };
  const auto endsSeen = [&ends](int wanted) {
    std::unique_lock<std::mutex> hold(ends.mutex);
    return ends.changed.wait_until(hold, deadlineIn(kPatienceSeconds),
                                   [&] { return ends.count >= wanted; });
  };
  EXPECT_EQ(ctlOk({"attach", "dev-1", "wifi"}), "2\n");
  auto wifi = host.device("dev-1", kKNInterfaceWiFi);
  ASSERT_TRUE(wifi);
  auto onCable = startService(device, kKNNotificationServiceName);
  auto onWifi = startService(wifi, kKNNotificationServiceName);
  ASSERT_TRUE(onCable && onWifi);
  ASSERT_EQ(listen(onCable), kKNSuccess);
  ASSERT_EQ(listen(onWifi), kKNSuccess);

  EXPECT_EQ(ctlOk({"close-notifications", "dev-1@wifi"}), "1\n");
  EXPECT_TRUE(endsSeen(1));
  EXPECT_EQ(ctlOk({"close-notifications", "#2"}), "0\n")
      << "closed already: no error, none counted";
  EXPECT_EQ(ctlOk({"notify-heard", "#1", "any"}), "0 1\n") << "the cable's connection stays open";

  auto again = startService(wifi, kKNNotificationServiceName);
  ASSERT_TRUE(again);
  ASSERT_EQ(listen(again), kKNSuccess);
  EXPECT_EQ(ctlOk({"close-notifications", "dev-1"}), "2\n") << "both attachments of dev-1";
  EXPECT_TRUE(endsSeen(3));
  EXPECT_EQ(linesOf(ctlOk({"list"})).size(), 2u) << "nothing detached";

  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"close-notifications"},
       "a DEVICE is needed (IDENTIFIER, IDENTIFIER@cable, IDENTIFIER@wifi or #N)"},
      {{"close-notifications", "dev-9"}, "no attached device dev-9"},
      {{"close-notifications", "#7"}, "no device #7"},
      {{"close-notifications", "dev-1", "now"}, "too many arguments: \"now\""},
  };
  for (const auto& [words, error] : refused) {
    SCOPED_TRACE(words.back());
    const CtlResult result = ctl(words);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "tqh-devsim: " + error + "\n");
  }
}

// The broker dies and comes back on its socket: the host's subscription
// stops and its connections end, the devices are attached again under the
// same DeviceIDs, and failures still due are forgotten.
TEST_F(DevsimSyncTest, RestartBrokerEndsEveryConnectionAndAttachesTheDevicesAsBefore) {
  ASSERT_NO_FATAL_FAILURE(openSync());
  EXPECT_EQ(ctlOk({"attach", "dev-2", "wifi", "unpaired"}), "2\n");
  EXPECT_EQ(ctlOk({"detach", "#2"}), "2\n");
  EXPECT_EQ(ctlOk({"attach", "dev-3", "wifi", "unpaired"}), "3\n");
  EXPECT_EQ(ctlOk({"fail", "StartService", "2", "6"}), "");
  EXPECT_EQ(ctlOk({"break", "Connect", "1", "close"}), "");
  EXPECT_EQ(ctlOk({"pending-faults"}), "3\n");

  EXPECT_EQ(ctlOk({"restart-broker", "50"}), "1\n") << "one sync connection was started, and ended";
  EXPECT_TRUE(sync->waitForEnd());
  EXPECT_TRUE(runLoopUntil([&] { return host.stopped(); }, kPatienceSeconds));
  EXPECT_EQ(ctlOk({"pending-faults"}), "0\n");

  Subscriber again;
  ASSERT_EQ(again.subscribe(), kKNSuccess);
  ASSERT_TRUE(again.waitForEntries(2));
  std::vector<std::pair<uint64_t, uint32_t>> attached;
  for (const auto& entry : again.entries())
    attached.emplace_back(KNDeviceGetDeviceID(entry.device),
                          KNDeviceGetInterfaceType(entry.device));
  EXPECT_EQ(attached, (std::vector<std::pair<uint64_t, uint32_t>>{{1, kKNInterfaceCable},
                                                                  {3, kKNInterfaceWiFi}}));
  const auto items = linesOf(ctlOk({"list"}));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(items[1])["Paired"], false);
  EXPECT_EQ(ctlOk({"attach", "dev-4"}), "4\n") << "new DeviceIDs go on above the old ones";
  // Also when the highest one was detached before the restart.
  EXPECT_EQ(ctlOk({"detach", "#4"}), "4\n");
  EXPECT_EQ(ctlOk({"restart-broker"}), "1\n");
  EXPECT_EQ(ctlOk({"attach", "dev-5"}), "5\n");

  // The new broker serves the device as the old one did.
  auto fresh = again.device("dev-1");
  ASSERT_TRUE(fresh);
  auto connection = startService(fresh, kKNSyncServiceName);
  ASSERT_TRUE(connection);
  EXPECT_EQ(ctlOk({"wait-service", "dev-1", "10"}), "1\n");
  KNDServiceConnectionInvalidate(connection);
  EXPECT_EQ(ctl({"restart-broker", "60001"}).status, 1);
  const std::string log = daemon->errors();
  EXPECT_NE(log.find("broker restarted with 2 attachments as before"), std::string::npos) << log;
}

// Reads exactly `count` bytes from `fd` within the patience.
std::optional<std::vector<uint8_t>> readExactly(int fd, size_t count) {
  std::vector<uint8_t> bytes;
  const auto deadline = deadlineIn(kPatienceSeconds);
  while (bytes.size() < count) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, millisecondsUntil(deadline)) <= 0) return std::nullopt;
    uint8_t chunk[4096];
    const ssize_t n = read(fd, chunk, std::min(sizeof chunk, count - bytes.size()));
    if (n <= 0) return std::nullopt;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return bytes;
}

bool endsWithin(int fd) {
  pollfd p{fd, POLLIN, 0};
  uint8_t byte;
  return poll(&p, 1, static_cast<int>(kPatienceSeconds * 1000)) > 0 && read(fd, &byte, 1) == 0;
}

TEST_F(DevsimTest, SyncConnectionsAreHandedToTheServiceSocket) {
  const std::string servicePath = folder() + "/service.sock";
  UserService service(servicePath);
  ASSERT_NO_FATAL_FAILURE(startDaemon({"--device", "dev-1", "--service-socket", servicePath}));
  Subscriber host;
  ASSERT_EQ(host.subscribe(), kKNSuccess);
  const auto device = host.device("dev-1");
  ASSERT_TRUE(device);

  {
    auto connection = startService(device, kKNSyncServiceName);
    ASSERT_TRUE(connection);
    HostConnection sync(connection);
    const int user = service.accept();
    ASSERT_GE(user, 0);
    EXPECT_EQ(ctlOk({"wait-service", "dev-1"}), "1\n");

    // The host's frames reach the service as they are, and back.
    std::vector<uint8_t> ping(4);
    const std::vector<uint8_t> body = encodeWireDictionary(message("Ping", 2));
    putFrameLength(ping.data(), static_cast<uint32_t>(body.size()));
    ping.insert(ping.end(), body.begin(), body.end());
    ASSERT_TRUE(sync.sendBytes(ping));
    EXPECT_EQ(readExactly(user, ping.size()), ping);
    std::vector<uint8_t> big(300 * 1024);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(writeFully(user, big.data(), big.size()));
    EXPECT_EQ(sync.readBytes(big.size()), big);

    // The daemon neither sends nor records on a handed-off connection.
    for (const std::vector<std::string>& command : {std::vector<std::string>{"send", "dev-1", "{}"},
                                                    {"idle-exit", "dev-1"},
                                                    {"received", "dev-1"}}) {
      const CtlResult refused = ctl(command);
      EXPECT_EQ(refused.status, 1) << command.front();
      EXPECT_NE(refused.err.find("handed to " + servicePath), std::string::npos) << refused.err;
    }
    // Closing ends both sides.
    EXPECT_EQ(ctlOk({"close", "dev-1"}), "1\n");
    EXPECT_TRUE(sync.waitForEnd());
    EXPECT_TRUE(endsWithin(user));
    close(user);
  }
  {
    // The service ending its side ends the host's connection.
    auto connection = startService(device, kKNSyncServiceName);
    ASSERT_TRUE(connection);
    HostConnection sync(connection);
    const int user = service.accept();
    ASSERT_GE(user, 0);
    const uint8_t last[] = {1, 2, 3};
    ASSERT_TRUE(writeFully(user, last, sizeof last));
    close(user);
    EXPECT_EQ(sync.readBytes(3), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_TRUE(sync.waitForEnd());
  }
  {
    // The host closing its side ends the service's.
    auto connection = startService(device, kKNSyncServiceName);
    ASSERT_TRUE(connection);
    const int user = service.accept();
    ASSERT_GE(user, 0);
    KNDServiceConnectionInvalidate(connection);
    EXPECT_TRUE(endsWithin(user));
    close(user);
  }
}

TEST_F(DevsimTest, ASyncConnectionEndsAtOnceWhenTheServiceSocketIsMissing) {
  const std::string servicePath = folder() + "/nobody.sock";
  ASSERT_NO_FATAL_FAILURE(startDaemon({"--device", "dev-1", "--service-socket", servicePath}));
  Subscriber host;
  ASSERT_EQ(host.subscribe(), kKNSuccess);
  const auto device = host.device("dev-1");
  ASSERT_TRUE(device);
  auto connection = startService(device, kKNSyncServiceName);
  ASSERT_TRUE(connection);
  HostConnection sync(connection);
  EXPECT_TRUE(sync.waitForEnd());
  EXPECT_TRUE(daemon->waitForErrors("sync #1: cannot reach the service socket " + servicePath));
}

}  // namespace
