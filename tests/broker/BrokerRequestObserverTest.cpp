// The broker's request observer, which the device simulator logs through:
// every request is reported once, in order, with the result that was sent,
// before the client sees the reply, and outside the broker's lock.
#include <mutex>
#include <vector>

#include "broker/BrokerFixture.h"

namespace {

class RequestObserverTest : public BrokerTest {
 protected:
  struct Seen {
    Broker::RequestRecord record;
    size_t attachedThen = 0;  // what the observer could ask the broker
  };
  void SetUp() override {
    BrokerTest::SetUp();
    broker->setRequestObserver([this](const Broker::RequestRecord& record) {
      const size_t attached = broker->attachedDevices().size();  // would deadlock under the lock
      std::lock_guard<std::mutex> hold(_mutex);
      _seen.push_back({record, attached});
    });
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> hold(_mutex);
    return _seen;
  }

 private:
  std::mutex _mutex;
  std::vector<Seen> _seen;
};

Plist connectTo(int64_t deviceID) {
  return PlistValue::dictionary(
      {{"Request", PlistValue::string("Connect")}, {"DeviceID", PlistValue::integer(deviceID)}});
}

TEST_F(RequestObserverTest, ReportsEachRequestWithItsResultBeforeTheReply) {
  const uint64_t id = broker->attach("dev-1", 1);
  broker->failNext(Broker::Request::StartSession, 1, 5, "injected");
  RawBrokerClient client(socketPath());
  ASSERT_TRUE(client.connected());

  EXPECT_EQ(client.request(requestDict("Bogus")), 8);
  // The observer has run by the time the reply arrives.
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].record.request, "Bogus");
  EXPECT_EQ(seen()[0].record.result, 8);

  EXPECT_EQ(client.request(connectTo(99)), 2);
  EXPECT_EQ(client.request(connectTo(static_cast<int64_t>(id))), 0);
  EXPECT_EQ(client.request(requestDict("StartSession")), 5);
  EXPECT_EQ(client.request(requestDict("StartSession")), 0);

  const auto got = seen();
  const auto kept = broker->requests();
  ASSERT_EQ(got.size(), 5u);
  ASSERT_EQ(kept.size(), got.size());
  const std::vector<std::pair<std::string, int32_t>> expected = {
      {"Bogus", 8}, {"Connect", 2}, {"Connect", 0}, {"StartSession", 5}, {"StartSession", 0}};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].record.request, expected[i].first) << i;
    EXPECT_EQ(got[i].record.result, expected[i].second) << i;
    EXPECT_EQ(got[i].record.request, kept[i].request) << i;
    EXPECT_EQ(got[i].record.deviceID, kept[i].deviceID) << i;
    EXPECT_EQ(got[i].attachedThen, 1u) << i;
  }
  EXPECT_EQ(got[1].record.deviceID, 99u);
  EXPECT_EQ(got[3].record.deviceID, id);
}

TEST_F(RequestObserverTest, AnEmptyObserverStopsTheReports) {
  RawBrokerClient client(socketPath());
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.request(requestDict("Bogus")), 8);
  broker->setRequestObserver({});
  EXPECT_EQ(client.request(requestDict("Bogus")), 8);
  EXPECT_EQ(seen().size(), 1u);
  EXPECT_EQ(broker->requests().size(), 2u);
}

}  // namespace
