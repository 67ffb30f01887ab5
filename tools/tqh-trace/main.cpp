// tqh-trace: reads the message trace tqh writes (docs/trace.md) and shows
// it to people: a timeline, one message's journey, a summary (also as one
// JSON object) and a sequence chart as self-contained SVG or HTML.
//
//   tqh-trace [OPTIONS] FILE          FILE "-" reads standard input
//     (no option)              the timeline, one line an event
//     --follow                 the timeline, each event as it comes (FILE
//                              is read on as it grows, like tail -f)
//     --message ID             one message's journey: pN or dN (ids), #N or
//                              #dN (as the timeline names them), or
//                              SESSION/COMMAND (every message that matches)
//     --summary [--json]       the summary, as text or as one JSON object
//     --chart FILE.svg|.html   writes the sequence chart
//     --arrows N               at most N arrows in the chart (default 500)
//     --run N                  only the Nth run of the file
//
// tqh appends to its trace, so a file may hold several runs; each is shown
// apart under a heading that names it (its pid and start). The chart shows
// one run: the last, unless --run names another.
// --message, --summary and --chart may be combined; the timeline is shown
// only without them. A line that is not JSON (a trace cut by a crash) is
// reported on standard error with its number and skipped. Status 0 on
// success, 2 for a wrong command line, a trace that cannot be read, a
// chart that cannot be written or a message that is not in the trace.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/runtime/Version.h"
#include "tools/common/ToolCommandLine.h"
#include "tools/tqh-trace/TraceChart.h"
#include "tools/tqh-trace/TraceSession.h"
#include "tools/tqh-trace/TraceSummary.h"
#include "tools/tqh-trace/TraceTimeline.h"

namespace {

constexpr const char* kUsage =
    "usage: tqh-trace [OPTIONS] FILE      (FILE \"-\": standard input)\n"
    "  (no option)              the timeline, one line an event\n"
    "  --follow                 the timeline, each event as it comes; FILE is read on as it grows\n"
    "                           (no FILE: standard input, as in tail -f TRACE | tqh-trace "
    "--follow)\n"
    "  --message ID             one message's journey: pN, dN, #N, #dN or SESSION/COMMAND\n"
    "  --summary [--json]       the summary, as text or as one JSON object\n"
    "  --chart FILE.svg|.html   write the sequence chart (self-contained)\n"
    "  --arrows N               at most N arrows in the chart, the rest counted in bands (default "
    "500)\n"
    "  --run N                  only the Nth run of the file (tqh appends each run to it)\n"
    "  --help, --version\n";

// Skipped lines named on standard error, at most; the summary lists them all.
constexpr size_t kMaxReportedProblems = 20;

constexpr const char* kTool = "tqh-trace";

// How often --follow FILE looks for more once it has read to the end.
constexpr auto kFollowPoll = std::chrono::milliseconds(200);

int usage(const std::string& problem) { return toolUsageError(kTool, problem); }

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
  std::optional<size_t> run;  // 1-based
  bool follow = false;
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
// `syntax` is set when `id` is no id at all (a wrong command line).
std::vector<const TraceMessage*> messagesNamed(const TraceSession& session, std::string_view id,
                                               std::string& error, bool& syntax) {
  std::string_view rest = id;
  if (!rest.empty() && rest[0] == '#') rest.remove_prefix(1);
  const size_t slash = rest.find('/');
  if (slash != std::string_view::npos) {
    const auto s = number(rest.substr(0, slash));
    if (!s || slash + 1 == rest.size()) {
      syntax = true;
      error = "--message " + std::string(id) + ": not SESSION/COMMAND";
      return {};
    }
    auto found = session.find(*s, std::string(rest.substr(slash + 1)));
    if (found.empty())
      error = "no message of session " + std::to_string(*s) + " named " +
              std::string(rest.substr(slash + 1));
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
    syntax = true;
    error = "--message " + std::string(id) + ": not pN, dN, #N, #dN or SESSION/COMMAND";
    return {};
  }
  const auto& messages = device ? session.deviceMessages() : session.parentMessages();
  const auto it = messages.find(*n);
  if (it == messages.end()) {
    error = std::string("no ") + (device ? "device" : "parent") + " message " + std::to_string(*n) +
            " in the trace";
    return {};
  }
  return {&it->second};
}

// "tqh pid 4711, started 2026-12-25T06:00:00.123456Z"
std::string runName(const TraceLog& run) {
  if (!run.start) return "no start line (the file begins inside a run)";
  return "tqh pid " + std::to_string(run.start->pid) + ", started " + run.start->wall;
}

// "run 2 of 3 (lines 60–118): tqh pid 4711, started 2026-12-25T06:00:00.123456Z"
std::string runHeading(const TraceLog& run, size_t number, size_t count) {
  return "run " + std::to_string(number) + " of " + std::to_string(count) + " (lines " +
         std::to_string(run.firstLine) + "\u2013" + std::to_string(run.lastLine) +
         "): " + runName(run);
}

void reportProblems(const std::string& source, const std::vector<TraceLog>& runs) {
  std::vector<TraceProblem> problems;
  for (const auto& run : runs)
    problems.insert(problems.end(), run.problems.begin(), run.problems.end());
  for (size_t i = 0; i < problems.size() && i < kMaxReportedProblems; ++i)
    std::fprintf(stderr, "tqh-trace: %s: line %zu: %s, skipped\n", source.c_str(), problems[i].line,
                 problems[i].reason.c_str());
  if (problems.size() > kMaxReportedProblems)
    std::fprintf(stderr, "tqh-trace: %s: %zu more lines skipped\n", source.c_str(),
                 problems.size() - kMaxReportedProblems);
}

// --follow: reads `fd` line by line and prints each event's timeline line
// as soon as the line is whole. At the end of standard input (or a pipe)
// it stops; at the end of a file it waits for the file to grow, and starts
// again from its head when the file is cut shorter than what was read.
int follow(int fd, bool isFile, const std::string& source) {
  TraceReader reader;
  std::optional<TraceSession> session;
  size_t reported = 0;
  std::string pending;
  off_t offset = 0;
  auto takeLine = [&](std::string_view text) {
    const TraceLineResult result = reader.line(text);
    auto& runs = reader.runs();
    if (result == TraceLineResult::Problem) {
      const TraceProblem& problem = runs.back().problems.back();
      if (reported < kMaxReportedProblems)
        std::fprintf(stderr, "tqh-trace: %s: line %zu: %s, skipped\n", source.c_str(), problem.line,
                     problem.reason.c_str());
      else if (reported == kMaxReportedProblems)
        std::fprintf(stderr, "tqh-trace: %s: further skipped lines are not named\n",
                     source.c_str());
      ++reported;
      return;
    }
    if (result == TraceLineResult::Nothing) return;
    if (result == TraceLineResult::NewRun || !session) {
      // Only the run being read is kept: its session borrows it.
      if (runs.size() > 1) runs.erase(runs.begin(), runs.end() - 1);
      session.emplace(runs.back());
      if (result == TraceLineResult::NewRun)
        std::cout << "\nrun from line " << runs.back().firstLine << ":\n";
    }
    session->follow();
    const TraceEvent& event = runs.back().events.back();
    if (const auto described = describeEvent(*session, event)) {
      std::cout << timelineLine(*session, event, *described);
      std::cout.flush();
    }
  };
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(source + ": " + std::strerror(errno));
    }
    if (got > 0) {
      offset += got;
      pending.append(buffer, size_t(got));
      size_t begin = 0;
      for (size_t nl; (nl = pending.find('\n', begin)) != std::string::npos; begin = nl + 1)
        takeLine(std::string_view(pending).substr(begin, nl - begin));
      pending.erase(0, begin);
      if (!std::cout) return fail("standard output: " + std::string(std::strerror(errno)));
      continue;
    }
    if (!isFile) break;
    struct stat now {};
    if (fstat(fd, &now) == 0 && now.st_size < offset) {
      std::cout << "\n(" << source << " was cut shorter: reading it again from its head)\n";
      lseek(fd, 0, SEEK_SET);
      offset = 0;
      pending.clear();
      reader = TraceReader();
      session.reset();
      continue;
    }
    std::this_thread::sleep_for(kFollowPoll);
  }
  if (!pending.empty()) takeLine(pending);
  std::cout.flush();
  return std::cout ? 0 : fail("standard output: " + std::string(std::strerror(errno)));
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
    if (arg == "--help" || arg == "-h") return toolPrintHelp(kUsage);
    if (arg == "--version") return toolPrintVersion(kTool);
    if (arg == "--summary") {
      options.summary = true;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--follow") {
      options.follow = true;
    } else if (arg == "--message" || arg == "--chart" || arg == "--arrows" || arg == "--run") {
      const auto v = value();
      if (!v) return usage(std::string(arg) + " needs a value");
      if (arg == "--message") options.message = *v;
      if (arg == "--chart") options.chart = *v;
      if (arg == "--arrows" || arg == "--run") {
        const auto n = number(*v);
        if (!n || (arg == "--run" && *n == 0))
          return usage(std::string(arg) + " " + *v + ": not a count");
        if (arg == "--arrows")
          options.arrows = size_t(*n);
        else
          options.run = size_t(*n);
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usage("unknown option " + std::string(arg));
    } else if (!options.trace.empty()) {
      return usage("one trace at a time (" + options.trace + " and " + std::string(arg) + ")");
    } else {
      options.trace = arg;
    }
  }
  if (options.trace.empty() && options.follow)
    options.trace = "-";  // tail -f FILE | tqh-trace --follow
  if (options.trace.empty()) return usage("no trace file given (\"-\" reads standard input)");
  if (options.json && !options.summary) return usage("--json goes with --summary");
  if (options.follow && (options.summary || options.message || options.chart || options.run))
    return usage("--follow shows the timeline only");
  if (options.chart) {
    const std::string ext = std::filesystem::path(*options.chart).extension().string();
    if (ext != ".svg" && ext != ".html" && ext != ".htm")
      return usage("--chart " + *options.chart + ": not .svg or .html");
  }

  const bool fromStdin = options.trace == "-";
  const std::string source = fromStdin ? "standard input" : options.trace;
  if (!fromStdin) {
    std::error_code ec;
    if (std::filesystem::is_directory(options.trace, ec))
      return fail(source + ": is a folder, not a trace");
  }
  if (options.follow) {
    int fd = STDIN_FILENO;
    if (!fromStdin) {
      fd = open(options.trace.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return fail(source + ": " + std::strerror(errno));
    }
    struct stat what {};
    const bool isFile = !fromStdin && fstat(fd, &what) == 0 && S_ISREG(what.st_mode);
    return follow(fd, isFile, source);
  }
  std::ifstream file;
  if (!fromStdin) {
    file.open(options.trace, std::ios::binary);
    if (!file) return fail(source + ": " + std::strerror(errno));
  }
  std::vector<TraceLog> runs = readTraceRuns(fromStdin ? std::cin : file);
  if (!fromStdin && file.bad()) return fail(source + ": read failed");
  reportProblems(source, runs);
  const size_t count = runs.size();
  if (options.run && *options.run > count)
    return fail("--run " + std::to_string(*options.run) + ": " + source + " holds " +
                std::to_string(count) + (count == 1 ? " run" : " runs"));
  // The runs shown, by number (1-based).
  std::vector<size_t> shown;
  for (size_t n = 1; n <= count; ++n)
    if (!options.run || *options.run == n) shown.push_back(n);
  const bool headings = count > 1;
  std::vector<std::unique_ptr<TraceSession>> sessions(count + 1);
  for (size_t n : shown) sessions[n] = std::make_unique<TraceSession>(runs[n - 1]);

  if (options.message) {
    std::string error;
    bool syntax = false, any = false;
    for (size_t n : shown) {
      const auto found = messagesNamed(*sessions[n], *options.message, error, syntax);
      if (syntax) return usage(error);
      for (const TraceMessage* m : found) {
        if (any) std::cout << '\n';
        if (headings) std::cout << runHeading(runs[n - 1], n, count) << '\n';
        printJourney(std::cout, *sessions[n], *m);
        any = true;
      }
    }
    if (!any) return fail(error);
  }
  if (options.summary) {
    bool first = true;
    for (size_t n : shown) {
      auto summary = summaryJson(*sessions[n]);
      if (options.json) {
        nlohmann::ordered_json line = {{"run", n}, {"runs", count}};
        line.update(summary);
        std::cout << line.dump() << '\n';
        continue;
      }
      if (!first) std::cout << '\n';
      if (headings) std::cout << runHeading(runs[n - 1], n, count) << '\n';
      printSummary(std::cout, summary);
      first = false;
    }
  }
  if (options.chart) {
    const size_t n = options.run.value_or(count);
    if (!options.run && count > 1)
      std::fprintf(
          stderr,
          "tqh-trace: %s holds %zu runs; the chart shows run %zu (%s); --run N charts another\n",
          source.c_str(), count, n, runName(runs[n - 1]).c_str());
    const std::string ext = std::filesystem::path(*options.chart).extension().string();
    const std::string chart = renderChart(*sessions[n], {options.arrows, ext != ".svg"});
    std::ofstream out(*options.chart, std::ios::binary | std::ios::trunc);
    if (!(out << chart) || !out.flush())
      return fail(*options.chart + ": cannot be written: " + std::strerror(errno));
  }
  if (!options.message && !options.summary && !options.chart) {
    for (size_t i = 0; i < shown.size(); ++i) {
      const size_t n = shown[i];
      if (i > 0) std::cout << '\n';
      if (headings) std::cout << runHeading(runs[n - 1], n, count) << '\n';
      printTimeline(std::cout, *sessions[n]);
    }
  }
  std::cout.flush();
  return std::cout ? 0 : fail("standard output: " + std::string(std::strerror(errno)));
}
