// The tests' one launcher and one temporary folder, on small programs of
// the system (/bin/sh, /bin/cat, /usr/bin/env): what every process test
// relies on, so that a fault here shows here and not as a riddle elsewhere.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace {

using testsupport::ChildOptions;
using testsupport::ChildProcess;
using testsupport::ChildStream;

TEST(ChildProcess, WritesAndReadsItsStreamsLive) {
  ChildProcess cat({"/bin/cat"});
  ASSERT_TRUE(cat.started());
  ASSERT_TRUE(cat.writeLine("first"));
  EXPECT_EQ(cat.readLine(), std::optional<std::string>("first")) << "while the child still runs";
  ASSERT_TRUE(cat.writeStdin("second\nrest"));
  const testsupport::ChildResult r = cat.finish();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.out, "first\nsecond\nrest");
}

// Each stream where the options put it: files, /dev/null, the gathered
// standard error, a further descriptor, and the environment changed,
// emptied or kept.
TEST(ChildProcess, PutsEachStreamAndVariableWhereTheOptionsSay) {
  testsupport::TempDir dir("tq-child-test");
  ASSERT_TRUE(dir.ok());
  dir.write("in", "from a file\n");
  {
    SCOPED_TRACE("files");
    const auto r = testsupport::runChild({"/bin/sh", "-c", "cat; echo said >&2"},
                                         {.in = ChildStream::file(dir.file("in")),
                                          .out = ChildStream::file(dir.file("out")),
                                          .err = ChildStream::file(dir.file("err"))});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(dir.read("out"), "from a file\n");
    EXPECT_EQ(dir.read("err"), "said\n");
    EXPECT_EQ(r.out + r.err, "");
  }
  {
    SCOPED_TRACE("null and gathered");
    const auto r = testsupport::runChild({"/bin/sh", "-c", "cat; echo gone; echo kept >&2"},
                                         {.in = ChildStream::null(), .out = ChildStream::null()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kept\n");
  }
  {
    SCOPED_TRACE("variables set and removed");
    ::setenv("TQ_CHILD_TEST_REMOVED", "there", 1);
    const auto r = testsupport::runChild(
        {"/bin/sh", "-c",
         "echo \"${TQ_CHILD_TEST_SET}|${TQ_CHILD_TEST_REMOVED-unset}|${PATH+kept}\""},
        {.env = {{"TQ_CHILD_TEST_SET", "set"}, {"TQ_CHILD_TEST_REMOVED", std::nullopt}}});
    ::unsetenv("TQ_CHILD_TEST_REMOVED");
    EXPECT_EQ(r.out, "set|unset|kept\n");
  }
  {
    SCOPED_TRACE("an empty environment and a further descriptor");
    const auto r = testsupport::runChild({"/usr/bin/env"},
                                         {.env = {{"ONLY", "this"}}, .emptyEnvironment = true});
    EXPECT_EQ(r.out, "ONLY=this\n");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);  // reaches the child only as the descriptor asked for
    const auto told = testsupport::runChild({"/bin/sh", "-c", "echo on five >&5"},
                                            {.descriptors = {{5, fds[1]}}});
    ::close(fds[1]);
    EXPECT_EQ(told.status, 0) << told.err;
    char buffer[32] = {};
    EXPECT_EQ(::read(fds[0], buffer, sizeof buffer - 1), 8);
    EXPECT_STREQ(buffer, "on five\n");
    ::close(fds[0]);
  }
}

TEST(ChildProcess, NamesTheSignalThatEndedItAndWhatDidNotStart) {
  ChildProcess sleeper({"/bin/sh", "-c", "echo up; exec sleep 60"});
  ASSERT_EQ(sleeper.readLine(), std::optional<std::string>("up"));
  EXPECT_EQ(sleeper.wait(0.05), std::nullopt) << "still running";
  sleeper.signal(SIGTERM);
  EXPECT_EQ(sleeper.wait(), std::optional<int>(128 + SIGTERM));
  EXPECT_EQ(sleeper.endSignal(), SIGTERM);

  ChildProcess missing({"/nonexistent/program"});
  EXPECT_FALSE(missing.started());
  EXPECT_FALSE(testsupport::runChild({"/nonexistent/program"}).started);
}

// A grandchild that keeps the child's standard error open (a tool that
// started tqh) neither holds finish() past its patience nor the end of the
// object at all.
TEST(ChildProcess, AGrandchildHoldingStandardErrorDoesNotHoldItsEnd) {
  pid_t grandchild = -1;
  {
    ChildProcess parent({"/bin/sh", "-c", "sleep 60 & echo $!; echo started >&2"});
    const std::optional<std::string> line = parent.readLine();
    ASSERT_TRUE(line.has_value());
    grandchild = std::stoi(*line);
    EXPECT_TRUE(parent.waitForErrors("started"));
    EXPECT_EQ(parent.wait(), std::optional<int>(0));
    EXPECT_EQ(parent.finish(0.2).err, "started\n");
  }
  ASSERT_GT(grandchild, 0);
  ::kill(grandchild, SIGKILL);  // the sleep this test started, by its PID
}

TEST(TempDir, IsRemovedWithEverythingInIt) {
  std::string path;
  {
    testsupport::TempDir dir("tq-tempdir-test");
    ASSERT_TRUE(dir.ok());
    path = dir.path();
    dir.write("a/b/c.txt", "deep");
    EXPECT_EQ(dir.read("a/b/c.txt"), "deep");
    EXPECT_EQ(dir.read("missing"), "");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
