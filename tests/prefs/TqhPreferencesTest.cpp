// The real tqh binary with a preferences file that must not be read: a FIFO
// that nobody writes, a link to an endless device, a huge sparse file, a
// directory, a link to itself. tqh takes it as an empty domain, says so once
// on standard error, still takes the thresholds from the other file, serves
// its parent and ends when the parent closes the link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "support/LogTestSupport.h"
#include "support/TempDir.h"
#include "parentlink/TQProcessLinkParent.h"

namespace {

using logtest::lines;
using testsupport::TempDir;

std::string tqhPath() { return logtest::builtProgram("host/tqh"); }

// Points the variables that tqh reads at this test's folder for the life of
// the fixture: tqh is spawned with this process's environment.
class TqhPreferences : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(_dir.path().empty());
    ASSERT_TRUE(std::filesystem::exists(tqhPath())) << tqhPath();
    _env.set("TQ_INTERNAL_MARKER", _dir.file("no-marker").c_str());
    _env.set("TQ_SYSLOG_SOCKET", _dir.file("no-syslog").c_str());
    // Nothing answers there: tqh keeps looking for its device meanwhile.
    _env.set("KESTRANE_SOCKET", _dir.file("no-broker").c_str());
  }

  // Starts tqh behind a parent with `folder` as its preferences folder, its
  // standard output and error going to files, then closes the link.
  // False when tqh did not end with status 0 after that.
  bool runUntilTheParentCloses(const std::string& folder) {
    _env.set("TQ_PREFERENCES_DIR", folder.c_str());
    TQProcessLinkParent parent;
    std::string error;
    if (!parent.createPipes(error)) return fail(error);
    std::fflush(stdout);
    std::fflush(stderr);
    const int out =
        ::open(_dir.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err =
        ::open(_dir.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int savedOut = ::dup(STDOUT_FILENO), savedErr = ::dup(STDERR_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    const bool spawned =
        parent.spawn({tqhPath(), "--target", "device-1", "--library", "library-1"}, error);
    ::dup2(savedOut, STDOUT_FILENO);
    ::dup2(savedErr, STDERR_FILENO);
    for (const int fd : {out, err, savedOut, savedErr}) ::close(fd);
    if (!spawned) return fail(error);
    if (!parent.connect(logtest::kPatienceMs, error)) return fail("tqh did not connect: " + error);
    parent.closeToChild();
    const auto exit = parent.waitForExit(logtest::kPatienceMs);
    if (!exit) return fail("tqh did not end after its parent closed the link");
    if (!exit->exited || exit->status != 0) {
      return fail("tqh ended with status " + std::to_string(exit->status) + ", signal " +
                  std::to_string(exit->signal));
    }
    return true;
  }

  bool fail(const std::string& why) {
    ADD_FAILURE() << why;
    return false;
  }

  TempDir _dir;
  logtest::ScopedEnv _env;
};

TEST_F(TqhPreferences, AFileThatIsNotReadIsAnEmptyDomainAndSaidOnce) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file but a FIFO"},
      {"link to /dev/zero",
       [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
       "not a regular file but a character device"},
      {"1 GB sparse file",
       [](const std::string& p) {
         std::ofstream(p) << "TQOutputLevel = 7\n";
         std::filesystem::resize_file(p, uint64_t{1} << 30);
       },
       "larger than 65536 bytes (1073741824)"},
      {"directory", [](const std::string& p) { std::filesystem::create_directory(p); },
       "cannot be read: Is a directory"},
      {"link to itself", [](const std::string& p) { std::filesystem::create_symlink(p, p); },
       "cannot be read: Too many levels of symbolic links"},
  };
  const std::string lost = "TQH|Lost connection to parent, closing TQH immediately.";
  int n = 0;
  for (const Case& c : cases) {
    for (const std::string bad : {"global.conf", "tqh.conf"}) {
      SCOPED_TRACE(std::string(c.name) + " as " + bad);
      const std::string folder = _dir.file("prefs-" + std::to_string(n++));
      std::filesystem::create_directory(folder);
      c.make(folder + "/" + bad);
      // The other file still counts: the parent's close is logged.
      const std::string good = bad == "global.conf" ? "tqh.conf" : "global.conf";
      std::ofstream(folder + "/" + good) << "TQOutputLevel = 6 # info\n";
      if (!runUntilTheParentCloses(folder)) continue;
      const std::vector<std::string> out = lines(_dir.read("stdout"));
      EXPECT_EQ(std::count(out.begin(), out.end(), lost), 1) << _dir.read("stdout");
      EXPECT_EQ(_dir.read("stderr"),
                "Preferences: ignoring " + folder + "/" + bad + ": " + c.why + "\n");
    }
  }
}

// Lines tqh cannot use are said once each on its standard error, though it
// reads both files for each of its thresholds and bounds; the lines it can
// use still count.
TEST_F(TqhPreferences, LinesThatCannotBeUsedAreSaidOnceEach) {
  const std::string folder = _dir.file("prefs");
  std::filesystem::create_directory(folder);
  std::ofstream(folder + "/tqh.conf")
      << "TQOutputLevel = 6 # info\nTQQueueLimt = 7\nTQInFlightLimit: 5\n";
  std::ofstream(folder + "/global.conf") << "TQLogLevel = 0x7\nOtherProgram = 1\n";
  ASSERT_TRUE(runUntilTheParentCloses(folder));
  const std::vector<std::string> out = lines(_dir.read("stdout"));
  EXPECT_EQ(
      std::count(out.begin(), out.end(), "TQH|Lost connection to parent, closing TQH immediately."),
      1)
      << _dir.read("stdout");
  std::vector<std::string> err = lines(_dir.read("stderr"));
  std::sort(err.begin(), err.end());
  const std::vector<std::string> expected = {
      "Preferences: " + folder +
          "/global.conf:1: TQLogLevel = \"0x7\" is not a whole decimal number; not used, the "
          "next source decides",
      "Preferences: " + folder +
          "/tqh.conf:2: unknown key \"TQQueueLimt\" (did you mean TQQueueLimit?); tqh.conf "
          "takes TQInFlightLimit, TQLogLevel, TQOutputLevel, TQQueueLimit, TQTraceBodies, "
          "TQTraceFile",
      "Preferences: " + folder +
          "/tqh.conf:3: not KEY = VALUE; the line is not used (write TQInFlightLimit = 5)",
  };
  EXPECT_EQ(err, expected) << _dir.read("stderr");
}

}  // namespace
