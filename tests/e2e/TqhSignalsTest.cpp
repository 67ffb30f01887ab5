// SIGTERM, SIGINT and SIGHUP end a real tqh in order, between this test as
// its parent and tqh-devsim: what the parent wrote just before the signal
// still reaches the device (the patience of the parent link's end), the
// trace writes its "end", the last log line names the signal, and the
// parent's wait sees tqh killed by that very signal.
#include <signal.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "e2e/E2eSupport.h"

namespace e2e {
namespace {

using nlohmann::json;

// The last JSON line of the trace at `path`; null when there is none.
json lastTraceLine(const std::string& path) {
  std::istringstream in(readFile(path));
  json last;
  for (std::string line; std::getline(in, line);) {
    json parsed = json::parse(line, nullptr, false);
    if (!parsed.is_discarded()) last = std::move(parsed);
  }
  return last;
}

class TqhSignalsTest : public EndToEndTest {
 protected:
  void TearDown() override {
    unsetenv("TQ_TRACE");
    EndToEndTest::TearDown();
  }
};

TEST_F(TqhSignalsTest, EndSignalsEndInOrderAndAsTheSignal) {
  ASSERT_NO_FATAL_FAILURE(startDevsim({"dev-1"}));
  struct Case {
    int signal;
    const char* name;
  };
  size_t delivered = 0;  // messages the device has received over the runs
  for (const Case& c : {Case{SIGTERM, "SIGTERM"}, Case{SIGINT, "SIGINT"}, Case{SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(c.name);
    const std::string trace = folder() + "/trace-" + c.name + ".jsonl";
    setenv("TQ_TRACE", trace.c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(startTqh(std::nullopt));
    waitForService();
    // tqh's link is up: without one, nothing could reach the device in time.
    ASSERT_TRUE(waitForTqh("Receiving...")) << tqhOutput();
    // The signal comes while tqh is busy with them: it has taken some from
    // the parent (the trace shows the first) and not yet handed all on.
    // What it took must reach the device; what it never read from the
    // pipe is not its to deliver.
    constexpr int kEach = 2000;
    std::thread writer([&] {
      std::string error;  // the writes after tqh's end fail (EPIPE): expected
      for (int i = 1; i <= kEach && parent->send(message("Hello", i), error); ++i) {
      }
    });
    EXPECT_TRUE(eventually(
        [&] { return readFile(trace).find("\"ev\":\"parent-message\"") != std::string::npos; }));
    ASSERT_EQ(kill(parent->childPid(), c.signal), 0);
    writer.join();
    const auto exit = parent->waitForExit(static_cast<int>(kPatience * 1000));
    ASSERT_TRUE(exit.has_value()) << "tqh did not end on " << c.name;
    EXPECT_FALSE(exit->exited) << "exited with status " << exit->status;
    EXPECT_EQ(exit->signal, c.signal);
    parent.reset();
    size_t handed = 0;
    std::istringstream lines(readFile(trace));
    for (std::string line; std::getline(lines, line);)
      handed += line.find("\"ev\":\"handed\"") != std::string::npos;
    EXPECT_GT(handed, 0u);
    delivered += handed;
    EXPECT_EQ(waitForReceived(delivered).size(), delivered) << tqhOutput();
    const std::string out = tqhOutput();
    EXPECT_TRUE(out.ends_with(std::string("TQH|Received ") + c.name + ", closing TQH.\n")) << out;
    EXPECT_EQ(countLinesStarting(out, "TQH|Received "), 1u) << out;
    EXPECT_EQ(out.find("not delivered"), std::string::npos) << out;
    const json end = lastTraceLine(trace);
    EXPECT_EQ(end.value("ev", ""), "end") << end.dump();
    EXPECT_EQ(end.value("reason", ""), std::string("signal ") + c.name) << end.dump();
    // The device sees that link end before the next tqh comes.
    ASSERT_TRUE(eventually([&] { return !syncUp("1"); }));
  }
}

}  // namespace
}  // namespace e2e
