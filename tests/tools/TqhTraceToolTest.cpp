// tqh-trace run as a real program on hand-written traces: the summary's
// counts (through --summary --json), the timeline's lines for the key
// events, one message's journey, and its errors.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/runtime/Version.h"
#include "support/LogTestSupport.h"
#include "tests/tools/TraceToolSupport.h"

namespace {

using nlohmann::json;
using namespace tracetest;

// Every key of `expected` is in `actual` with the same value (objects
// compared key by key, so that a case names only what it is about).
void expectSubset(const json& actual, const json& expected, const std::string& path = "") {
  // A leaf, which here includes arrays, is compared whole: a `skipped_lines` list must match in
  // length, order and every field, while objects may hold keys that the case leaves out.
  if (!expected.is_object()) {
    EXPECT_EQ(actual, expected) << "at " << path;
    return;
  }
  // ASSERT returns from this call only, so a mismatch deep in one branch is reported and the
  // callers go on with their remaining keys.
  ASSERT_TRUE(actual.is_object()) << "at " << path << ": " << actual.dump();
  for (const auto& [key, value] : expected.items()) {
    // This has to come before `actual[key]`: on a const json, operator[] with a missing key is
    // undefined behaviour, not a null.
    ASSERT_TRUE(actual.contains(key)) << "no " << path << "/" << key << " in " << actual.dump();
    expectSubset(actual[key], value, path + "/" + key);
  }
}

// One trace with the part of the summary it must give. The braces in `cases` fill it directly: a
// list made only of pairs that begin with a string becomes a JSON object, other lists become
// arrays.
struct SummaryCase {
  const char* name;
  std::string trace;
  // The cut trace shows how such values are derived: its link comes up at 100 and the last
  // readable event is at 700, so `linked_us` is 600 although no link-down or end follows. Message
  // 2, read but not handed on, stays "open".
  json expected;
};

TEST(TqhTraceSummary, CountsFatesLinksAndTimesOfEachTrace) {
  // The search from 5 to the link-up at 405 gives 400 µs of searching, and the link from 405 to
  // 1005 gives 600 µs linked. The three messages wait in the queue first, yet each counts once, as
  // sent.
  const std::string queuedDrain = start() + R"({"t":5,"ev":"search"}
{"t":10,"ev":"parent-message","p":1,"command":"Put","session":1,"size":100}
{"t":11,"ev":"queued","p":1,"depth":1,"bytes":100}
{"t":20,"ev":"parent-message","p":2,"command":"Put","session":1,"size":100}
{"t":21,"ev":"queued","p":2,"depth":2,"bytes":200}
{"t":30,"ev":"parent-message","p":3,"command":"Put","session":1,"size":100}
{"t":31,"ev":"queued","p":3,"depth":3,"bytes":300}
{"t":405,"ev":"link-up","link":1,"transport":"cable"}
{"t":410,"ev":"handed","p":1,"link":1,"from-queue":true}
{"t":411,"ev":"handed","p":2,"link":1,"from-queue":true}
{"t":412,"ev":"handed","p":3,"link":1,"from-queue":true}
{"t":1005,"ev":"link-down","link":1,"cause":"parent ended","errno":null,"unsent":0}
{"t":1010,"ev":"end","reason":"parent link ended","queued":0}
)";
  // No link comes up, so the end at 90 closes the search begun at 5, which gives 85. Both messages
  // are still queued then and become "unsent at exit", not "open" as in a trace without an end.
  const std::string queuedAtEnd = start() + R"({"t":5,"ev":"search"}
{"t":10,"ev":"parent-message","p":1,"command":"Put","session":1,"size":100}
{"t":11,"ev":"queued","p":1,"depth":1,"bytes":100}
{"t":20,"ev":"parent-message","p":2,"command":"Put","session":1,"size":100}
{"t":21,"ev":"queued","p":2,"depth":2,"bytes":200}
{"t":90,"ev":"end","reason":"parent link ended","queued":2}
)";
  // Each trace-dropped line carries its own count and the summary adds them up: 3 + 4 = 7.
  const std::string dropped = start() + R"({"t":5,"ev":"trace-dropped","lines":3}
{"t":9,"ev":"trace-dropped","lines":4}
{"t":10,"ev":"end","reason":"parent link ended","queued":0}
)";
  // A crash cut the last line: what came before still counts, and nothing
  // is taken as ended.
  const std::string cut = start() + R"({"t":100,"ev":"link-up","link":1,"transport":"cable"}
{"t":300,"ev":"parent-message","p":1,"command":"Put","session":1,"size":100}
{"t":301,"ev":"handed","p":1,"link":1,"from-queue":false}
{"t":700,"ev":"parent-message","p":2,"command":"Put","session":1,"size":100}
{"t":900,"ev":"parent-mess)";
  // An unknown event is passed over without being listed as skipped, and its "p" must not make a
  // message: one parent message is expected. Unknown keys of known events are ignored too, whether
  // number, string or object.
  const std::string laterVersion = start() + R"({"t":5,"ev":"a-later-event","p":1,"link":9}
{"t":6,"ev":"parent-message","p":1,"command":"Put","session":1,"size":10,"priority":"high","route":{"a":1}}
{"t":7,"ev":"handed","p":1,"link":1,"from-queue":false,"queue-age":3}
{"t":8,"ev":"end","reason":"parent link ended","queued":0}
)";
  const std::string unusable = start() + R"({"t":5,"ev":"handed","link":1,"from-queue":false}
[1, 2]
{"t":"6","ev":"search"}
{"t":7}
{"t":4503599627370497,"ev":"search"}
{"t":8,"ev":"end","reason":"parent link ended","queued":0}
)";
  // Times that go backwards make empty intervals, not negative ones.
  const std::string backwards = start() + R"({"t":300,"ev":"search"}
{"t":200,"ev":"link-up","link":1,"transport":"cable"}
{"t":100,"ev":"link-down","link":1,"cause":"read failed","errno":104,"unsent":0}
)";
  // The notifier's own service start belongs to no link: "link" is null.
  const std::string notifierService =
      start() +
      R"({"t":5,"ev":"service","link":null,"service":"org.tenquil.notifications","step":"Connect","ok":true}
{"t":6,"ev":"service","link":null,"service":"org.tenquil.notifications","step":"StartService","ok":false,"error":-5,"text":"device not reachable"}
{"t":8,"ev":"end","reason":"parent link ended","queued":0}
)";
  // In "every event kind" the duration is 2100 - 0, linked 1800 - 1100 = 700, searching 1100 - 20
  // = 1080, and the longest gap 1000 - 40 = 960, placed at its beginning, 40. Only link 2 counts
  // as a link, since link 1 failed at Connect and never came up. In "times out of order" the
  // duration is 300, the latest time seen, not the 100 of the last line.
  const std::vector<SummaryCase> cases = {
      {"a service start of no link",
       notifierService,
       {{"links", {{"count", 0}, {"service failures", 1}}}, {"skipped_lines", json::array()}}},
      {"every event kind",
       everyKindTrace(),
       {{"start", {{"target", "dev-1"}, {"pid", 7}, {"library", nullptr}, {"bodies", true}}},
        {"end", {{"reason", "parent link ended"}, {"queued", 0}}},
        {"duration_us", 2100},
        {"parent",
         {{"messages", 3},
          {"fates",
           {{"consumed", 1},
            {"sent", 1},
            {"lost", 0},
            {"undecodable", 1},
            {"unsent at exit", 0}}}}},
        {"device",
         {{"messages", 3}, {"fates", {{"relayed", 1}, {"consumed", 1}, {"undecodable", 1}}}}},
        {"links",
         {{"count", 1}, {"ended", {{"idle exit", 1}}}, {"up at end", 0}, {"service failures", 1}}},
        {"linked_us", 700},
        {"searching_us", 1080},
        {"longest_gap_us", 960},
        {"longest_gap_at_us", 40},
        {"dropped_lines", 2},
        {"skipped_lines", json::array()}}},
      {"a break with lost messages",
       breakTrace(),
       {{"parent", {{"messages", 4}, {"fates", {{"sent", 1}, {"lost", 3}}}}},
        {"links", {{"count", 1}, {"ended", {{"write failed", 1}}}}},
        {"linked_us", 410},
        {"searching_us", 380}}},
      {"a queued drain",
       queuedDrain,
       {{"parent", {{"messages", 3}, {"fates", {{"sent", 3}, {"unsent at exit", 0}}}}},
        {"links", {{"ended", {{"parent ended", 1}}}}},
        {"searching_us", 400},
        {"linked_us", 600}}},
      {"queued at the end",
       queuedAtEnd,
       {{"parent", {{"messages", 2}, {"fates", {{"sent", 0}, {"unsent at exit", 2}}}}},
        {"end", {{"queued", 2}}},
        {"searching_us", 85}}},
      {"dropped lines", dropped, {{"dropped_lines", 7}}},
      {"a cut last line",
       cut,
       {{"end", nullptr},
        {"parent", {{"messages", 2}, {"fates", {{"sent", 1}, {"open", 1}, {"unsent at exit", 0}}}}},
        {"links", {{"count", 1}, {"up at end", 1}, {"ended", json::object()}}},
        {"linked_us", 600},
        {"skipped_lines", {{{"line", 6}, {"reason", "not JSON"}}}}}},
      {"times out of order",
       backwards,
       {{"linked_us", 0},
        {"searching_us", 0},
        {"links", {{"ended", {{"read failed", 1}}}}},
        {"duration_us", 300}}},
      {"keys and events of a later version",
       laterVersion,
       {{"parent", {{"messages", 1}, {"fates", {{"sent", 1}}}}}, {"skipped_lines", json::array()}}},
      {"lines that are no usable event",
       unusable,
       {{"skipped_lines",
         {{{"line", 2}, {"reason", "handed: no integer \"p\""}},
          {{"line", 3}, {"reason", "not a JSON object"}},
          {{"line", 4}, {"reason", "no integer \"t\""}},
          {{"line", 5}, {"reason", "no \"ev\" name"}},
          {{"line", 6}, {"reason", "\"t\" out of range"}}}},
        {"end", {{"reason", "parent link ended"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // summaryOf also expects status 0, so a trace with skipped lines or without an end must still
    // count as a successful run.
    const json summary = summaryOf(c.trace);
    // Output that does not parse arrives as a discarded value, not as an exception, and is caught
    // here. This ASSERT ends the whole test, while those inside expectSubset let the next case
    // run.
    ASSERT_TRUE(summary.is_object()) << c.name;
    expectSubset(summary, c.expected);
  }
}

TEST(TqhTraceSummary, ReadsStandardInputAsAFile) {
  // The trace argument stays empty and the events go in as the third one, which runTrace feeds to
  // the tool through a shell redirection.
  const auto fromStdin = runTrace({"--summary", "--json", "-"}, {}, everyKindTrace());
  ASSERT_EQ(fromStdin.status, 0) << fromStdin.err;
  // This compares the whole summary, not a subset, so nothing in it may depend on where the trace
  // came from, such as the scratch path.
  EXPECT_EQ(json::parse(fromStdin.out), summaryOf(everyKindTrace()));
}

TEST(TqhTraceSummary, TextFormSaysWhatTheJsonSays) {
  // breakTrace has its link up from 100 to 510 and searches from 520 to the end at 900, hence 410
  // and 380 µs, printed below as seconds with six decimals.
  const auto run = runTrace({"--summary", "TRACE"}, breakTrace());
  ASSERT_EQ(run.status, 0) << run.err;
  const auto lines = logtest::lines(run.out);
  // Each line must match in full but may stand anywhere in the output, so the order of the
  // summary's lines is free.
  for (const char* expected :
       {"parent \u2192 device: 4 messages: 0 consumed, 1 sent, 3 lost, 0 undecodable, 0 unsent at "
        "exit",
        "device \u2192 parent: 0 messages: 0 relayed, 0 consumed, 0 undecodable",
        "links: 1 (1 write failed), 0 service steps failed",
        "time linked: 0.000410 s, searching: 0.000380 s", "trace lines dropped: 0",
        "lines skipped: 0"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected << "\nin:\n"
                                                                            << run.out;
}

TEST(TqhTraceTimeline, ShowsEachKeyEventOnOneLine) {
  const auto every = runTrace({"TRACE"}, everyKindTrace());
  const auto broken = runTrace({"TRACE"}, breakTrace());
  ASSERT_EQ(every.status, 0) << every.err;
  ASSERT_EQ(broken.status, 0) << broken.err;
  const auto lines = logtest::lines(every.out);
  // front() on an empty vector is undefined, so a run without output has to stop here.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(),
            "  0.000000  2026-12-25T06:00:00.000000Z  start: tqh 1.0.0 pid 7 for dev-1, bodies on");
  // Times are the trace's microseconds written as seconds: 1310 becomes 0.001310. Parent messages
  // are numbered #N and device messages #dN, and an undecodable one keeps its number from the same
  // series, as #3 and #d3 show.
  for (const char* expected : {
           "  0.000010  notifier deaf: error -3 no service",
           "  0.000030  device dev-1 attached (cable, the target)",
           "  0.000040  link 1 Connect failed: error -5 refused",
           "  0.001100  link 2 up (cable)",
           "  0.001200  parent \u2192 tqh  #1 Hello session 4 (527 B)",
           "  0.001210  tqh \u2192 link 2  #1 handed",
           "  0.001310  tqh           #2 consumed by filter Filtered",
           "  0.001400  parent \u2192 tqh  #3 undecodable (9 B)",
           "  0.001500  link 2 \u2192 tqh  #d1 HelloReply session 4 (300 B)",
           "  0.001510  tqh \u2192 parent  #d1 relayed",
           "  0.001620  link 2 announces an idle exit",
           "  0.001700  link 2 \u2192 tqh  #d3 undecodable (5 B)",
           "  0.001800  link 2 down: idle exit, 0 unsent",
           "  0.002000  trace dropped 2 lines",
           "  0.002100  end: parent link ended, 0 queued",
       })
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected << "\nin:\n"
                                                                            << every.out;
  // The lost messages are named on their link's line, not one line each.
  const auto brokenLines = logtest::lines(broken.out);
  // Messages 2, 3 and 4 are folded into one range. The errno appears because this link-down has
  // one; the idle exit above, with a null errno, prints none.
  EXPECT_NE(
      std::find(brokenLines.begin(), brokenLines.end(),
                "  0.000510  link 1 down: write failed (errno 32), 3 unsent (#2\u2013#4 lost)"),
      brokenLines.end())
      << broken.out;
  // A line for a single loss would end in " lost", as --message prints it. The range on the link's
  // line ends in " lost)", so it does not match this search.
  EXPECT_EQ(broken.out.find(" lost\n"), std::string::npos) << broken.out;
}

TEST(TqhTraceMessage, ShowsOneJourneyEndingInItsFate) {
  struct Case {
    // The three ways used here to name a message are its number from the parent, session/command,
    // and "#d" with its number from the device.
    const char* id;
    std::string trace;
    std::vector<std::string> expected;
  };
  // For p3 the loss is at 500 but its cause, "write failed", stands only in the link-down at 510,
  // so the tool has to read past the loss before it can word the fate.
  const std::vector<Case> cases = {
      {"p3",
       breakTrace(),
       {"#3 from the parent: Put session 1, 100 B",
        "  0.000220  parent \u2192 tqh  #3 Put session 1 (100 B)",
        "  0.000221  tqh \u2192 link 1  #3 handed", "  0.000500  link 1        #3 lost",
        "  fate: lost on link 1 (write failed) at 0.000500"}},
      {"4/Hello",
       everyKindTrace(),
       {"#1 from the parent: Hello session 4, 527 B",
        "  0.001200  parent \u2192 tqh  #1 Hello session 4 (527 B)",
        "  0.001210  tqh \u2192 link 2  #1 handed", "  fate: sent on link 2 at 0.001210"}},
      {"#d2",
       everyKindTrace(),
       {"#d2 from the device: IdleExit session 0, 70 B",
        "  0.001600  link 2 \u2192 tqh  #d2 IdleExit session 0 (70 B)",
        "  0.001610  tqh           #d2 consumed by IdleExit",
        "  fate: consumed by IdleExit at 0.001610"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto run = runTrace({"--message", c.id, "TRACE"}, c.trace);
    ASSERT_EQ(run.status, 0) << run.err;
    // The output is compared whole, so a line of another message, such as #2 or #4 in breakTrace,
    // fails the case.
    EXPECT_EQ(logtest::lines(run.out), c.expected) << run.out;
  }
}

TEST(TqhTraceErrors, AreOneLineOnStandardErrorWithStatusTwo) {
  struct Case {
    // runTrace replaces "TRACE" with the path of the scratch file; other arguments are passed as
    // they stand.
    std::vector<std::string> args;
    std::string expected;  // the line on standard error
  };
  // A wrong command line ends in the hint all the tools give; a problem
  // with the trace or the files is named alone.
  const std::string hint = " (try 'tqh-trace --help')";
  // "p9" is well formed but absent from the trace, so it gets no hint, while "x9" cannot be read
  // as an id and does. "--chart" stands last in its first case so that no argument is left to be
  // taken as its value.
  const std::vector<Case> cases = {
      {{"/nonexistent/trace.jsonl"},
       "tqh-trace: /nonexistent/trace.jsonl: No such file or directory"},
      {{"--follow", "/nonexistent/trace.jsonl"},
       "tqh-trace: /nonexistent/trace.jsonl: No such file or directory"},
      {{"/"}, "tqh-trace: /: is a folder, not a trace"},
      {{}, "tqh-trace: no trace file given (\"-\" reads standard input)" + hint},
      {{"--bogus", "TRACE"}, "tqh-trace: unknown option --bogus" + hint},
      {{"TRACE", "--chart"}, "tqh-trace: --chart needs a value" + hint},
      {{"--json", "TRACE"}, "tqh-trace: --json goes with --summary" + hint},
      {{"--follow", "--summary", "TRACE"}, "tqh-trace: --follow shows the timeline only" + hint},
      {{"--message", "p9", "TRACE"}, "tqh-trace: no parent message 9 in the trace"},
      {{"--message", "4/Nothing", "TRACE"}, "tqh-trace: no message of session 4 named Nothing"},
      {{"--message", "x9", "TRACE"},
       "tqh-trace: --message x9: not pN, dN, #N, #dN or SESSION/COMMAND" + hint},
      {{"--chart", "out.png", "TRACE"}, "tqh-trace: --chart out.png: not .svg or .html" + hint},
      {{"--chart", "/nonexistent/chart.svg", "TRACE"},
       "tqh-trace: /nonexistent/chart.svg: cannot be written: No such file or directory"},
      {{"--arrows", "many", "TRACE"}, "tqh-trace: --arrows many: not a count" + hint},
      {{"--run", "0", "TRACE"}, "tqh-trace: --run 0: not a count" + hint},
      {{"TRACE", "TRACE"}, ""},  // the file name varies; checked below by its start
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto run = runTrace(c.args, everyKindTrace());
    // EXPECT, not ASSERT, so that a wrong status still shows the error line compared below.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    const auto lines = logtest::lines(run.err);
    // The checks below index `lines[0]`, so an empty standard error must end the test here.
    ASSERT_EQ(lines.size(), 1u) << run.err;
    // Only the two-trace case leaves `expected` empty. rfind with position 0 can match at the
    // beginning alone, which makes it a prefix test that ignores the changing path.
    if (c.expected.empty())
      EXPECT_EQ(lines[0].rfind("tqh-trace: one trace at a time (", 0), 0u) << lines[0];
    else
      EXPECT_EQ(lines[0], c.expected);
  }
}

TEST(TqhTraceErrors, ABrokenLineIsNamedAndSkipped) {
  const std::string trace =
      start() + "{\"t\":5,\"ev\":\"search\"}\nnot json at all\n{\"t\":9,\"ev\":\"sea";
  const auto run = runTrace({"TRACE"}, trace);
  EXPECT_EQ(run.status, 0);
  const auto err = logtest::lines(run.err);
  ASSERT_EQ(err.size(), 2u) << run.err;
  EXPECT_NE(err[0].find(": line 3: not JSON, skipped"), std::string::npos) << err[0];
  EXPECT_NE(err[1].find(": line 4: not JSON, skipped"), std::string::npos) << err[1];
  // Only the start and the search reach the timeline; skipped lines leave nothing on standard
  // output.
  EXPECT_EQ(logtest::lines(run.out).size(), 2u) << run.out;
}

TEST(TqhTraceErrors, ManyBrokenLinesAreNamedUpToALimitAndCounted) {
  std::string trace = start();
  for (int i = 0; i < 25; ++i) trace += "garbage\n";
  const auto run = runTrace({"--summary", "TRACE"}, trace);
  EXPECT_EQ(run.status, 0);
  const auto err = logtest::lines(run.err);
  ASSERT_EQ(err.size(), 21u) << run.err;
  EXPECT_NE(err[19].find(": line 21: not JSON, skipped"), std::string::npos) << err[19];
  EXPECT_NE(err[20].find(": 5 more lines skipped"), std::string::npos) << err[20];
  const auto lines = logtest::lines(run.out);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "lines skipped: 25 (line 2: not JSON, line 3: not JSON, line 4: not JSON, "
                      "line 5: not JSON, "
                      "line 6: not JSON, 20 more)"),
            lines.end())
      << run.out;
}

TEST(TqhTraceOptions, HelpAndVersion) {
  const auto version = runTrace({"--version"});
  EXPECT_EQ(version.status, 0);
  // Built from kTQVersion, so the test follows a version change without an edit.
  EXPECT_EQ(version.out, std::string("tqh-trace ") + kTQVersion + "\n");
  const auto help = runTrace({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: tqh-trace", 0), 0u) << help.out;
  for (const char* option : {"--message", "--summary", "--chart", "--arrows", "--json"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

// The sample is a trace as tqh writes it (it is made from a real run):
// none of the events or causes that only a reader must be ready for, and
// every service line names its service.
TEST(TqhTraceSample, HoldsOnlyWhatARealTqhWrites) {
  // Without TQ_SOURCE_DIR the path is taken from the working directory, so the test then has to
  // run from the top of the source tree.
  std::ifstream in(sourcePath("tools/tqh-trace/sample-trace.jsonl"));
  ASSERT_TRUE(in) << "no sample";
  // "parent ended", which the queued drain above uses as a cause, is not in this set: a sample
  // holding it would fail.
  const std::set<std::string> causes = {"device closed",   "read failed",  "write failed",
                                        "write cut short", "lying length", "idle exit",
                                        "thread failed"};
  size_t count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    SCOPED_TRACE(line);
    // Parsing without exceptions turns a bad line into a discarded value, which the next check
    // refuses; `value()` below would throw on anything but an object.
    const json event = json::parse(line, nullptr, false);
    ASSERT_TRUE(event.is_object());
    const std::string ev = event.value("ev", "");
    EXPECT_NE(ev, "parent-undecodable");
    EXPECT_FALSE(ev == "consumed" && event.contains("p"))
        << "no outbound filter takes a parent message";
    if (ev == "link-down") {
      // A link-down without a cause reads as an empty string, which is not in the set, and fails
      // as well.
      EXPECT_TRUE(causes.count(event.value("cause", ""))) << "a cause tqh does not write";
    }
    if (ev == "service") {
      // The reader accepts service lines without this key, as everyKindTrace has them; the sample
      // may not.
      EXPECT_TRUE(event.contains("service"));
    }
    if (count == 0) {
      EXPECT_EQ(ev, "start");
    }
  }
  // An empty or badly shortened sample would pass the loop with little or nothing checked.
  EXPECT_GT(count, 20u);
}

}  // namespace
