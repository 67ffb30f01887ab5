// Only the values cross tqh: with real processes (this test as the parent
// on the FIFOs and as the device's sync service behind tqh-devsim), valid
// bodies that carry bytes in no value (bytes between objects, non-zero
// unused trailer bytes, offset-table entries that nothing references, two
// entries at the same bytes) arrive written again from their values, in
// both directions, and a body that holds its values and nothing else,
// laid out otherwise than tqh's own writer would, arrives as it was sent.
#include <poll.h>

#include <algorithm>
#include <csignal>
#include <map>

#include "e2e/E2eStreams.h"
#include "plist/PlistTestSupport.h"

namespace {

using namespace e2e;
using plisttest::RawPlist;

const std::string kStray = "SECRET-NOT-IN-THE-VALUE";

// {"Session": session, "Command": name, "Params": {"Name": "value"}} as a
// writer lays it out, objects 0 to 8 in that order; the test's variants
// change one thing of it.
RawPlist messageObjects(uint8_t session, const std::string& name) {
  RawPlist p;
  p.add({});
  p.add(RawPlist::ascii("Session"));
  p.add(RawPlist::ascii("Command"));
  p.add(RawPlist::ascii("Params"));
  p.add(RawPlist::int8(session));
  p.add(RawPlist::ascii(name));
  p.add({});
  p.add(RawPlist::ascii("Name"));
  p.add(RawPlist::ascii("value"));
  p.objects[0] = p.dict({{1, 4}, {2, 5}, {3, 6}});
  p.objects[6] = p.dict({{7, 8}});
  return p;
}

struct Body {
  const char* what;
  uint8_t session;
  std::vector<uint8_t> bytes;
  bool valuesOnly;  // relayed as it came
};

std::vector<Body> bodies() {
  std::vector<Body> out;
  {
    RawPlist p = messageObjects(11, "Wide");
    p.refSize = 2;
    p.offsetSize = 2;
    p.objects[0] = p.dict({{1, 4}, {2, 5}, {3, 6}});
    p.objects[6] = p.dict({{7, 8}});
    out.push_back({"values only, wider references than tqh writes", 11, p.bytes(), true});
  }
  {
    RawPlist p = messageObjects(12, "Between");
    p.objects[5].insert(p.objects[5].end(), kStray.begin(), kStray.end());
    out.push_back({"bytes between two objects", 12, p.bytes(), false});
  }
  {
    std::vector<uint8_t> b = messageObjects(13, "Trailer").bytes();
    b[b.size() - 32] = 0x53;
    b[b.size() - 27] = 0x53;  // the sort version
    out.push_back({"non-zero unused trailer bytes", 13, b, false});
  }
  {
    RawPlist p = messageObjects(14, "Unreferenced");
    p.offsetSize = 2;
    p.add(RawPlist::ascii(kStray));
    p.add({});
    p.offsetOverride = {{10, 0xFFFF}};
    out.push_back({"unreferenced entries, one past the end", 14, p.bytes(), false});
  }
  {
    // "Name" and the name of the message share the bytes of one string.
    RawPlist p = messageObjects(15, "Shared");
    p.objects[8] = {};
    size_t nameAt = 8;  // where object 5 begins
    for (size_t i = 0; i < 5; ++i) nameAt += p.objects[i].size();
    p.offsetOverride = {{8, nameAt}};
    out.push_back({"two entries at the same bytes", 15, p.bytes(), false});
  }
  return out;
}

std::vector<uint8_t> framesOf(const std::vector<Body>& list) {
  std::vector<uint8_t> out;
  for (const Body& b : list) {
    const size_t at = out.size();
    out.resize(at + 4);
    putFrameLength(out.data() + at, static_cast<uint32_t>(b.bytes.size()));
    out.insert(out.end(), b.bytes.begin(), b.bytes.end());
  }
  return out;
}

bool writeAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Reads frames from `fd` until one has come for each of `sessions`, or
// nothing came for kPatience seconds: the bodies by session (frames of
// other sessions are passed over).
std::map<uint64_t, std::vector<uint8_t>> readBodies(int fd, const std::vector<Body>& sessions) {
  std::map<uint64_t, std::vector<uint8_t>> out;
  std::vector<uint8_t> buffer;
  auto lastData = std::chrono::steady_clock::now();
  const auto all = [&] {
    for (const Body& b : sessions)
      if (!out.count(b.session)) return false;
    return true;
  };
  while (!all()) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) {
      if (std::chrono::steady_clock::now() - lastData > std::chrono::duration<double>(kPatience))
        break;
      continue;
    }
    uint8_t chunk[64 * 1024];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    lastData = std::chrono::steady_clock::now();
    buffer.insert(buffer.end(), chunk, chunk + n);
    size_t at = 0;
    while (buffer.size() - at >= 4) {
      const uint32_t length = getFrameLength(buffer.data() + at);
      if (buffer.size() - at - 4 < length) break;
      std::vector<uint8_t> body(buffer.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                buffer.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
      at += 4 + length;
      const Plist message = readBinaryPlist(body);
      const Plist session = message ? message->get("Session") : nullptr;
      if (session && session->uint64Value()) out[*session->uint64Value()] = std::move(body);
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return out;
}

bool contains(const std::vector<uint8_t>& bytes, const std::string& text) {
  return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

// What arrived for each body sent: the very bytes when they held only the
// values, else the same values written again, without the stray bytes.
void expectOnlyValues(const std::vector<Body>& sent,
                      const std::map<uint64_t, std::vector<uint8_t>>& arrived) {
  for (const Body& b : sent) {
    SCOPED_TRACE(b.what);
    const auto it = arrived.find(b.session);
    ASSERT_NE(it, arrived.end()) << "never arrived";
    const std::vector<uint8_t>& got = it->second;
    const Plist value = readBinaryPlist(b.bytes);
    ASSERT_TRUE(value) << "the test's body must be valid";
    EXPECT_TRUE(plistEqual(readBinaryPlist(got), value)) << "the values changed";
    if (b.valuesOnly) {
      EXPECT_EQ(got, b.bytes) << "a body of values only is relayed as it came";
      continue;
    }
    EXPECT_TRUE(got != b.bytes) << "relayed as it came";
    EXPECT_FALSE(contains(got, kStray)) << "bytes in no value crossed over";
    BinaryPlistScan scan;
    EXPECT_TRUE(scanBinaryPlist(got, scan) && scan.valuesOnly)
        << "not written again from the values";
    EXPECT_LE(got.size(), b.bytes.size());
  }
}

class ValuesOnlyTest : public EndToEndTest {};

TEST_F(ValuesOnlyTest, BytesInNoValueAreWrittenAgainFromTheValuesBothWays) {
  const std::vector<Body> sent = bodies();
  for (const Body& b : sent) {
    TQMessageScan scan;
    ASSERT_TRUE(TQMessage::scan(b.bytes, scan) && scan.relaysUnchanged) << b.what;
  }
  ServiceSocket service(folder() + "/service.sock");
  ASSERT_NO_FATAL_FAILURE(startDevsim({"dev-1"}, service.path));
  ASSERT_NO_FATAL_FAILURE(startTqh(std::nullopt));
  ASSERT_TRUE(service.accept()) << tqhOutput();

  // Parent to device.
  ASSERT_TRUE(writeAll(parent->toChildFd(), framesOf(sent)));
  {
    SCOPED_TRACE("parent to device");
    expectOnlyValues(sent, readBodies(service.connection, sent));
  }
  // Device to parent.
  ASSERT_TRUE(writeAll(service.connection, framesOf(sent)));
  {
    SCOPED_TRACE("device to parent");
    expectOnlyValues(sent, readBodies(parent->fromChildFd(), sent));
  }
}

}  // namespace
