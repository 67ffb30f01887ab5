// tqh-trace: reads the message trace tqh writes (docs/trace.md) and shows
// it to people: a timeline, one message's journey, a summary (also as one
// JSON object) and a sequence chart as self-contained SVG or HTML.
//
//   tqh-trace [OPTIONS] FILE          FILE "-" reads standard input
//     (no option)              the timeline, one line an event
//     --message ID             one message's journey: pN or dN (ids), #N or
//                              #dN (as the timeline names them), or
//                              SESSION/COMMAND (every message that matches)
//     --summary [--json]       the summary, as text or as one JSON object
//     --chart FILE.svg|.html   writes the sequence chart
//     --arrows N               at most N arrows in the chart (default 500)
//
// --message, --summary and --chart may be combined; the timeline is shown
// only without them. A line that is not JSON (a trace cut by a crash) is
// reported on standard error with its number and skipped. Status 0 on
// success, 2 for a wrong command line, a trace that cannot be read, a
// chart that cannot be written or a message that is not in the trace.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/Version.h"
#include "tools/tqh-trace/TraceChart.h"
#include "tools/tqh-trace/TraceSession.h"
#include "tools/tqh-trace/TraceSummary.h"
#include "tools/tqh-trace/TraceTimeline.h"

namespace {

constexpr const char* kUsage =
    "usage: tqh-trace [OPTIONS] FILE      (FILE \"-\": standard input)\n"
    "  (no option)              the timeline, one line an event\n"
    "  --message ID             one message's journey: pN, dN, #N, #dN or SESSION/COMMAND\n"
    "  --summary [--json]       the summary, as text or as one JSON object\n"
    "  --chart FILE.svg|.html   write the sequence chart (self-contained)\n"
    "  --arrows N               at most N arrows in the chart, the rest counted in bands (default 500)\n"
    "  --help, --version\n";

// Skipped lines named on standard error, at most; the summary lists them all.
constexpr size_t kMaxReportedProblems = 20;

int fail(const std::string& problem) {
  std::string line = "tqh-trace: " + problem;
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  std::fprintf(stderr, "%s\n", line.c_str());
  return 2;
}

struct Options {
  std::string trace;
  std::optional<std::string> message;
  bool summary = false;
  bool json = false;
  std::optional<std::string> chart;
  size_t arrows = 500;
};

std::optional<int64_t> number(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The messages that `id` names; empty with `error` set when it names none.
std::vector<const TraceMessage*> messagesNamed(const TraceSession& session, std::string_view id, std::string& error) {
  std::string_view rest = id;
  if (!rest.empty() && rest[0] == '#') rest.remove_prefix(1);
  const size_t slash = rest.find('/');
  if (slash != std::string_view::npos) {
    const auto s = number(rest.substr(0, slash));
    if (!s || slash + 1 == rest.size()) {
      error = "--message " + std::string(id) + ": not SESSION/COMMAND";
      return {};
    }
    auto found = session.find(*s, std::string(rest.substr(slash + 1)));
    if (found.empty()) error = "no message of session " + std::to_string(*s) + " named " + std::string(rest.substr(slash + 1));
    return found;
  }
  bool device = false;
  if (!rest.empty() && (rest[0] == 'p' || rest[0] == 'd')) {
    device = rest[0] == 'd';
    rest.remove_prefix(1);
  } else if (id.empty() || id[0] != '#') {
    rest = {};
  }
  const auto n = number(rest);
  if (!n) {
    error = "--message " + std::string(id) + ": not pN, dN, #N, #dN or SESSION/COMMAND";
    return {};
  }
  const auto& messages = device ? session.deviceMessages() : session.parentMessages();
  const auto it = messages.find(*n);
  if (it == messages.end()) {
    error = std::string("no ") + (device ? "device" : "parent") + " message " + std::to_string(*n) + " in the trace";
    return {};
  }
  return {&it->second};
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("tqh-trace %s\n", kTQVersion);
      return 0;
    }
    if (arg == "--summary") {
      options.summary = true;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--message" || arg == "--chart" || arg == "--arrows") {
      const auto v = value();
      if (!v) return fail(std::string(arg) + " needs a value\n" + kUsage);
      if (arg == "--message") options.message = *v;
      if (arg == "--chart") options.chart = *v;
      if (arg == "--arrows") {
        const auto n = number(*v);
        if (!n) return fail("--arrows " + *v + ": not a count");
        options.arrows = size_t(*n);
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      return fail("unknown option " + std::string(arg));
    } else if (!options.trace.empty()) {
      return fail("one trace at a time (" + options.trace + " and " + std::string(arg) + ")");
    } else {
      options.trace = arg;
    }
  }
  if (options.trace.empty()) return fail("no trace file given (\"-\" reads standard input); see --help");
  if (options.json && !options.summary) return fail("--json goes with --summary");
  if (options.chart) {
    const std::string ext = std::filesystem::path(*options.chart).extension().string();
    if (ext != ".svg" && ext != ".html" && ext != ".htm") return fail("--chart " + *options.chart + ": not .svg or .html");
  }

  const bool fromStdin = options.trace == "-";
  const std::string source = fromStdin ? "standard input" : options.trace;
  std::ifstream file;
  if (!fromStdin) {
    std::error_code ec;
    if (std::filesystem::is_directory(options.trace, ec)) return fail(source + ": is a folder, not a trace");
    file.open(options.trace, std::ios::binary);
    if (!file) return fail(source + ": " + std::strerror(errno));
  }
  const TraceLog log = readTrace(fromStdin ? std::cin : file);
  if (!fromStdin && file.bad()) return fail(source + ": read failed");
  for (size_t i = 0; i < log.problems.size() && i < kMaxReportedProblems; ++i)
    std::fprintf(stderr, "tqh-trace: %s: line %zu: %s, skipped\n", source.c_str(), log.problems[i].line,
                 log.problems[i].reason.c_str());
  if (log.problems.size() > kMaxReportedProblems)
    std::fprintf(stderr, "tqh-trace: %s: %zu more lines skipped\n", source.c_str(),
                 log.problems.size() - kMaxReportedProblems);

  const TraceSession session(log);
  if (options.message) {
    std::string error;
    const auto found = messagesNamed(session, *options.message, error);
    if (found.empty()) return fail(error);
    for (size_t i = 0; i < found.size(); ++i) {
      if (i > 0) std::cout << '\n';
      printJourney(std::cout, session, *found[i]);
    }
  }
  if (options.summary) {
    const auto summary = summaryJson(session);
    if (options.json)
      std::cout << summary.dump() << '\n';
    else
      printSummary(std::cout, summary);
  }
  if (options.chart) {
    const std::string ext = std::filesystem::path(*options.chart).extension().string();
    const std::string chart = renderChart(session, {options.arrows, ext != ".svg"});
    std::ofstream out(*options.chart, std::ios::binary | std::ios::trunc);
    if (!(out << chart) || !out.flush()) return fail(*options.chart + ": cannot be written: " + std::strerror(errno));
  }
  if (!options.message && !options.summary && !options.chart) printTimeline(std::cout, session);
  std::cout.flush();
  return std::cout ? 0 : fail("standard output: " + std::string(std::strerror(errno)));
}
