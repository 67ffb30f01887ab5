// Every tool and script as people first try them: --help and --version
// answer on standard output with status 0; a wrong option or a missing
// argument is one line on standard error that names it and points at
// --help, with status 2; a script's --help builds, runs and installs
// nothing. The real binaries and scripts of the tree run; the scripts with
// stand-ins for the build and package commands on PATH that record any
// call.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/runtime/Version.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "tools/common/PrintableText.h"

extern char** environ;

namespace {

std::string buildDir() {
  const char* build = std::getenv("TQ_BUILD_DIR");
  return build ? build : ".";
}
std::string sourceDir() {
  const char* source = std::getenv("TQ_SOURCE_DIR");
  return source ? source : ".";
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A scratch folder, removed with everything in it, also when a test fails.
// It holds stand-ins for the commands a script could build, test or install
// with: each one only writes its name to the file "called".
class Scratch {
 public:
  Scratch() {
    EXPECT_TRUE(_dir.ok());
    for (const char* name : {"cmake", "ctest", "cpack", "ninja", "apt-get", "sudo", "dpkg-query",
                             "clang++", "g++", "lintian"}) {
      const std::string stand = std::string("bin/") + name;
      _dir.write(stand,
                 std::string("#!/bin/sh\necho ") + name + " >>'" + path() + "/called'\nexit 1\n");
      chmod(_dir.file(stand).c_str(), 0755);
    }
  }
  const std::string& path() const { return _dir.path(); }
  std::string called() const { return _dir.read("called"); }

 private:
  testsupport::TempDir _dir{"tqh-tool-cli-test"};
};

struct ToolResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `argv` with standard input from /dev/null and the stand-ins first on
// PATH; waits for its end.
ToolResult runTool(const Scratch& scratch, const std::vector<std::string>& argv,
                   const std::string& tmpdir = "") {
  const std::string out = scratch.path() + "/out";
  const std::string err = scratch.path() + "/err";
  testsupport::ChildOptions options{.in = testsupport::ChildStream::null(),
                                    .out = testsupport::ChildStream::file(out),
                                    .err = testsupport::ChildStream::file(err),
                                    .patience = 120};
  options.env["PATH"] =
      scratch.path() + "/bin:" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  if (!tmpdir.empty()) options.env["TMPDIR"] = tmpdir;
  ToolResult run;
  testsupport::ChildProcess child(argv, options);
  EXPECT_TRUE(child.started()) << "cannot start " << argv[0];
  if (!child.started()) return run;
  const std::optional<int> status = child.wait();
  EXPECT_TRUE(status.has_value()) << argv[0] << " did not end";
  run.status = status && child.endSignal() == 0 ? *status : -1;
  run.out = readFile(out);
  run.err = readFile(err);
  return run;
}

std::string tool(const std::string& name) {
  if (name == "tqh") return buildDir() + "/host/tqh";
  return buildDir() + "/tools/" + name + "/" + name;
}
std::string script(const std::string& name) { return sourceDir() + "/scripts/" + name; }

TEST(ToolCommandLine, HelpAndVersionAnswerOnStandardOutput) {
  struct Case {
    std::vector<std::string> argv;
    std::string outStart;  // what standard output begins with
  };
  const std::string version = std::string(" ") + kTQVersion + "\n";
  const std::vector<Case> cases = {
      {{tool("tqh-parent"), "--help"}, "usage: tqh-parent "},
      {{tool("tqh-parent"), "--version"}, "tqh-parent" + version},
      {{tool("tqh-devsim"), "--help"}, "usage: tqh-devsim "},
      {{tool("tqh-devsim"), "--version"}, "tqh-devsim" + version},
      {{tool("tqh-devsim"), "ctl", "--help"}, "usage: tqh-devsim ctl "},
      {{tool("tqh-plist"), "--help"}, "usage: tqh-plist "},
      {{tool("tqh-plist"), "--version"}, "tqh-plist" + version},
      {{tool("tqh-soak"), "--help"}, "usage: tqh-soak "},
      {{tool("tqh-soak"), "--version"}, "tqh-soak" + version},
      {{tool("tqh-trace"), "--help"}, "usage: tqh-trace "},
      {{tool("tqh-trace"), "--version"}, "tqh-trace" + version},
  };
  Scratch scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.argv));
    const ToolResult run = runTool(scratch, c.argv);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.out.starts_with(c.outStart)) << run.out;
    if (c.outStart.ends_with("\n")) {
      EXPECT_EQ(run.out, c.outStart);
    }
    EXPECT_EQ(run.err, "");
  }
  // ctl's help lists the commands without a daemon to ask.
  const ToolResult ctl = runTool(scratch, {tool("tqh-devsim"), "ctl", "--help"});
  EXPECT_NE(ctl.out.find("\n  wait-observed DEVICE NAME [TIMEOUT]"), std::string::npos) << ctl.out;
}

TEST(ToolCommandLine, AWrongCommandLineIsOneLineWithAHint) {
  struct Case {
    std::vector<std::string> argv;
    std::string line;  // all of standard error
  };
  const std::vector<Case> cases = {
      {{tool("tqh-parent"), "--bogus"},
       "tqh-parent: unknown option --bogus (try 'tqh-parent --help')\n"},
      {{tool("tqh-parent"), "--target"},
       "tqh-parent: --target needs a value (try 'tqh-parent --help')\n"},
      {{tool("tqh-parent"), "stray"},
       "tqh-parent: unexpected argument stray (try 'tqh-parent --help')\n"},
      // Bytes that are not text reach the terminal escaped.
      {{tool("tqh-parent"), "--b\xff\x1b[2J\xc3\xa9"},
       "tqh-parent: unknown option --b\\xff\\x1b[2J\xc3\xa9 (try 'tqh-parent --help')\n"},
      {{tool("tqh-devsim"), "--bogus"},
       "tqh-devsim: unknown option --bogus (try 'tqh-devsim --help')\n"},
      {{tool("tqh-devsim"), "--socket"},
       "tqh-devsim: --socket needs a value (try 'tqh-devsim --help')\n"},
      {{tool("tqh-devsim"), "--device", "a\xfe"},
       "tqh-devsim: device identifier \"a\\xfe\" may hold only printable ASCII without white "
       "space, ',' or '@' "
       "(try 'tqh-devsim --help')\n"},
      {{tool("tqh-devsim"), "ctl"},
       "tqh-devsim ctl: no command given (try 'tqh-devsim ctl --help')\n"},
      {{tool("tqh-devsim"), "ctl", "--frob", "list"},
       "tqh-devsim ctl: unknown option --frob (try 'tqh-devsim ctl --help')\n"},
      {{tool("tqh-soak"), "--bogus"}, "tqh-soak: unknown option --bogus (try 'tqh-soak --help')\n"},
      {{tool("tqh-soak"), "--seconds"},
       "tqh-soak: --seconds needs a value (try 'tqh-soak --help')\n"},
      {{tool("tqh-soak"), "--seconds", "x"},
       "tqh-soak: --seconds x is not a valid value (try 'tqh-soak --help')\n"},
      {{tool("tqh-plist"), "xml"}, "tqh-plist: unknown command \"xml\" (try 'tqh-plist --help')\n"},
      {{tool("tqh-trace"), "--bogus"},
       "tqh-trace: unknown option --bogus (try 'tqh-trace --help')\n"},
      {{tool("tqh-trace"), "--message"},
       "tqh-trace: --message needs a value (try 'tqh-trace --help')\n"},
      {{tool("tqh-trace"), "--o\xff"},
       "tqh-trace: unknown option --o\\xff (try 'tqh-trace --help')\n"},
      {{script("demo"), "x"}, "scripts/demo: unexpected argument x (try 'scripts/demo --help')\n"},
      {{script("test"), "x"}, "scripts/test: unexpected argument x (try 'scripts/test --help')\n"},
      {{script("package"), "x"},
       "scripts/package: unexpected argument x (try 'scripts/package --help')\n"},
      {{script("format"), "--frob"},
       "scripts/format: unexpected argument --frob (try 'scripts/format --help')\n"},
      {{script("bench"), "--frob"},
       "scripts/bench: unknown option --frob (try 'scripts/bench --help')\n"},
      {{script("fuzz"), "many"},
       "scripts/fuzz: SECONDS must be a whole number of at least 1, not 'many' (try 'scripts/fuzz "
       "--help')\n"},
      {{script("fuzz"), "5", "--frob"},
       "scripts/fuzz: unknown option --frob (try 'scripts/fuzz --help')\n"},
  };
  Scratch scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.argv));
    const ToolResult run = runTool(scratch, c.argv);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, c.line);
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(scratch.called(), "") << "a wrong command line built, ran or installed something";
}

// A script's --help prints its opening comment and nothing else happens;
// a target that does not exist is named with the list of those that do.
TEST(ToolCommandLine, ScriptsHelpWithoutBuildingAndListWhatExists) {
  Scratch scratch;
  for (const char* name : {"bench", "demo", "format", "fuzz", "package", "soak", "test"}) {
    SCOPED_TRACE(name);
    const ToolResult run = runTool(scratch, {script(name), "--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("--help"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("set -euo"), std::string::npos)
        << "help ran past the comment: " << run.out;
    EXPECT_EQ(run.out.find("# "), std::string::npos) << run.out;
  }
  const ToolResult fuzz = runTool(scratch, {script("fuzz"), "5", "nosuch_target"});
  EXPECT_EQ(fuzz.status, 2);
  EXPECT_TRUE(fuzz.err.starts_with("scripts/fuzz: no fuzz target nosuch_target; the targets: "))
      << fuzz.err;
  EXPECT_NE(fuzz.err.find(" message_reader_fuzz"), std::string::npos) << fuzz.err;
  const ToolResult bench = runTool(scratch, {script("bench"), "nosuch_bench"});
  EXPECT_EQ(bench.status, 2);
  EXPECT_NE(bench.err.find("unknown benchmark nosuch_bench; the benchmarks: "), std::string::npos)
      << bench.err;
  EXPECT_NE(bench.err.find(" plist_bench"), std::string::npos) << bench.err;
  EXPECT_EQ(scratch.called(), "") << "help or a wrong name built, ran or installed something";
}

// A soak that cannot start says why on standard error (standard output is
// its report) and leaves no folder behind.
TEST(ToolCommandLine, ASoakThatCannotStartSaysSoAndCleansUp) {
  Scratch scratch;
  const std::string tmp = scratch.path() + "/tmp";
  std::filesystem::create_directory(tmp);
  const ToolResult run = runTool(
      scratch, {tool("tqh-soak"), "--seconds", "1", "--devsim", "/nonexistent/devsim"}, tmp);
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("tqh-soak: the soak could not start: cannot start /nonexistent/devsim"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.out.find("could not start"), std::string::npos) << run.out;
  EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the run's folder was left in " << tmp;
}

TEST(ToolCommandLine, PrintableTextEscapesWhatIsNotText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text", "plain text"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"line\nbreak\r\t", "line\\x0abreak\\x0d\\x09"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"lone \xff and \x80", "lone \\xff and \\x80"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},            // a sequence cut short
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},  // never well-formed
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(printableText(text), shown) << shown;
}

}  // namespace
