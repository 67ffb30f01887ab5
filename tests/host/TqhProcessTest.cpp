// The real tqh binary: a refused command line ends with status 1, one
// without a device identifier with status 2, and a parent that closes its
// end of the link ends tqh with status 0 and the level-6 line, with every
// standard-output line written before it kept.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/broker/Broker.h"
#include "platform/processlink/TQProcessLink.h"
#include "platform/plist/PlistValue.h"

extern char** environ;

namespace {

std::string tqhPath() {
  const char* build = std::getenv("TQ_BUILD_DIR");
  return std::string(build ? build : ".") + "/host/tqh";
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t countLines(const std::string& text, const std::string& line) {
  size_t n = 0;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) n += l == line;
  return n;
}

// A preferences folder for the child (the standard-output threshold, or
// nothing at all), a file that catches its standard output, a broker socket
// of its own (nothing answers there unless a test starts a broker), and no
// system log or internal-install marker from this machine.
class TqhProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tqh-process-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    _dir = tmpl;
    stdoutPath = _dir + "/stdout";
    setenv("TQ_PREFERENCES_DIR", _dir.c_str(), 1);
    setenv("TQ_INTERNAL_MARKER", (_dir + "/no-marker").c_str(), 1);
    setenv("TQ_SYSLOG_SOCKET", (_dir + "/no-syslog").c_str(), 1);
    brokerPath = _dir + "/broker.sock";
    setenv("KESTRANE_SOCKET", brokerPath.c_str(), 1);
  }
  void TearDown() override {
    if (broker) broker->stop();
    unsetenv("TQ_PREFERENCES_DIR");
    unsetenv("TQ_INTERNAL_MARKER");
    unsetenv("TQ_SYSLOG_SOCKET");
    unsetenv("KESTRANE_SOCKET");
    for (const char* name : {"/global.conf", "/R", "/W"}) std::remove((_dir + name).c_str());
    std::remove(stdoutPath.c_str());
    rmdir(_dir.c_str());
  }
  const std::string& folder() const { return _dir; }

  // A broker without devices on the child's broker socket.
  void startBroker() {
    std::string error;
    broker = Broker::start(brokerPath, &error);
    ASSERT_TRUE(broker) << error;
  }

  void setOutputLevel(int level) {
    std::ofstream(_dir + "/global.conf") << "# for this test only\nTQOutputLevel = " << level << "\n";
  }

  // Runs tqh with `args` to its end; its standard output lands in stdoutPath.
  int runToExit(const std::vector<std::string>& args) {
    std::vector<std::string> words = {tqhPath()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << "cannot start " << argv[0];
    if (spawned != 0) return -1;
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "tqh did not exit normally";
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Starts tqh behind a parent; the child's standard output goes to
  // stdoutPath (it inherits this process's descriptor 1 at spawn).
  void spawnWithParent(TQProcessLinkParent& parent, const std::vector<std::string>& args) {
    std::string error;
    ASSERT_TRUE(parent.createPipes(error)) << error;
    std::vector<std::string> argv = {tqhPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::fflush(stdout);
    const int out = open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(out, 0);
    const int saved = dup(STDOUT_FILENO);
    dup2(out, STDOUT_FILENO);
    const bool spawned = parent.spawn(argv, error);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(out);
    ASSERT_TRUE(spawned) << error;
    ASSERT_TRUE(parent.connect(10000, error)) << error;
  }

  // Waits up to 10 s for tqh to have printed `line` `count` times.
  bool waitForLines(const std::string& line, size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (countLines(readFile(stdoutPath), line) < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::string stdoutPath;
  std::string brokerPath;
  std::shared_ptr<Broker> broker;

 private:
  std::string _dir;
};

TEST_F(TqhProcessTest, ShortCommandLinesEndWithStatusOne) {
  const std::vector<std::vector<std::string>> lines = {
      {}, {"--pipe"}, {"--pipe", "R"}, {"--target", "X"}, {"a", "b"}};
  for (const auto& args : lines) {
    SCOPED_TRACE(testing::PrintToString(args));
    // Logging is off without preferences: the status alone tells.
    EXPECT_EQ(runToExit(args), 1);
    EXPECT_EQ(readFile(stdoutPath), "");
  }
  setOutputLevel(3);
  for (const auto& args : lines) {
    SCOPED_TRACE(testing::PrintToString(args));
    EXPECT_EQ(runToExit(args), 1);
    EXPECT_EQ(readFile(stdoutPath), "TQH|Invalid arguments\n");
  }
}

// The device is not attached: the main thread waits for it, running its run
// loop, so the parent's messages reach the queue; the parent then ends the
// link while tqh still waits.
TEST_F(TqhProcessTest, ParentClosingTheLinkEndsWithStatusZero) {
  setOutputLevel(6);
  ASSERT_NO_FATAL_FAILURE(startBroker());
  TQProcessLinkParent parent;
  ASSERT_NO_FATAL_FAILURE(spawnWithParent(parent, {"--target", "device-1", "--library", "library-9"}));

  std::string error;
  for (int i = 0; i < 3; ++i) {
    MutablePlist message = PlistValue::dictionary({{"Session", PlistValue::integer(i + 1)},
                                            {"Command", PlistValue::string("Hello")},
                                            {"Params", PlistValue::dictionary({{"N", PlistValue::integer(i)}})}});
    ASSERT_TRUE(parent.send(message, error)) << error;
  }
  // No device link exists yet, so each message waits in the host's queue.
  const std::string held = "TQH|Sending message without a link, holding until link is present";
  EXPECT_TRUE(waitForLines(held, 3)) << readFile(stdoutPath);

  parent.closeToChild();
  const auto exit = parent.waitForExit(10000);
  ASSERT_TRUE(exit.has_value()) << "tqh did not end after its parent closed the link";
  EXPECT_TRUE(exit->exited) << "killed by signal " << exit->signal;
  EXPECT_EQ(exit->status, 0);
  const std::string output = readFile(stdoutPath);
  EXPECT_EQ(countLines(output, held), 3u);
  EXPECT_EQ(countLines(output, "TQH|Lost connection to parent, closing TQH immediately."), 1u) << output;
  EXPECT_TRUE(output.ends_with("TQH|Lost connection to parent, closing TQH immediately.\n")) << output;
}

TEST_F(TqhProcessTest, PipesThatCannotBeOpenedEndTheLinkWithStatusZero) {
  setOutputLevel(6);
  // The main thread's connection attempts (no broker answers) log on their
  // own meanwhile, before or even while the process ends.
  EXPECT_EQ(runToExit({"--pipe", "/nonexistent/R", "/nonexistent/W", "--target", "X"}), 0);
  const std::string output = readFile(stdoutPath);
  EXPECT_EQ(countLines(output, "TQH|Lost connection to parent, closing TQH immediately."), 1u) << output;
}

// Without --target no device can be looked for: tqh says so and ends with
// status 2 at once, instead of waiting for good with the parent's messages
// queued. The pipes exist and nobody opens their other ends, so the
// parent-link thread waits in its open meanwhile and cannot end the
// process first.
TEST_F(TqhProcessTest, WithoutADeviceIdentifierTqhEndsWithStatusTwo) {
  setOutputLevel(6);
  ASSERT_NO_FATAL_FAILURE(startBroker());
  broker->attach("device-1", 1, true);
  const std::string r = folder() + "/R";
  const std::string w = folder() + "/W";
  ASSERT_EQ(mkfifo(r.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(w.c_str(), 0600), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--pipe", r, w},
        std::vector<std::string>{"--pipe", r, w, "--library", "L", "--target"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    EXPECT_EQ(runToExit(args), 2);
    EXPECT_EQ(readFile(stdoutPath), "TQH|Must have device identifier\n");
  }
  EXPECT_EQ(broker->listenerCount(), 0u);
  for (const auto& request : broker->requests()) EXPECT_NE(request.request, "StartService");
}

}  // namespace
