// A real tqh whose allocations fail one at a time: an LD_PRELOAD shim of
// the test's own (fail_allocation_shim.c) makes the Nth allocation of the
// process fail, for N across its start-up and its first connection
// attempts, with logging off and on. tqh then either goes on (the failure
// was one it could take: a thread that did not start, say) and ends with
// status 0 when its parent closes the link, or it cannot go on and ends at
// once with status 3 and its one fixed line on standard error. It never
// aborts (it used to end in std::terminate, SIGABRT, in most runs) and is
// never killed by any other signal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "broker/BrokerFixture.h"
#include "parentlink/TQProcessLinkParent.h"
#include "support/PollUntil.h"
#include "support/TempDir.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string tqhPath() {
  const char* build = std::getenv("TQ_BUILD_DIR");
  return std::string(build ? build : ".") + "/host/tqh";
}

constexpr const char* kOutOfMemoryLine =
    "tqh: out of memory; tqh cannot go on and ends with status 3\n";

TEST(TqhOutOfMemoryTest, AnAllocationThatFailsEndsTqhWithItsLineOrNotAtAll) {
  testsupport::TempDir folder("tqh-out-of-memory");
  ASSERT_TRUE(folder.ok());
  const ScopedSetenv prefs("TQ_PREFERENCES_DIR", folder.path());
  const ScopedSetenv marker("TQ_INTERNAL_MARKER", folder.file("no-marker"));
  const ScopedSetenv syslog("TQ_SYSLOG_SOCKET", folder.file("no-syslog"));
  const ScopedSetenv broker("KESTRANE_SOCKET", folder.file("no-broker"));
  // No broker: the main thread keeps trying, and allocating, every 10 ms.
  const ScopedSetenv retry("TQ_TEST_RETRY_MS", "10");
  const std::string report = folder.file("report");
  const ScopedSetenv reportTo("TQ_FAIL_ALLOCATION_REPORT", report);
  const std::string errors = folder.file("stderr");
  int endedForLackOfMemory = 0;
  int runs = 0;
  for (const bool logging : {false, true}) {
    if (logging) std::ofstream(folder.file("global.conf")) << "TQOutputLevel = 7\nTQLogLevel = 7\n";
    for (int n = 1; n <= 600; n += 9) {
      SCOPED_TRACE("allocation " + std::to_string(n) +
                   (logging ? ", logging on" : ", logging off"));
      std::remove(report.c_str());
      const ScopedSetenv at("TQ_FAIL_ALLOCATION_AT", std::to_string(n));
      TQProcessLinkParent parent;
      std::string error;
      ASSERT_TRUE(parent.createPipes(error)) << error;
      // Standard output and error to files, the shim only in tqh.
      const int out =
          open(folder.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(out, 0);
      ASSERT_GE(err, 0);
      const int savedErr = dup(STDERR_FILENO);
      dup2(err, STDERR_FILENO);
      bool spawned;
      {
        const ScopedSetenv preload("LD_PRELOAD", TQ_FAIL_ALLOCATION_SHIM);
        spawned = parent.spawn({tqhPath(), "--target", "dev-1"}, error, out);
      }
      dup2(savedErr, STDERR_FILENO);
      close(savedErr);
      close(out);
      close(err);
      ASSERT_TRUE(spawned) << error;
      // A tqh that ends before its opens fails the connect: that is fine.
      (void)parent.connect(10000, error);
      // The failure has come (or tqh has ended some other way).
      EXPECT_TRUE(testsupport::sleepUntil(
          [&] { return !readFile(report).empty() || parent.waitForExit(0).has_value(); }, 20,
          std::chrono::milliseconds(2)));
      parent.closeToChild();
      const auto exit = parent.waitForExit(20000);
      ASSERT_TRUE(exit.has_value()) << "tqh did not end";
      ++runs;
      EXPECT_EQ(readFile(report), "failed\n") << "the allocation never failed";
      EXPECT_TRUE(exit->exited) << "killed by signal " << exit->signal << "\n" << readFile(errors);
      if (!exit->exited) continue;
      const std::string said = readFile(errors);
      if (exit->status == 3) {
        ++endedForLackOfMemory;
        EXPECT_TRUE(said.ends_with(kOutOfMemoryLine)) << said;
        EXPECT_EQ(said.find("tqh: out of memory"), said.rfind("tqh: out of memory"))
            << "said twice: " << said;
      } else {
        // It went on: the link's end, or a thread that could not start and
        // said so (status 1 for the parent link's own).
        EXPECT_TRUE(exit->status == 0 || exit->status == 1) << "status " << exit->status << "\n"
                                                            << said;
        EXPECT_EQ(said.find("out of memory"), std::string::npos) << said;
      }
    }
  }
  // Most failures of the start-up cannot be taken: the sweep saw the end.
  EXPECT_GT(endedForLackOfMemory, runs / 2);
}

}  // namespace
