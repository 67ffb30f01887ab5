// The log call in fresh processes: thresholds from real preferences files and
// a real marker path, what reaches standard output (a pipe or a file, read
// while the process runs), and the entries that reach a datagram socket
// standing in for the system log.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>

#include "support/LogTestSupport.h"
#include "support/TempDir.h"

namespace {

using logtest::ChildProcess;
using logtest::DatagramSink;
using logtest::lines;
using testsupport::TempDir;
using Commands = std::vector<std::vector<std::string>>;
using Env = std::map<std::string, std::optional<std::string>>;

std::string probePath() { return logtest::builtProgram("tests/logging/log_probe"); }

class LogProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(_dir.path().empty());
    ASSERT_TRUE(std::filesystem::exists(probePath())) << probePath();
    freshSink();
    ASSERT_TRUE(_sink->bound());
    std::filesystem::create_directories(_dir.file("prefs"));
  }

  // A new, empty stand-in for the system log at the same path.
  void freshSink() {
    _sink.reset();
    _sink = std::make_unique<DatagramSink>(_dir.file("log.sock"));
  }

  // Replaces both preference files; an empty text leaves the file out.
  void setPreferences(const std::string& global, const std::string& app) {
    std::filesystem::remove(_dir.file("prefs/global.conf"));
    std::filesystem::remove(_dir.file("prefs/tqh.conf"));
    if (!global.empty()) _dir.write("prefs/global.conf", global);
    if (!app.empty()) _dir.write("prefs/tqh.conf", app);
  }
  void setMarker(bool present) {
    if (present) {
      std::filesystem::create_directories(_dir.file("marker"));
    } else {
      std::filesystem::remove_all(_dir.file("marker"));
    }
  }

  Env env() const {
    return {{"TQ_PREFERENCES_DIR", _dir.file("prefs")},
            {"TQ_INTERNAL_MARKER", _dir.file("marker")},
            {"TQ_SYSLOG_SOCKET", _sink->path()},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"HOME", _dir.file("home")}};
  }

  static std::vector<std::string> argv(const Commands& commands) {
    std::vector<std::string> args = {probePath()};
    for (const auto& c : commands) {
      if (args.size() > 1) args.emplace_back(";");
      args.insert(args.end(), c.begin(), c.end());
    }
    return args;
  }

  ChildProcess::Result run(const Commands& commands, const Env& environment,
                           const std::string& stdoutFile = {}) {
    ChildProcess child(argv(commands), environment, stdoutFile);
    EXPECT_TRUE(child.started());
    _lastPid = child.pid();
    return child.finish();
  }
  ChildProcess::Result run(const Commands& commands) { return run(commands, env()); }

  // Both thresholds as a fresh process reads them.
  std::pair<int64_t, int64_t> levels(const Env& environment) {
    const ChildProcess::Result r = run({{"levels"}}, environment);
    std::smatch m;
    static const std::regex kLevels("levels (-?[0-9]+) (-?[0-9]+)");
    if (r.status != 0 || !std::regex_search(r.err, m, kLevels)) {
      ADD_FAILURE() << "probe failed: status " << r.status << " " << r.err;
      return {INT64_MIN, INT64_MIN};
    }
    return {std::stoll(m[1]), std::stoll(m[2])};
  }

  // The log lines of the system-log entries received, each checked for the
  // datagram's form: "<11>Mmm dd hh:mm:ss log_probe[PID]: STAMP|LINE".
  std::vector<std::string> systemLogLines() {
    static const std::regex kEntry(
        "<11>[A-Z][a-z]{2} [ 123][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} log_probe\\[([0-9]+)\\]: "
        "([0-9]{4})-([0-9]{2})-([0-9]{2}) ([0-9]{2}):([0-9]{2}):([0-9]{2})\\.[0-9]{3}\\|([^\\n]*)");
    std::vector<std::string> out;
    for (const std::string& d : _sink->settled()) {
      std::smatch m;
      if (!std::regex_match(d, m, kEntry)) {
        ADD_FAILURE() << "malformed system-log entry: " << d;
        continue;
      }
      EXPECT_EQ(std::stol(m[1]), _lastPid) << d;
      struct tm tm {};
      tm.tm_year = std::stoi(m[2]) - 1900;
      tm.tm_mon = std::stoi(m[3]) - 1;
      tm.tm_mday = std::stoi(m[4]);
      tm.tm_hour = std::stoi(m[5]);
      tm.tm_min = std::stoi(m[6]);
      tm.tm_sec = std::stoi(m[7]);
      tm.tm_isdst = -1;
      // The stamp is local wall-clock time of the write: close to now.
      EXPECT_LT(std::abs(std::difftime(std::mktime(&tm), std::time(nullptr))), 600.0) << d;
      out.push_back(m[8]);
    }
    return out;
  }

  TempDir _dir;
  std::unique_ptr<DatagramSink> _sink;
  pid_t _lastPid = -1;
};

using Lines = std::vector<std::string>;

TEST_F(LogProcess, NoPreferencesAndNoMarkerLogNothingAtTheSystemsLevels) {
  const ChildProcess::Result r = run({{"levels"},
                                      {"log", "3", "#4", "error"},
                                      {"log", "4", "#4", "warning"},
                                      {"log", "6", "#4", "info"},
                                      {"log", "7", "#4", "debug"},
                                      {"log", "0", "#4", "level zero"},
                                      {"log", "-2", "#4", "below zero"},
                                      {"drain"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("levels 0 0"), std::string::npos) << r.err;
  EXPECT_EQ(lines(r.out), (Lines{"TQH|level zero", "TQH|below zero"}));
  EXPECT_EQ(systemLogLines(), (Lines{"TQH|level zero", "TQH|below zero"}));
}

TEST_F(LogProcess, ThresholdSources) {
  struct Case {
    const char* name;
    std::string global, app;
    bool marker;
    int64_t log, out;
  };
  const std::vector<Case> cases = {
      {"nothing set", "", "", false, 0, 0},
      {"marker only", "", "", true, 7, 3},
      {"shared 0 wins over marker", "TQLogLevel = 0\n", "", true, 0, 3},
      {"shared both", "TQLogLevel = 5\nTQOutputLevel = 6\n", "", false, 5, 6},
      {"shared trimmed, signed", "  TQLogLevel\t=  -3  \nTQOutputLevel=+4\n", "", false, -3, 4},
      {"shared wins over own", "TQLogLevel = 2\n", "TQLogLevel = 6\n", false, 2, 0},
      {"shared invalid, own decides", "TQLogLevel = 7x\n", "TQLogLevel = 5\n", true, 5, 3},
      {"shared invalid, marker decides", "TQLogLevel = abc\nTQOutputLevel = 1.5\n", "", true, 7, 3},
      {"shared empty value is invalid", "TQLogLevel =\n", "", true, 7, 3},
      {"shared sign alone is invalid", "TQLogLevel = -\n", "", true, 7, 3},
      {"shared inner space is invalid", "TQLogLevel = 4 4\n", "", false, 0, 0},
      {"shared beyond 64 bits", "TQLogLevel = 9223372036854775808\n", "", true, 7, 3},
      {"shared at 64-bit bounds",
       "TQLogLevel = -9223372036854775808\nTQOutputLevel = 9223372036854775807\n", "", false,
       INT64_MIN, INT64_MAX},
      {"own value leading digits", "", "TQLogLevel = 6abc\nTQOutputLevel =   -2xyz\n", false, 6,
       -2},
      {"own value without digits is 0", "", "TQLogLevel = abc\nTQOutputLevel = \n", true, 0, 0},
      {"own value held at bound", "",
       "TQLogLevel = 99999999999999999999\nTQOutputLevel = -99999999999999999999\n", false,
       INT64_MAX, INT64_MIN},
      {"comments, blanks, lines without =", "# TQLogLevel = 5\n\n   # x\nTQOutputLevel 6\n", "",
       false, 0, 0},
      {"keys are case-sensitive", "tqloglevel = 5\n", "TQOUTPUTLEVEL = 5\n", false, 0, 0},
      {"last line of a key wins", "TQLogLevel = 1\nTQLogLevel = 2\n", "", false, 2, 0},
      {"CRLF lines", "TQLogLevel = 4\r\nTQOutputLevel = 5\r\n", "", false, 4, 5},
      {"comment after a value, both files", "TQLogLevel = 4 # warnings\n",
       "TQOutputLevel = 6# info\n", false, 4, 6},
      {"shared comment, invalid value before it", "TQLogLevel = 4 4 # x\n", "TQLogLevel = 2\n",
       false, 2, 0},
  };
  for (const Case& c : cases) {
    setPreferences(c.global, c.app);
    setMarker(c.marker);
    EXPECT_EQ(levels(env()), std::make_pair(c.log, c.out)) << c.name;
  }
}

TEST_F(LogProcess, PreferencesFolderFromTheEnvironment) {
  _dir.write("home/.config/tenquil/tqh.conf", "TQOutputLevel = 5\n");
  _dir.write("xdg/tenquil/global.conf", "TQLogLevel = 4\n");
  _dir.write("prefs/global.conf", "TQLogLevel = 2\n");
  Env e = env();
  e["TQ_PREFERENCES_DIR"] = std::nullopt;
  EXPECT_EQ(levels(e), std::make_pair(int64_t{0}, int64_t{5})) << "HOME";
  e["XDG_CONFIG_HOME"] = _dir.file("xdg");
  EXPECT_EQ(levels(e), std::make_pair(int64_t{4}, int64_t{0})) << "XDG_CONFIG_HOME";
  e["TQ_PREFERENCES_DIR"] = _dir.file("prefs");
  EXPECT_EQ(levels(e), std::make_pair(int64_t{2}, int64_t{0})) << "TQ_PREFERENCES_DIR";
  e["TQ_PREFERENCES_DIR"] = _dir.file("missing");
  EXPECT_EQ(levels(e), std::make_pair(int64_t{0}, int64_t{0})) << "missing folder";
}

TEST_F(LogProcess, MarkerSendsEverythingToTheSystemLogAndErrorsToStdout) {
  setMarker(true);
  const ChildProcess::Result r = run({{"log", "3", "#4", "level %d", "i:3"},
                                      {"log", "4", "#4", "level %d", "i:4"},
                                      {"log", "6", "#4", "level %d", "i:6"},
                                      {"log", "7", "#4", "level %d", "i:7"},
                                      {"drain"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines(r.out), (Lines{"TQH|level 3"}));
  EXPECT_EQ(systemLogLines(), (Lines{"TQH|level 3", "TQH|level 4", "TQH|level 6", "TQH|level 7"}));
}

TEST_F(LogProcess, LinePrefixFollowsTheOutputThresholdOnly) {
  struct Case {
    const char* prefs;
    Lines out, systemLog;
  };
  const std::string longPrefix = "TQH|probeFunction|ProbeFile.cpp:77|";
  const std::vector<Case> cases = {
      {"TQOutputLevel = 7\nTQLogLevel = 0\n", {longPrefix + "six", longPrefix + "seven"}, {}},
      {"TQOutputLevel = 6\nTQLogLevel = 7\n", {"TQH|six"}, {"TQH|six", "TQH|seven"}},
      {"TQOutputLevel = 7\nTQLogLevel = 7\n",
       {longPrefix + "six", longPrefix + "seven"},
       {longPrefix + "six", longPrefix + "seven"}},
      {"TQOutputLevel = 40\nTQLogLevel = 6\n",
       {longPrefix + "six", longPrefix + "seven", longPrefix + "eight"},
       {longPrefix + "six"}},
  };
  for (const Case& c : cases) {
    setPreferences(c.prefs, "");
    const ChildProcess::Result r = run({{"log", "6", "#4", "six"},
                                        {"log", "7", "#4", "seven"},
                                        {"log", "8", "#4", "eight"},
                                        {"drain"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out), c.out) << c.prefs;
    EXPECT_EQ(systemLogLines(), c.systemLog) << c.prefs;
    freshSink();
  }
}

TEST_F(LogProcess, CategoriesAsPassed) {
  setPreferences("TQOutputLevel = 3\n", "");
  const ChildProcess::Result r = run({{"log", "3", "-", "none given"},
                                      {"log", "3", "#0", "x"},
                                      {"log", "3", "#1", "x"},
                                      {"log", "3", "#2", "x"},
                                      {"log", "3", "#3", "x"},
                                      {"log", "3", "#5", "x"},
                                      {"log", "3", "#6", "x"},
                                      {"log", "3", "NotInTheTable", "x"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines(r.out),
            (Lines{"Unspecified|none given", "Unspecified|x", "TQFramework|x", "TQC|x", "DM|x",
                   "TQWakeup|x", "TQSettings|x", "NotInTheTable|x"}));
}

TEST_F(LogProcess, ArgumentsObjectsNullsAndMissingOnes) {
  setPreferences("TQOutputLevel = 3\nTQLogLevel = 3\n", "");
  const ChildProcess::Result r =
      run({{"log", "3", "#4", "obj=%@ plist=%@ i=%d u=%lu f=%.1f", "obj:hello", "plist:world",
            "i:-5", "u:7", "f:2.5"},
           {"log", "3", "#4", "%@ %@ %s", "null", "nullobj"},
           {"log", "3", "#4", "data %@ text %s", "bytes:01ab", "s:50%% %n"},
           {"drain"}});
  ASSERT_EQ(r.status, 0) << r.err;
  const Lines expected = {"TQH|obj=hello plist=world i=-5 u=7 f=2.5", "TQH|(null) (null) (null)",
                          "TQH|data <01ab> text 50%% %n"};
  EXPECT_EQ(lines(r.out), expected);
  EXPECT_EQ(systemLogLines(), expected);
}

// A call that passes no threshold describes nothing; one that passes both is
// formatted once for both.
TEST_F(LogProcess, ArgumentsAreDescribedOnlyWhenALineIsMade) {
  setPreferences("TQOutputLevel = 3\nTQLogLevel = 4\n", "");
  const ChildProcess::Result r =
      run({{"count", "7"}, {"count", "5"}, {"count", "4"}, {"count", "3"}, {"drain"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines(r.err),
            (Lines{"described 0", "described 0", "described 2", "described 2", "done"}));
  EXPECT_EQ(lines(r.out), (Lines{"TQH|counted counted"}));
  EXPECT_EQ(systemLogLines(), (Lines{"TQH|counted counted", "TQH|counted counted"}));
}

// The process may end at once right after a call: the line is already on
// standard output. The log queue is not waited for, so the system-log entry
// may or may not have gone; if it has, it is whole.
TEST_F(LogProcess, LineLoggedRightBeforeExitingAtOnce) {
  setPreferences("TQOutputLevel = 3\nTQLogLevel = 7\n", "");
  for (const bool toFile : {false, true}) {
    const std::string file = toFile ? _dir.file("stdout.txt") : std::string();
    const ChildProcess::Result r =
        run({{"log", "3", "#4", "last words"}, {"exit", "0"}}, env(), file);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("done"), std::string::npos) << "the probe did not end at once";
    EXPECT_EQ(toFile ? _dir.read("stdout.txt") : r.out, "TQH|last words\n")
        << (toFile ? "file" : "pipe");
    const Lines logged = systemLogLines();
    EXPECT_LE(logged.size(), 1u);
    if (!logged.empty()) {
      EXPECT_EQ(logged[0], "TQH|last words");
    }
    freshSink();
  }
  // Killed outright: nothing of the process gets a chance to flush.
  const ChildProcess::Result killed = run({{"log", "3", "#4", "killed"}, {"kill"}});
  EXPECT_EQ(killed.signal, SIGKILL);
  EXPECT_EQ(killed.out, "TQH|killed\n");
  freshSink();
  const ChildProcess::Result drained =
      run({{"log", "3", "#4", "drained"}, {"drain"}, {"exit", "0"}});
  EXPECT_EQ(drained.out, "TQH|drained\n");
  EXPECT_EQ(systemLogLines(), (Lines{"TQH|drained"}));
}

// The line before the end stays the last on standard output, also while
// another thread keeps logging and the end takes its time (as under a
// sanitizer's runtime, which lets the other threads run on for a second):
// what that thread logs after it is dropped, and every line is whole.
// (A line that finds no room is lost, never waited for.)
TEST_F(LogProcess, TheLineBeforeTheEndIsTheLastLine) {
  setPreferences("TQOutputLevel = 3\n", "");
  for (const bool toFile : {false, true}) {
    SCOPED_TRACE(toFile ? "file" : "pipe");
    const std::string file = toFile ? _dir.file("stdout.txt") : std::string();
    const ChildProcess::Result r = run({{"last", "200", "last words"}}, env(), file);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string out = toFile ? _dir.read("stdout.txt") : r.out;
    // A pipe that the other thread keeps full may have had no room for it
    // at that moment: then it is lost. A file always takes it.
    const size_t last = out.find("TQH|last words\n");
    if (toFile || last != std::string::npos) {
      EXPECT_TRUE(out.ends_with("\nTQH|last words\n"))
          << out.substr(out.size() > 300 ? out.size() - 300 : 0);
    }
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      ASSERT_TRUE(line == "TQH|last words" || line.starts_with("TQH|chatter ")) << line;
    }
  }
}

TEST_F(LogProcess, StdoutIsWrittenWhenTheLineIsLogged) {
  setPreferences("TQOutputLevel = 3\n", "");
  {
    ChildProcess child(argv({{"log", "3", "#4", "visible now"}, {"wait"}}), env());
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.readStdoutLines(1), "TQH|visible now\n")
        << "pipe, while the process still runs";
    EXPECT_EQ(child.finish().status, 0);
  }
  {
    const std::string file = _dir.file("live.txt");
    ChildProcess child(argv({{"log", "3", "#4", "in the file"}, {"wait"}}), env(), file);
    ASSERT_TRUE(child.started());
    child.readStderrUntil("waiting");
    EXPECT_EQ(_dir.read("live.txt"), "TQH|in the file\n") << "file, while the process still runs";
    EXPECT_EQ(child.finish().status, 0);
  }
}

// The thresholds are read with the first call and kept: changing the files
// or the marker afterwards changes nothing in this process.
TEST_F(LogProcess, ThresholdsAreReadOnceAndKept) {
  setPreferences("TQOutputLevel = 3\n", "");
  ChildProcess child(argv({{"log", "3", "#4", "first"},
                           {"wait"},
                           {"log", "3", "#4", "second"},
                           {"log", "7", "#4", "debug"},
                           {"levels"}}),
                     env());
  ASSERT_TRUE(child.started());
  child.readStderrUntil("waiting");
  setPreferences("TQOutputLevel = -1\n", "TQLogLevel = 7\n");
  setMarker(true);
  const ChildProcess::Result r = child.finish();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines(r.out), (Lines{"TQH|first", "TQH|second"}));
  EXPECT_NE(r.err.find("levels 0 3"), std::string::npos) << r.err;
  EXPECT_EQ(levels(env()), std::make_pair(int64_t{7}, int64_t{-1}))
      << "the next process reads the change";
}

// Lines far longer than a pipe's atomic write, from several threads at once:
// each arrives whole, and each thread's lines in its own order.
TEST_F(LogProcess, ConcurrentLongLinesStayWhole) {
  setPreferences("TQOutputLevel = 3\n", "");
  constexpr int kThreads = 4, kLines = 100;
  constexpr size_t kLength = 6000;
  const ChildProcess::Result r =
      run({{"threads", std::to_string(kThreads), std::to_string(kLines), std::to_string(kLength)}});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<int> next(kThreads, 0);
  static const std::regex kLine("TQH\\|t([0-9]+) ([0-9]+) ([a-z]+)");
  size_t count = 0;
  for (const std::string& l : lines(r.out)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, kLine)) << l.substr(0, 80);
    const int t = std::stoi(m[1]);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(std::stoi(m[2]), next[t]++);
    EXPECT_EQ(m[3].str(), std::string(kLength, static_cast<char>('a' + t)));
    ++count;
  }
  EXPECT_EQ(count, size_t{kThreads * kLines});
}

// A non-blocking standard output that is full, with room for one page: a
// long line goes out in part and the rest follows once the reader makes
// room, before any later line; a line logged meanwhile is dropped whole at
// once. No line is ever left half written with the next glued to it.
TEST_F(LogProcess, FullNonBlockingStdoutDropsOrFinishesLinesWhole) {
  setPreferences("TQOutputLevel = 3\n", "");
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
  const std::string fillerLine = std::string(4095, 'f') + "\n";
  size_t chunks = 0;
  while (::write(fds[1], fillerLine.data(), fillerLine.size()) > 0) ++chunks;
  ASSERT_GT(chunks, 1u);
  char page[4096];
  ASSERT_EQ(::read(fds[0], page, sizeof page), static_cast<ssize_t>(sizeof page));

  const std::string longText(6000, 'L');
  ChildProcess child(argv({{"log", "3", "#4", "%s", "s:" + longText},
                           {"log", "3", "#4", "dropped"},
                           {"wait"},
                           {"log", "3", "#4", "after"}}),
                     env(), {}, fds[1]);
  ::close(fds[1]);
  ASSERT_TRUE(child.started());
  child.readStderrUntil("waiting");
  std::string filler;
  for (size_t i = 1; i < chunks; ++i) filler += fillerLine;
  const std::string expected = filler + "TQH|" + longText + "\n";
  // Reading makes room: the rest of the long line arrives while the probe
  // waits, and only then does it log its last line.
  std::string out;
  char buffer[65536];
  for (pollfd p{fds[0], POLLIN, 0};
       out.size() < expected.size() && ::poll(&p, 1, logtest::kPatienceMs) == 1;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(child.finish().status, 0);
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  ASSERT_TRUE(out.starts_with(filler));
  EXPECT_EQ(lines(out.substr(filler.size())), (Lines{"TQH|" + longText, "TQH|after"}));
}

// A reader that has gone away (EPIPE) loses the lines; the process goes on.
TEST_F(LogProcess, StdoutReaderGoneDoesNotStopTheProcess) {
  setPreferences("TQOutputLevel = 3\n", "");
  ChildProcess child(argv({{"wait"}, {"threads", "2", "50", "100"}, {"log", "3", "#4", "after"}}),
                     env());
  ASSERT_TRUE(child.started());
  child.readStderrUntil("waiting");
  child.closeStdout();
  const ChildProcess::Result r = child.finish();
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("done"), std::string::npos) << r.err;
}

}  // namespace
