// tqh-trace on a file that holds several runs of tqh (tqh appends to its
// trace): each run is shown apart under a heading that names it, with its
// own messages and times; and --follow, which prints each event as soon as
// its line is whole, from standard input and from a file that grows.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "support/LogTestSupport.h"
#include "support/TempDir.h"
#include "tests/tools/TraceToolSupport.h"

namespace {

using nlohmann::json;
using namespace tracetest;

std::string startOf(int pid, const char* wall) {
  return std::string(R"({"t":0,"ev":"start","wall":")") + wall + R"(","pid":)" +
         std::to_string(pid) +
         R"(,"target":"dev-1","library":null,"version":"1.0.0","bodies":false})" + "\n";
}

// Three runs: the tail of one whose head is not in the file, breakTrace()
// (pid 7, 410 µs linked) and a short run of pid 8 (1000 µs linked, one
// message, cut before its end).
std::string threeRuns() {
  return std::string(R"({"t":800,"ev":"search"})") + "\n" + breakTrace() +
         startOf(8, "2026-12-25T07:00:00.000000Z") +
         R"({"t":100,"ev":"link-up","link":1,"transport":"cable"}
{"t":200,"ev":"parent-message","p":1,"command":"Hello","session":1,"size":50}
{"t":210,"ev":"handed","p":1,"link":1,"from-queue":false}
{"t":1100,"ev":"link-down","link":1,"cause":"device closed","errno":null,"unsent":0}
)";
}

TEST(TqhTraceRuns, EachRunOfAFileIsShownApartUnderItsName) {
  const std::string trace = threeRuns();
  const size_t second = 2, third = 2 + logtest::lines(breakTrace()).size();
  const std::string heading2 = "run 2 of 3 (lines " + std::to_string(second) + "\u2013" +
                               std::to_string(third - 1) +
                               "): tqh pid 7, started 2026-12-25T06:00:00.000000Z";
  const std::string heading3 = "run 3 of 3 (lines " + std::to_string(third) + "\u2013" +
                               std::to_string(third + 4) +
                               "): tqh pid 8, started 2026-12-25T07:00:00.000000Z";

  const auto timeline = runTrace({"TRACE"}, trace);
  ASSERT_EQ(timeline.status, 0) << timeline.err;
  const auto lines = logtest::lines(timeline.out);
  std::vector<std::string> headings;
  for (const auto& line : lines)
    if (line.starts_with("run ")) headings.push_back(line);
  EXPECT_EQ(headings,
            (std::vector<std::string>{
                "run 1 of 3 (lines 1\u20131): no start line (the file begins inside a run)",
                heading2, heading3}))
      << timeline.out;
  // Each run's start line comes right under its heading, with its own pid.
  const auto at3 = std::find(lines.begin(), lines.end(), heading3);
  ASSERT_NE(at3, lines.end());
  ASSERT_NE(at3 + 1, lines.end());
  EXPECT_EQ(
      *(at3 + 1),
      "  0.000000  2026-12-25T07:00:00.000000Z  start: tqh 1.0.0 pid 8 for dev-1, bodies off");

  // One summary a run: counts and times are each run's own.
  const auto summary = runTrace({"--summary", "--json", "TRACE"}, trace);
  ASSERT_EQ(summary.status, 0) << summary.err;
  const auto objects = logtest::lines(summary.out);
  ASSERT_EQ(objects.size(), 3u) << summary.out;
  struct Expected {
    int64_t parentMessages, linkedUs;
    json pid;
  };
  const Expected expected[] = {{0, 0, nullptr}, {4, 410, 7}, {1, 1000, 8}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i + 1);
    const json run = json::parse(objects[i]);
    EXPECT_EQ(run["run"], i + 1);
    EXPECT_EQ(run["runs"], 3);
    EXPECT_EQ(run["parent"]["messages"], expected[i].parentMessages);
    EXPECT_EQ(run["linked_us"], expected[i].linkedUs);
    EXPECT_EQ(run["start"].is_null() ? json(nullptr) : run["start"]["pid"], expected[i].pid);
  }
  // --run picks one; the text summary names its run.
  const auto only = runTrace({"--run", "3", "--summary", "TRACE"}, trace);
  ASSERT_EQ(only.status, 0) << only.err;
  EXPECT_EQ(logtest::lines(only.out).front(), heading3) << only.out;
  EXPECT_NE(only.out.find("parent \u2192 device: 1 messages"), std::string::npos) << only.out;
  EXPECT_EQ(only.out.find("pid 7"), std::string::npos) << only.out;

  // The same id in two runs is two messages, each under its run.
  const auto journeys = runTrace({"--message", "p1", "TRACE"}, trace);
  ASSERT_EQ(journeys.status, 0) << journeys.err;
  const auto journeyLines = logtest::lines(journeys.out);
  EXPECT_EQ(std::count(journeyLines.begin(), journeyLines.end(), heading2), 1) << journeys.out;
  EXPECT_EQ(std::count(journeyLines.begin(), journeyLines.end(), heading3), 1) << journeys.out;
  EXPECT_NE(journeys.out.find("fate: sent on link 1 at 0.000201"), std::string::npos)
      << journeys.out;
  EXPECT_NE(journeys.out.find("fate: sent on link 1 at 0.000210"), std::string::npos)
      << journeys.out;

  // The chart shows one run, and says which.
  testsupport::TempDir out;
  const auto chart = runTrace({"--chart", out.file("c.svg"), "TRACE"}, trace);
  EXPECT_EQ(chart.status, 0);
  EXPECT_NE(
      chart.err.find(
          "holds 3 runs; the chart shows run 3 (tqh pid 8, started 2026-12-25T07:00:00.000000Z)"),
      std::string::npos)
      << chart.err;
  const auto beyond = runTrace({"--run", "4", "TRACE"}, trace);
  EXPECT_EQ(beyond.status, 2);
  EXPECT_NE(beyond.err.find(": --run 4: "), std::string::npos) << beyond.err;
  EXPECT_NE(beyond.err.find(" holds 3 runs\n"), std::string::npos) << beyond.err;
}

// The tool's next line of standard output, waiting for it with patience.
std::string nextLine(logtest::ChildProcess& child, size_t& seen) {
  const std::string out = child.readStdoutLines(++seen);
  const auto all = logtest::lines(out);
  return all.size() >= seen ? all[seen - 1] : std::string("(no line ") + std::to_string(seen) + ")";
}

TEST(TqhTraceFollow, PrintsEachEventFromStandardInputAsSoonAsItsLineIsWhole) {
  // No FILE: standard input, as `tail -f TRACE | tqh-trace --follow` gives it.
  logtest::ChildProcess child({toolPath(), "--follow"}, {});
  ASSERT_TRUE(child.started());
  size_t seen = 0;
  ASSERT_TRUE(child.writeStdin(startOf(7, "2026-12-25T06:00:00.000000Z")));
  EXPECT_EQ(
      nextLine(child, seen),
      "  0.000000  2026-12-25T06:00:00.000000Z  start: tqh 1.0.0 pid 7 for dev-1, bodies off");
  // A line that comes in two writes is one event, shown once it is whole.
  ASSERT_TRUE(child.writeStdin(R"({"t":200,"ev":"parent-message","p":1,)"));
  ASSERT_TRUE(child.writeStdin(R"("command":"Put","session":1,"size":100})"
                               "\n"));
  EXPECT_EQ(nextLine(child, seen), "  0.000200  parent \u2192 tqh  #1 Put session 1 (100 B)");
  ASSERT_TRUE(child.writeStdin(R"({"t":300,"ev":"link-up","link":1,"transport":"cable"})"
                               "\n"
                               R"({"t":310,"ev":"handed","p":1,"link":1,"from-queue":true})"
                               "\n"));
  EXPECT_EQ(nextLine(child, seen), "  0.000300  link 1 up (cable)");
  EXPECT_EQ(nextLine(child, seen), "  0.000310  tqh \u2192 link 1  #1 handed from the queue");
  // A broken line is named on standard error and the rest goes on.
  ASSERT_TRUE(child.writeStdin("not json\n"));
  EXPECT_NE(child.readStderrUntil("line 5: not JSON, skipped")
                .find("tqh-trace: standard input: line 5: not JSON, skipped"),
            std::string::npos);
  // The next run is told apart; its ids and times are its own.
  ASSERT_TRUE(child.writeStdin(
      startOf(8, "2026-12-25T07:00:00.000000Z") +
      R"({"t":50,"ev":"parent-message","p":1,"command":"Hello","session":2,"size":9})"));
  EXPECT_EQ(nextLine(child, seen), "");
  EXPECT_EQ(nextLine(child, seen), "run from line 6:");
  EXPECT_EQ(
      nextLine(child, seen),
      "  0.000000  2026-12-25T07:00:00.000000Z  start: tqh 1.0.0 pid 8 for dev-1, bodies off");
  // At the end of the input the last line counts even without its newline.
  const auto result = child.finish();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(logtest::lines(result.out).back(),
            "  0.000050  parent \u2192 tqh  #1 Hello session 2 (9 B)");
}

TEST(TqhTraceFollow, ReadsOnAsTheFileGrowsAndFromItsHeadWhenItIsCut) {
  testsupport::TempDir dir;
  const std::string file = dir.file("trace.jsonl");
  dir.write("trace.jsonl",
            startOf(7, "2026-12-25T06:00:00.000000Z") + R"({"t":20,"ev":"search"})" + "\n");
  logtest::ChildProcess child({toolPath(), "--follow", file}, {});
  ASSERT_TRUE(child.started());
  size_t seen = 0;
  EXPECT_EQ(
      nextLine(child, seen),
      "  0.000000  2026-12-25T06:00:00.000000Z  start: tqh 1.0.0 pid 7 for dev-1, bodies off");
  EXPECT_EQ(nextLine(child, seen), "  0.000020  searching for the device");
  // What tqh appends later is shown as it comes, a half line once whole.
  {
    std::ofstream append(file, std::ios::app | std::ios::binary);
    append << R"({"t":30,"ev":"link-up","link":1,)" << std::flush;
  }
  {
    std::ofstream append(file, std::ios::app | std::ios::binary);
    append << R"("transport":"wifi"})"
           << "\n"
           << std::flush;
  }
  EXPECT_EQ(nextLine(child, seen), "  0.000030  link 1 up (wifi)");
  // A file made anew (shorter) is read again from its head.
  dir.write("trace.jsonl", startOf(9, "2026-12-25T08:00:00.000000Z"));
  EXPECT_EQ(nextLine(child, seen), "");
  EXPECT_EQ(nextLine(child, seen),
            "(" + file + " was cut shorter: reading it again from its head)");
  EXPECT_EQ(
      nextLine(child, seen),
      "  0.000000  2026-12-25T08:00:00.000000Z  start: tqh 1.0.0 pid 9 for dev-1, bodies off");
  // It follows until stopped: the child is ended (by its pid) when it goes.
  EXPECT_EQ(::kill(child.pid(), 0), 0) << "it stopped at the end of the file";
}

}  // namespace
