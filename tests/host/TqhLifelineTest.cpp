// The real tqh behind a parent that dies right after starting it, before tqh
// ran its first instruction (so that the process that started it is gone
// before tqh can note it): with the parent library's lifeline, tqh ends as
// when the link ends, adopted by init or by a subreaper; behind a parent
// that follows only the platform contract and left nothing to watch, it
// waits its open patience and ends then.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace {

std::string buildPath(const char* relative) {
  const char* build = std::getenv("TQ_BUILD_DIR");
  return std::string(build ? build : ".") + relative;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

constexpr const char* kLostParent = "|Lost connection to parent, closing TQH immediately.\n";

// The parent of /proc/PID/stat, or -1.
pid_t parentOf(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  pid_t parent = -1;
  rest >> state >> parent;
  return parent;
}

// A folder of the test's own for tqh's preferences, output and pipes (the
// dying parent's pipe folder lands in it too, through TMPDIR), removed
// whatever happens.
class TqhLifelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_folder.ok());
    _dir = _folder.path();
    std::ofstream(_dir + "/global.conf") << "TQOutputLevel = 6\n";
    _environment = {"TQ_PREFERENCES_DIR=" + _dir, "TQ_INTERNAL_MARKER=" + _dir + "/no-marker",
                    "TQ_SYSLOG_SOCKET=" + _dir + "/no-syslog",
                    "KESTRANE_SOCKET=" + _dir + "/no-broker", "TMPDIR=" + _dir};
    if (const char* path = std::getenv("PATH")) _environment.push_back(std::string("PATH=") + path);
  }
  void TearDown() override { prctl(PR_SET_CHILD_SUBREAPER, 0); }

  std::string path(const char* name) const { return _dir + "/" + name; }

  // What the dying parent reported, once it has ended.
  struct Started {
    pid_t tqh = -1;
    std::string readPipe;
    std::string writePipe;
  };

  // Runs lifeline_parent with `args` (tqh's standard output and error in
  // the folder's "stdout" and "stderr") and `extra` in the environment,
  // and reaps it.
  std::optional<Started> runDyingParent(const std::vector<std::string>& args,
                                        const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {buildPath("/tests/processlink/lifeline_parent")};
    argv.insert(argv.end(), args.begin(), args.end());
    int told[2];
    if (pipe2(told, O_CLOEXEC) != 0) return std::nullopt;
    // The tests' one launcher, with only the variables given and the pipe
    // it reports on as its descriptor 3.
    testsupport::ChildOptions options{.emptyEnvironment = true,
                                      .descriptors = {{3, told[1]}},
                                      .in = testsupport::ChildStream::inherit(),
                                      .out = testsupport::ChildStream::file(path("stdout")),
                                      .err = testsupport::ChildStream::file(path("stderr"))};
    std::vector<std::string> environment = _environment;
    environment.insert(environment.end(), extra.begin(), extra.end());
    for (const std::string& entry : environment) {
      const size_t equals = entry.find('=');
      options.env[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    testsupport::ChildProcess dying(argv, options);
    close(told[1]);
    std::string line;
    if (dying.started()) {
      char c;
      while (read(told[0], &c, 1) == 1 && c != '\n') line += c;
      EXPECT_EQ(dying.wait(), std::optional<int>(0)) << "the dying parent failed";
    }
    close(told[0]);
    Started started;
    std::istringstream fields(line);
    if (!(fields >> started.tqh >> started.readPipe >> started.writePipe)) return std::nullopt;
    return started;
  }

  std::vector<std::string> tqhArgs() const {
    return {buildPath("/host/tqh"), "--target", "device-1"};
  }

 private:
  testsupport::TempDir _folder{"tqh-lifeline-test"};  // removed with all in it after TearDown
  std::string _dir;
  std::vector<std::string> _environment;
};

// Waits up to `timeoutMs` for `pid` to end, whoever its parent is; reaps it
// when it is this process's child and answers its status then (-1 when it
// was killed, or when it is not ours to reap).
struct Ended {
  bool ended = false;
  std::optional<int> status;
};
Ended waitForEnd(pid_t pid, int timeoutMs, bool ours) {
  Ended result;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return result;
  pollfd p{pidfd, POLLIN, 0};
  result.ended = poll(&p, 1, timeoutMs) == 1;
  if (!result.ended) {
    kill(pid, SIGKILL);  // the test's own tqh, found by its pid
    poll(&p, 1, 10000);
  }
  if (ours) {
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && result.ended)
      result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  close(pidfd);
  return result;
}

// The parent library hands tqh a lifeline: adopted by init or by a
// subreaper before it ran, tqh sees its parent gone at once (before, with
// the subreaper or init as the process it watched, it waited for good).
TEST_F(TqhLifelineTest, ParentThatDiesBeforeTqhRunsEndsItThroughTheLifeline) {
  for (const bool subreaper : {false, true}) {
    SCOPED_TRACE(subreaper ? "this test is tqh's subreaper"
                           : "tqh is adopted by whoever reaps orphans here");
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, subreaper ? 1 : 0), 0);
    const std::optional<Started> started = runDyingParent(
        [&] {
          std::vector<std::string> args = {"library-spawn"};
          const std::vector<std::string> tqh = tqhArgs();
          args.insert(args.end(), tqh.begin(), tqh.end());
          return args;
        }(),
        {});
    ASSERT_TRUE(started.has_value()) << readFile(path("stderr"));
    const Ended end = waitForEnd(started->tqh, 30000, subreaper);
    ASSERT_TRUE(end.ended) << "tqh did not end; its standard error: " << readFile(path("stderr"));
    if (subreaper) {
      EXPECT_EQ(end.status, std::optional<int>(0));
    }
    const std::string errors = readFile(path("stderr"));
    EXPECT_NE(errors.find("TQProcessLink: the parent's lifeline (descriptor "), std::string::npos)
        << errors;
    EXPECT_NE(errors.find(") hung up before the pipes were open; the link ends\n"),
              std::string::npos)
        << errors;
    EXPECT_TRUE(readFile(path("stdout")).ends_with(kLostParent)) << readFile(path("stdout"));
  }
}

// A parent of the platform contract alone that dies before tqh runs leaves
// it nothing to watch: tqh waits its patience for the pipes (shortened for
// the test, and clamped) and ends with one line (before, it waited for
// good).
TEST_F(TqhLifelineTest, AdoptedWithNothingToWatchWaitsOnlyItsPatience) {
  ASSERT_EQ(mkfifo(path("R").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(path("W").c_str(), 0600), 0);
  struct Case {
    const char* setting;
    std::chrono::milliseconds patience;
    const char* clampLine;  // what tqh says of the setting, or null
    const char* within;
  };
  const Case cases[] = {
      {"1500", std::chrono::milliseconds(1500), nullptr, "within 1500 ms"},
      {"5", std::chrono::milliseconds(1000),
       "TQ_TEST_OPEN_PATIENCE_MS=5 is below 1000; 1000 is used (a setting for tests only)\n",
       "within 1 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    const auto before = std::chrono::steady_clock::now();
    std::vector<std::string> args = {"plain-spawn", path("R"), path("W")};
    const std::vector<std::string> tqh = tqhArgs();
    args.insert(args.end(), tqh.begin(), tqh.end());
    const std::optional<Started> started =
        runDyingParent(args, {std::string("TQ_TEST_OPEN_PATIENCE_MS=") + c.setting});
    ASSERT_TRUE(started.has_value()) << readFile(path("stderr"));
    const pid_t reaper = parentOf(started->tqh);
    if (reaper != 1) {
      waitForEnd(started->tqh, 0, false);
      GTEST_SKIP() << "orphans here are adopted by a subreaper (pid " << reaper
                   << "), which tqh cannot tell from the process that started it";
    }
    const Ended end = waitForEnd(started->tqh, 30000, false);
    const auto waited = std::chrono::steady_clock::now() - before;
    ASSERT_TRUE(end.ended) << "tqh did not end; its standard error: " << readFile(path("stderr"));
    EXPECT_GE(waited, c.patience);
    const std::string errors = readFile(path("stderr"));
    const std::string line =
        std::string("TQProcessLink: the pipes were not open ") + c.within +
        ", and there is no parent to watch (no lifeline, no process that started this one); "
        "the link ends\n";
    const auto count = [&](const std::string& text) {
      size_t n = 0;
      for (size_t at = errors.find(text); at != std::string::npos; at = errors.find(text, at + 1))
        ++n;
      return n;
    };
    EXPECT_EQ(count(line), 1u) << errors;
    EXPECT_EQ(count("TQ_TEST_OPEN_PATIENCE_MS"), c.clampLine ? 1u : 0u) << errors;
    if (c.clampLine) {
      EXPECT_EQ(count(c.clampLine), 1u) << errors;
    }
    EXPECT_TRUE(readFile(path("stdout")).ends_with(kLostParent)) << readFile(path("stdout"));
  }
}

}  // namespace
