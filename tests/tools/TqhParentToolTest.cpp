// The tqh-parent tool as its users run it: JSON lines on standard input,
// messages from tqh as JSON lines on standard output, tqh's exit status on
// standard error and as the tool's own. Most tests put the stand-in echo
// child in tqh's place; one runs the real tqh of the build tree.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/plist/PlistValue.h"
#include "support/ChildProcess.h"
#include "support/PollUntil.h"
#include "support/TempDir.h"
#include "tools/common/PlistJson.h"

extern char** environ;

namespace {

constexpr int kTimeoutMs = 20000;

// tqh-parent started with pipes on its three standard streams (the tests'
// one launcher, support/ChildProcess.h).
class ToolRun : public testsupport::ChildProcess {
 public:
  // `environment` entries replace or add variables; an empty value removes
  // one. `program` is the tqh-parent to run (default the build tree's).
  ToolRun(const std::vector<std::string>& arguments,
          const std::map<std::string, std::string>& environment = {},
          const std::string& program = TQ_PARENT_TOOL)
      : testsupport::ChildProcess(argvOf(program, arguments),
                                  {.env = envOf(environment), .patience = kTimeoutMs / 1000.0}) {
    EXPECT_TRUE(started());
  }

  void writeLine(const std::string& line) {
    ASSERT_TRUE(testsupport::ChildProcess::writeLine(line));
  }
  void closeInput() { closeStdin(); }
  void closeOutput() { closeStdout(); }
  // Waits for the tool to end; its exit status, or -1 when a signal ended
  // it. Its standard error is complete afterwards.
  int wait() {
    const std::optional<int> status = testsupport::ChildProcess::wait();
    EXPECT_TRUE(status.has_value()) << "tqh-parent did not end";
    finalErrors();
    return !status || endSignal() != 0 ? -1 : *status;
  }

 private:
  static std::vector<std::string> argvOf(const std::string& program,
                                         const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
  }
  static std::map<std::string, std::optional<std::string>> envOf(
      const std::map<std::string, std::string>& given) {
    std::map<std::string, std::optional<std::string>> env;
    for (const auto& [name, value] : given)
      env[name] = value.empty() ? std::nullopt : std::optional<std::string>(value);
    return env;
  }
};

Plist fromJson(const std::string& text) {
  std::string error;
  Plist value = plistFromJsonText(text, error);
  EXPECT_TRUE(value) << error << " in " << text;
  return value;
}

const std::string kEchoChild = TQ_ECHO_CHILD;

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(TqhParentTool, RelaysLinesAsTheyComeAndReportsTheCleanExit) {
  ToolRun tool({"--tqh", kEchoChild});
  const std::vector<std::string> lines = {
      R"({"Session": 1, "Command": "Sync", "Params": {"Name": "caf\u00e9", "Count": -3, "Big": 18446744073709551615}})",
      R"({"Session": 2, "Command": "Sync", "Params": {"Blob": {"$data": "AAEC/w=="}, "When": {"$date": "2026-12-22T17:00:00.25Z"}, "Ratio": {"$real": 1.5}, "Done": true, "List": [1, "two", {"$real": "nan"}]}, "Sig": {"$data": ""}})",
      R"({"Session": 3, "Command": "Empty", "Params": {}})",
  };
  // Each answer comes back before the next line is written: nothing waits
  // for the end of input.
  for (const std::string& line : lines) {
    tool.writeLine(line);
    const auto answer = tool.readLine();
    ASSERT_TRUE(answer.has_value()) << tool.errors();
    EXPECT_TRUE(plistEqual(fromJson(*answer), fromJson(line))) << *answer;
  }
  tool.closeInput();
  EXPECT_FALSE(tool.readLine().has_value());
  EXPECT_EQ(tool.wait(), 0);
  EXPECT_EQ(tool.errors(), "tqh exited with status 0\n");
}

TEST(TqhParentTool, BadLinesAreNamedAndSkipped) {
  ToolRun tool({"--tqh", kEchoChild});
  tool.writeLine(R"({"Session": 1})");
  tool.writeLine("{not json");
  tool.writeLine("[1, 2]");
  tool.writeLine("   ");
  tool.writeLine(R"({"Params": {"$bogus": 1}})");
  tool.writeLine(R"({"Session": 2})");
  tool.closeInput();
  std::vector<std::string> answers;
  while (const auto line = tool.readLine()) answers.push_back(*line);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(plistEqual(fromJson(answers[0]), fromJson(R"({"Session": 1})")));
  EXPECT_TRUE(plistEqual(fromJson(answers[1]), fromJson(R"({"Session": 2})")));
  EXPECT_EQ(tool.wait(), 0);
  const std::string errors = tool.errors();
  EXPECT_NE(errors.find("tqh-parent: line 2: "), std::string::npos) << errors;
  EXPECT_NE(errors.find("tqh-parent: line 3: a message must be a JSON object"), std::string::npos)
      << errors;
  EXPECT_EQ(errors.find("line 4"), std::string::npos) << errors;
  EXPECT_NE(errors.find("tqh-parent: line 5: "), std::string::npos) << errors;
  EXPECT_EQ(errors.find("line 6"), std::string::npos) << errors;
  EXPECT_NE(errors.find("tqh exited with status 0\n"), std::string::npos) << errors;
}

TEST(TqhParentTool, EndsWithTqhAndPassesItsStatusOn) {
  ToolRun tool({"--tqh", kEchoChild});
  tool.writeLine(R"({"Command": "Exit", "Params": {"Status": 3}})");
  // Input stays open: the tool ends because tqh did.
  EXPECT_EQ(tool.wait(), 3);
  EXPECT_EQ(tool.errors(), "tqh exited with status 3\n");
}

TEST(TqhParentTool, PassesTargetLibraryAndExtraArgumentsOn) {
  ToolRun tool(
      {"--target", "device-7", "--library=lib-1", "--tqh", kEchoChild, "--", "--extra", "x y"});
  tool.writeLine(R"({"Command": "Args"})");
  const auto answer = tool.readLine();
  ASSERT_TRUE(answer.has_value()) << tool.errors();
  const Plist arguments = fromJson(*answer)->get("Params")->get("Arguments");
  ASSERT_TRUE(arguments);
  std::vector<std::string> got;
  for (const PlistValue* a : *arguments->arrayItems())
    got.push_back(std::string(*a->stringValue()));
  ASSERT_EQ(got.size(), 10u) << *answer;
  EXPECT_EQ(got[0], kEchoChild);
  EXPECT_EQ(got[1], "--pipe");
  EXPECT_NE(got[2], got[3]);
  const std::vector<std::string> rest(got.begin() + 4, got.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"--target", "device-7", "--library", "lib-1", "--extra",
                                            "x y"}));
  tool.closeInput();
  EXPECT_EQ(tool.wait(), 0);
}

TEST(TqhParentTool, FindsTqhThroughTheEnvironment) {
  ToolRun tool({}, {{"TQH_BINARY", kEchoChild}});
  tool.writeLine(R"({"Session": 9})");
  const auto answer = tool.readLine();
  ASSERT_TRUE(answer.has_value()) << tool.errors();
  EXPECT_TRUE(plistEqual(fromJson(*answer), fromJson(R"({"Session": 9})")));
  tool.closeInput();
  EXPECT_EQ(tool.wait(), 0);
}

// Without --tqh or $TQH_BINARY, an installed tqh-parent runs the tqh in
// its own folder (here the echo child copied there as "tqh"); with no tqh
// there nor in a build tree around it, it names both places and starts
// nothing.
TEST(TqhParentTool, FindsTheTqhInstalledBesideItOrNamesWhereItLooked) {
  for (const bool withTqh : {true, false}) {
    SCOPED_TRACE(withTqh ? "tqh beside it" : "no tqh anywhere");
    testsupport::TempDir dir("tqh-parent-installed");
    ASSERT_TRUE(dir.ok());
    const std::string bin = dir.path() + "/usr/bin";
    namespace fs = std::filesystem;
    fs::create_directories(bin);
    fs::copy_file(TQ_PARENT_TOOL, bin + "/tqh-parent");
    if (withTqh) fs::copy_file(kEchoChild, bin + "/tqh");
    ToolRun tool({}, {{"TQH_BINARY", ""}}, bin + "/tqh-parent");
    if (withTqh) {
      tool.writeLine(R"({"Command": "Args"})");
      const auto answer = tool.readLine();
      ASSERT_TRUE(answer.has_value()) << tool.errors();
      const Plist arguments = fromJson(*answer)->get("Params")->get("Arguments");
      ASSERT_TRUE(arguments && !arguments->arrayItems()->empty()) << *answer;
      EXPECT_EQ(std::string(*(*arguments->arrayItems())[0]->stringValue()), bin + "/tqh");
      tool.closeInput();
      EXPECT_EQ(tool.wait(), 0);
      EXPECT_EQ(tool.errors(), "tqh exited with status 0\n");
    } else {
      EXPECT_EQ(tool.wait(), 1);
      EXPECT_EQ(tool.errors(), "tqh-parent: no tqh found beside tqh-parent (" + bin +
                                   "/tqh) nor in its build tree (" + bin +
                                   "/../../host/tqh); name one with --tqh PATH or $TQH_BINARY\n");
    }
  }
}

TEST(TqhParentTool, ReportsATqhThatCannotStartOrAWrongCommandLine) {
  {
    ToolRun tool({"--tqh", "/nonexistent/tqh"});
    EXPECT_EQ(tool.wait(), 1);
    EXPECT_NE(tool.errors().find("cannot start /nonexistent/tqh"), std::string::npos)
        << tool.errors();
  }
  {
    ToolRun tool({"--tqh", kEchoChild, "--exit-before-open", "4"});
    EXPECT_EQ(tool.wait(), 2);
    EXPECT_NE(tool.errors().find("unknown option --exit-before-open"), std::string::npos)
        << tool.errors();
  }
  {
    ToolRun tool({"--tqh", kEchoChild, "--", "--exit-before-open", "4"});
    EXPECT_EQ(tool.wait(), 4);
    EXPECT_NE(tool.errors().find("tqh exited with status 4"), std::string::npos) << tool.errors();
  }
  {
    ToolRun tool({"--target"});
    EXPECT_EQ(tool.wait(), 2);
    EXPECT_NE(tool.errors().find("--target needs a value"), std::string::npos) << tool.errors();
  }
}

// A reader of the messages that goes away (`tqh-parent | head -1`): the
// tool says so, ends the link as at the end of input, and exits with tqh's
// status while its own input is still open.
TEST(TqhParentTool, AClosedStandardOutputEndsTheLink) {
  ToolRun tool({"--tqh", kEchoChild});
  tool.writeLine(R"({"Session": 1})");
  ASSERT_TRUE(tool.readLine().has_value()) << tool.errors();
  tool.closeOutput();
  tool.writeLine(R"({"Session": 2})");
  EXPECT_EQ(tool.wait(), 0);
  const std::string errors = tool.errors();
  EXPECT_NE(errors.find("tqh-parent: standard output is closed (Broken pipe); ending the link\n"),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find("tqh exited with status 0\n"), std::string::npos) << errors;
}

TEST(TqhParentTool, ErrorsShowBytesThatAreNotTextEscaped) {
  ToolRun tool({"--tqh", kEchoChild});
  tool.writeLine("{\"Command\": \"a\xff\x1b[2J\"}");
  tool.closeInput();
  EXPECT_EQ(tool.wait(), 0);
  const std::string errors = tool.errors();
  EXPECT_NE(errors.find("tqh-parent: line 1: "), std::string::npos) << errors;
  for (const char raw : {'\xff', '\x1b'}) EXPECT_EQ(errors.find(raw), std::string::npos) << errors;
}

#ifdef TQ_TQH
// The real tqh with its log on (TQOutputLevel 6) and no broker: standard
// output holds JSON lines only (here none: nothing comes from a device);
// tqh's log goes to standard error, or to the --log file, appended.
TEST(TqhParentTool, TqhsLogStaysOffStandardOutput) {
  testsupport::TempDir folder("tqh-parent-log");
  ASSERT_TRUE(folder.ok());
  const std::string& dir = folder.path();
  std::ofstream(dir + "/global.conf") << "TQOutputLevel = 6\n";
  const std::string logFile = dir + "/tqh.log";
  std::ofstream(logFile) << "kept\n";
  const std::map<std::string, std::string> environment = {
      {"TQH_BINARY", ""},
      {"TQ_PREFERENCES_DIR", dir},
      {"KESTRANE_SOCKET", dir + "/no-broker.sock"},
      {"TQ_SYSLOG_SOCKET", dir + "/no-syslog.sock"},
      {"TQ_INTERNAL_MARKER", dir + "/no-marker"},
      {"TQ_TEST_RETRY_MS", "20"}};
  for (const bool toFile : {false, true}) {
    SCOPED_TRACE(toFile ? "--log FILE" : "standard error");
    std::vector<std::string> arguments = {"--target", "device-1"};
    if (toFile) arguments.insert(arguments.end(), {"--log", logFile});
    ToolRun tool(arguments, environment);
    tool.writeLine(R"({"Session": 1, "Command": "Sync"})");
    // The link stays open until tqh has logged a failed attempt.
    const std::string attempt = "TQH|Could not connect to TQC through sentinex\n";
    const auto logged = [&] {
      return (toFile ? readText(logFile) : tool.errors()).find(attempt) != std::string::npos;
    };
    testsupport::sleepUntil(logged, kTimeoutMs / 1000.0, std::chrono::milliseconds(10));
    tool.closeInput();
    EXPECT_FALSE(tool.readLine().has_value()) << "standard output holds more than messages";
    EXPECT_EQ(tool.wait(), 0);
    const std::string errors = tool.errors();
    const std::string log = toFile ? readText(logFile) : errors;
    EXPECT_NE(log.find(attempt), std::string::npos) << log;
    if (toFile) {
      EXPECT_TRUE(log.starts_with("kept\n")) << log;
      EXPECT_EQ(errors.find("TQH|"), std::string::npos) << errors;
    }
  }
}

// A mistyped option for tqh after "--": tqh names what it skipped and why
// it cannot serve, on the standard error it shares with the tool, and the
// tool names the refusal with tqh's status.
TEST(TqhParentTool, TqhRefusingItsCommandLineIsExplained) {
  testsupport::TempDir dir("tqh-parent-typo");
  ASSERT_TRUE(dir.ok());
  const std::string& folder = dir.path();
  {
    ToolRun tool({"--", "--taget", "d1"},
                 {{"TQH_BINARY", ""},
                  {"TQ_PREFERENCES_DIR", folder},
                  {"KESTRANE_SOCKET", std::string(folder) + "/no-broker.sock"},
                  {"TQ_INTERNAL_MARKER", std::string(folder) + "/no-marker"}});
    EXPECT_EQ(tool.wait(), 2);
    const std::string errors = tool.errors();
    EXPECT_NE(
        errors.find("tqh: no usable --target DEVICE_ID on the command line (skipped: --taget)"),
        std::string::npos)
        << errors;
    EXPECT_NE(errors.find("tqh exited with status 2: tqh refused its command line (no usable "
                          "--target DEVICE_ID)\n"),
              std::string::npos)
        << errors;
  }
}

// The real tqh, found where the tool looks by default (beside it in the
// build tree). With no device broker it keeps the parent's messages; the end
// of input ends the link and tqh exits 0.
TEST(TqhParentTool, RunsTheRealTqhFoundBesideIt) {
  testsupport::TempDir dir("tqh-parent-prefs");
  ASSERT_TRUE(dir.ok());
  const std::string& folder = dir.path();
  {
    ToolRun tool({"--target", "no-such-device", "--library", "lib"},
                 {{"TQH_BINARY", ""},
                  {"TQ_PREFERENCES_DIR", folder},
                  {"KESTRANE_SOCKET", std::string(folder) + "/no-broker.sock"},
                  {"TQ_SYSLOG_SOCKET", std::string(folder) + "/no-syslog.sock"},
                  {"TQ_INTERNAL_MARKER", std::string(folder) + "/no-marker"}});
    tool.writeLine(R"({"Session": 1, "Command": "Sync", "Params": {}})");
    tool.closeInput();
    EXPECT_FALSE(tool.readLine().has_value());
    EXPECT_EQ(tool.wait(), 0);
    EXPECT_NE(tool.errors().find("tqh exited with status 0"), std::string::npos) << tool.errors();
  }
}
#endif

}  // namespace
