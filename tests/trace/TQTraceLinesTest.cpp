// The trace as the host's observer writes it: a message's line and its
// first fate go to the writer together, and any other line in between
// (a refusal, a consumption, a link's end) comes out in its place, so the
// file keeps the order of the calls.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "message/TQMessage.h"
#include "support/TempDir.h"
#include "trace/TQTrace.h"

namespace {

// Each line's event, with its "p" or "d" when it has one ("handed p1").
std::vector<std::string> eventsOf(const std::string& path) {
  std::vector<std::string> events;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const nlohmann::json parsed = nlohmann::json::parse(line);
    std::string event = parsed["ev"].get<std::string>();
    if (parsed.contains("p")) event += " p" + std::to_string(parsed["p"].get<uint64_t>());
    if (parsed.contains("d")) event += " d" + std::to_string(parsed["d"].get<uint64_t>());
    events.push_back(event);
  }
  return events;
}

TEST(TQTraceLines, EachLineComesOutInTheOrderOfTheCalls) {
  testsupport::TempDir folder("tqh-trace-lines");
  ASSERT_TRUE(folder.ok());
  TQTrace::Settings settings;
  settings.file = folder.file("trace.jsonl");
  std::unique_ptr<TQTrace> trace = TQTrace::start(settings, std::string("dev-1"), std::nullopt);
  ASSERT_TRUE(trace);
  const std::shared_ptr<TQMessage> hello = TQMessage::messageWithName("Hello", nullptr);

  trace->attempt(1);
  trace->linkUp(1, 0);
  trace->parentMessage(1, *hello);
  trace->handed(1, false, true);
  trace->parentMessage(2, *hello);
  trace->queued(2, 1, 74);
  trace->deviceMessage(1, hello.get(), 0);
  trace->consumedDevice(1, "Pong");
  trace->deviceMessage(2, hello.get(), 0);
  trace->refused("device", 9);  // on the main thread, between a message and its fate
  trace->relayed(2);
  trace->parentMessage(3, *hello);
  trace->handed(3, false, false);  // the link did not take it
  trace->deviceMessage(3, nullptr, 17);
  trace->parentMessage(4, *hello);
  trace->handed(4, false, true);
  const std::vector<uint64_t> unwritten = {0, 4};
  trace->linkDown("device closed", 0, unwritten);
  trace->end("parent link ended", 1, std::chrono::seconds(10));

  const std::vector<std::string> expected = {"start",
                                             "link-up",
                                             "parent-message p1",
                                             "handed p1",
                                             "parent-message p2",
                                             "queued p2",
                                             "device-message d1",
                                             "consumed d1",
                                             "device-message d2",
                                             "refused",
                                             "relayed d2",
                                             "parent-message p3",
                                             "handed p3",
                                             "lost p3",
                                             "device-undecodable d3",
                                             "parent-message p4",
                                             "handed p4",
                                             "lost p4",
                                             "link-down",
                                             "end"};
  EXPECT_EQ(eventsOf(settings.file), expected);

  // The link's end counts both losses of the link, the one at once and the
  // one it had not written; the host's own frame (0) is none.
  std::ifstream in(settings.file);
  for (std::string line; std::getline(in, line);) {
    const nlohmann::json parsed = nlohmann::json::parse(line);
    if (parsed["ev"] == "link-down") {
      EXPECT_EQ(parsed["unsent"], 2) << line;
    }
    if (parsed["ev"] == "queued") {
      EXPECT_EQ(parsed["depth"], 1) << line;
    }
  }
}

}  // namespace
