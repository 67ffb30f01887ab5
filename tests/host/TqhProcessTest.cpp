// The real tqh binary: a refused command line ends with status 1 (also
// when standard output is a full pipe), one without a device identifier
// with status 2 once its parent link is open,
// and a parent that closes its end of the link ends tqh with status 0 and
// the level-6 line, with every standard-output line written before it kept,
// whatever tqh's standard output and error do. A parent that goes away
// before the pipes are open, or names one FIFO for both, ends it too.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker/BrokerFixture.h"
#include "platform/plist/PlistValue.h"
#include "platform/processlink/TQProcessLink.h"
#include "platform/runtime/Version.h"
#include "sim/broker/Broker.h"
#include "parentlink/TQProcessLinkParent.h"
#include "support/ChildProcess.h"
#include "support/LogTestSupport.h"
#include "support/PollUntil.h"
#include "support/TempDir.h"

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

constexpr const char* kLostParent = "TQH|Lost connection to parent, closing TQH immediately.";

// A pipe whose reader never reads, filled to the brim, for tqh's standard
// output or error: a write to it waits for good, or fails with EAGAIN when
// the pipe is non-blocking. Whole lines of filler, so that what tqh adds
// can be told apart when the test drains it at the end.
struct FullPipe {
  int read = -1;
  int write = -1;
  explicit FullPipe(bool nonBlocking) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    read = fds[0];
    write = fds[1];
    const int flags = fcntl(write, F_GETFL);
    fcntl(write, F_SETFL, flags | O_NONBLOCK);
    const std::string filler = std::string(4095, 'f') + "\n";
    while (::write(write, filler.data(), filler.size()) > 0) {
    }
    if (!nonBlocking) fcntl(write, F_SETFL, flags);
  }
  ~FullPipe() {
    if (read >= 0) close(read);
    if (write >= 0) close(write);
  }
  // The lines in the pipe other than the filler, once nobody else holds
  // its writing end.
  std::vector<std::string> drainedLines() {
    const std::string filler(4095, 'f');
    std::vector<std::string> lines;
    std::istringstream drained(drain());
    for (std::string line; std::getline(drained, line);)
      if (line != filler) lines.push_back(line);
    return lines;
  }
  // Everything in the pipe, once nobody else holds its writing end.
  std::string drain() {
    close(write);
    write = -1;
    std::string out;
    char buffer[65536];
    for (ssize_t n; (n = ::read(read, buffer, sizeof buffer)) > 0;)
      out.append(buffer, static_cast<size_t>(n));
    return out;
  }
};

// Waits up to 10 s for a thread of `pid` to wait in a write to a pipe, as
// the kernel names the place where a thread waits.
bool waitForThreadStuckInPipeWrite(pid_t pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  return testsupport::sleepUntil(
      [&] {
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
          if (readFile((task.path() / "wchan").string()).find("pipe_write") != std::string::npos)
            return true;
        }
        return false;
      },
      10, std::chrono::milliseconds(5));
}

// A process of the test's own (the tests' one launcher,
// support/ChildProcess.h): started with the given standard output and
// error (-1: the test's own), ended with SIGKILL and reaped if still there.
class Process : public testsupport::ChildProcess {
 public:
  bool start(const std::vector<std::string>& argv, int out = -1, int err = -1) {
    using testsupport::ChildStream;
    return testsupport::ChildProcess::start(
        argv, {.in = ChildStream::inherit(),
               .out = out >= 0 ? ChildStream::descriptor(out) : ChildStream::inherit(),
               .err = err >= 0 ? ChildStream::descriptor(err) : ChildStream::inherit()});
  }
  // Waits up to `timeoutMs` for the process to end, also while it is not
  // this process's child yet.
  bool waitForEnd(int timeoutMs) {
    return testsupport::ChildProcess::waitForEnd(timeoutMs / 1000.0);
  }
  // The exit status once the process has ended within `timeoutMs` (-1: it
  // was killed by a signal), nullopt when it is still running.
  std::optional<int> waitForExit(int timeoutMs) {
    if (!waitForEnd(timeoutMs)) return std::nullopt;
    const std::optional<int> status = wait(timeoutMs / 1000.0);
    if (status && endSignal() != 0) return -1;
    return status;
  }
};

// A preferences folder for the child (the standard-output threshold, or
// nothing at all), a file that catches its standard output, a broker socket
// of its own (nothing answers there unless a test starts a broker), and no
// system log or internal-install marker from this machine.
class TqhProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_folder.ok());
    _dir = _folder.path();
    stdoutPath = _dir + "/stdout";
    stderrPath = _dir + "/stderr";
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
  }
  const std::string& folder() const { return _dir; }

  // A broker without devices on the child's broker socket.
  void startBroker() {
    std::string error;
    broker = Broker::start(brokerPath, &error);
    ASSERT_TRUE(broker) << error;
  }

  void setOutputLevel(int level) {
    std::ofstream(_dir + "/global.conf")
        << "# for this test only\nTQOutputLevel = " << level << "\n";
  }

  // Runs tqh with `args` to its end; its standard output lands in stdoutPath.
  int runToExit(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {tqhPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::ChildProcess tqh(argv, {.in = testsupport::ChildStream::inherit(),
                                         .out = testsupport::ChildStream::file(stdoutPath),
                                         .err = testsupport::ChildStream::inherit(),
                                         .patience = 60});
    EXPECT_TRUE(tqh.started()) << "cannot start " << argv[0];
    if (!tqh.started()) return -1;
    const std::optional<int> status = tqh.wait();
    EXPECT_TRUE(status.has_value()) << "tqh did not end";
    EXPECT_EQ(tqh.endSignal(), 0) << "tqh did not exit normally";
    return status && tqh.endSignal() == 0 ? *status : -1;
  }

  // Starts tqh behind a parent; the child's standard output goes to
  // stdoutPath, or to `out` when given, and its standard error to `err`
  // when given (it inherits this process's descriptors 1 and 2 at spawn).
  void spawnWithParent(TQProcessLinkParent& parent, const std::vector<std::string>& args,
                       int out = -1, int err = -1) {
    std::string error;
    ASSERT_TRUE(parent.createPipes(error)) << error;
    std::vector<std::string> argv = {tqhPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::fflush(stdout);
    std::fflush(stderr);
    const int file = out >= 0 ? -1 : open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0) out = file;
    ASSERT_GE(out, 0);
    const int savedOut = dup(STDOUT_FILENO);
    const int savedErr = dup(STDERR_FILENO);
    dup2(out, STDOUT_FILENO);
    if (err >= 0) dup2(err, STDERR_FILENO);
    const bool spawned = parent.spawn(argv, error);
    dup2(savedOut, STDOUT_FILENO);
    dup2(savedErr, STDERR_FILENO);
    close(savedOut);
    close(savedErr);
    if (file >= 0) close(file);
    ASSERT_TRUE(spawned) << error;
    ASSERT_TRUE(parent.connect(10000, error)) << error;
  }

  // tqh with `args`, its standard output in stdoutPath and its standard
  // error in stderrPath.
  void startTqh(Process& tqh, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {tqhPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    const int out = open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    ASSERT_GE(err, 0);
    const bool started = tqh.start(argv, out, err);
    close(out);
    close(err);
    ASSERT_TRUE(started);
  }

  // Opens `path` for writing as a parent would, once tqh reads it: up to
  // 10 s for tqh to open its end; -1 if it never does.
  static int openForWriting(const std::string& path) {
    int fd = -1;
    testsupport::sleepUntil(
        [&] {
          fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          return fd >= 0 || errno != ENXIO;
        },
        10, std::chrono::milliseconds(5));
    return fd;
  }

  // Waits up to 10 s for tqh to have printed `line` `count` times.
  bool waitForLines(const std::string& line, size_t count) {
    return testsupport::sleepUntil([&] { return countLines(readFile(stdoutPath), line) >= count; },
                                   10, std::chrono::milliseconds(20));
  }

  std::string stdoutPath;
  std::string stderrPath;
  std::string brokerPath;
  std::shared_ptr<Broker> broker;

 private:
  testsupport::TempDir _folder{"tqh-process-test"};  // removed with all in it after TearDown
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
  // Standard output a full pipe that nobody reads: the line is lost or
  // written whole, and the end does not wait for it.
  for (const bool nonBlocking : {false, true}) {
    SCOPED_TRACE(nonBlocking ? "full non-blocking standard output" : "full standard output");
    FullPipe full(nonBlocking);
    ASSERT_GE(full.write, 0);
    Process tqh;
    const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const bool started = tqh.start({tqhPath(), "--pipe", "R"}, full.write, quiet);
    close(quiet);
    ASSERT_TRUE(started);
    EXPECT_EQ(tqh.waitForExit(10000), std::optional<int>(1));
    for (const std::string& line : full.drainedLines())
      EXPECT_EQ(line, "TQH|Invalid arguments") << line.substr(0, 200);
  }
}

// What a person at a terminal sees: --help and --version alone answer on
// standard output with status 0; a refused command line gets the usage on
// standard error beside its status 1; a command line without a usable
// --target says so on standard error, naming what the parser skipped.
TEST_F(TqhProcessTest, TheCommandLineExplainsItself) {
  const std::string missing = folder() + "/no-such-fifo";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // standard output, whole ("usage..." only its start)
    std::string err;  // found in standard error; empty: standard error is empty
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, "usage: tqh --pipe READ_FIFO WRITE_FIFO --target DEVICE_ID", ""},
      {{"-h"}, 0, "usage: tqh --pipe READ_FIFO WRITE_FIFO --target DEVICE_ID", ""},
      {{"--version"}, 0, std::string("tqh ") + kTQVersion + "\n", ""},
      {{}, 1, "", "tqh: fewer than four command-line entries\nusage: tqh --pipe"},
      {{"--help", "--version"},
       1,
       "",
       "tqh: fewer than four command-line entries\nusage: tqh --pipe"},
      {{"--pipe", "R"}, 1, "", "usage: tqh --pipe"},
      // The pipes cannot be opened: the link ends at once, status 0.
      {{"--pipe", missing, missing + "-w", "--taget", "X", "-z", "--library"},
       0,
       "",
       "tqh: no usable --target DEVICE_ID on the command line (skipped: --taget -z --library); "
       "tqh ends with status 2 once its parent link is open (try 'tqh --help')\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Process tqh;
    ASSERT_NO_FATAL_FAILURE(startTqh(tqh, c.args));
    EXPECT_EQ(tqh.waitForExit(10000), c.status);
    const std::string out = readFile(stdoutPath);
    if (c.out.starts_with("usage:"))
      EXPECT_TRUE(out.starts_with(c.out)) << out;
    else
      EXPECT_EQ(out, c.out);
    const std::string err = readFile(stderrPath);
    if (c.err.empty())
      EXPECT_EQ(err, "");
    else
      EXPECT_NE(err.find(c.err), std::string::npos) << err;
  }
  // The help names both preferences files and where they are looked for.
  {
    Process help;
    ASSERT_NO_FATAL_FAILURE(startTqh(help, {"--help"}));
    EXPECT_EQ(help.waitForExit(10000), 0);
    const std::string text = readFile(stdoutPath);
    for (const char* needle :
         {"global.conf", "tqh.conf", "$TQ_PREFERENCES_DIR, else $XDG_CONFIG_HOME/tenquil",
          "$HOME/.config/tenquil", "TQQueueLimit"})
      EXPECT_NE(text.find(needle), std::string::npos) << needle << " not in " << text;
  }
  // With a --target the line is not there.
  Process served;
  ASSERT_NO_FATAL_FAILURE(startTqh(served, {"--pipe", missing, missing + "-w", "--target", "X"}));
  EXPECT_EQ(served.waitForExit(10000), 0);
  EXPECT_EQ(readFile(stderrPath).find("--target"), std::string::npos) << readFile(stderrPath);
}

// Without preferences tqh logs nothing, so the two troubles that keep it
// from its device for good (no broker; the device attached but not paired)
// are told once on standard error, however often tqh tries again. Where the
// standard-output threshold shows the log line, that line alone tells.
TEST_F(TqhProcessTest, AMissingBrokerOrAnUnpairedDeviceIsToldOnceWhenTheLogIsQuiet) {
  const ScopedSetenv retry("TQ_TEST_RETRY_MS", "20");
  struct Case {
    bool withBroker;  // with a broker that has the device attached, unpaired
    int outputLevel;
    std::string logLine;  // on standard output at that level
    std::string notice;   // on standard error at level 0
  };
  const std::vector<Case> cases = {
      {false, 0, "",
       "tqh: cannot reach the device broker at " + brokerPath +
           " (broker unreachable: No such file or directory); tqh keeps trying"},
      {false, 3,
       "TQH|Can't listen for mobile devices, error 7: broker unreachable: No such file or "
       "directory",
       ""},
      {true, 0, "",
       "tqh: device device-1 is attached but not paired with this host; tqh keeps trying\n"},
      {true, 3, "TQH|Attempt to connect to a unpaired device. Cowardly refusing to do so.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.withBroker ? "unpaired device" : "no broker") + ", TQOutputLevel " +
                 std::to_string(c.outputLevel));
    setOutputLevel(c.outputLevel);
    if (c.withBroker) {
      ASSERT_NO_FATAL_FAILURE(startBroker());
      broker->attach("device-1", 1, false);
    }
    const int err = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err, 0);
    TQProcessLinkParent parent;
    ASSERT_NO_FATAL_FAILURE(spawnWithParent(parent, {"--target", "device-1"}, -1, err));
    close(err);
    // Many attempts, each failing the same way.
    if (c.logLine.empty()) {
      ASSERT_TRUE(testsupport::sleepUntil([&] { return !readFile(stderrPath).empty(); }, 10,
                                          std::chrono::milliseconds(20)));
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    } else {
      ASSERT_TRUE(waitForLines(c.logLine, 5)) << readFile(stdoutPath);
    }
    parent.closeToChild();
    const auto exit = parent.waitForExit(10000);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->status, 0);
    const std::string errors = readFile(stderrPath);
    if (c.notice.empty()) {
      EXPECT_EQ(errors.find("tqh: "), std::string::npos) << errors;
    } else {
      EXPECT_TRUE(errors.starts_with(c.notice)) << errors;
      EXPECT_EQ(errors.find("tqh: ", 1), std::string::npos) << "told more than once: " << errors;
      EXPECT_EQ(readFile(stdoutPath), "");
    }
    if (broker) broker->stop();
    broker.reset();
  }
}

// The device is not attached: the main thread waits for it, running its run
// loop, so the parent's messages reach the queue; the parent then ends the
// link while tqh still waits.
TEST_F(TqhProcessTest, ParentClosingTheLinkEndsWithStatusZero) {
  setOutputLevel(6);
  ASSERT_NO_FATAL_FAILURE(startBroker());
  TQProcessLinkParent parent;
  ASSERT_NO_FATAL_FAILURE(
      spawnWithParent(parent, {"--target", "device-1", "--library", "library-9"}));

  std::string error;
  for (int i = 0; i < 3; ++i) {
    MutablePlist message = PlistValue::dictionary(
        {{"Session", PlistValue::integer(i + 1)},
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
  EXPECT_EQ(countLines(output, "TQH|Lost connection to parent, closing TQH immediately."), 1u)
      << output;
  EXPECT_TRUE(output.ends_with("TQH|Lost connection to parent, closing TQH immediately.\n"))
      << output;
}

// A setting for tests that a production tqh inherits by accident changes no
// more than a test would: a value outside what its reader bears is held to
// that range or not used, and standard error says so once, however often
// the setting is read. A wild trace buffer once ended tqh before it opened
// its pipes (status 134).
TEST_F(TqhProcessTest, TestSettingsOutsideTheirRangeAreSaidOnceAndCannotEndTqh) {
  struct Case {
    const char* name;
    const char* value;
    std::string line;  // on standard error, whole; empty: nothing there
  };
  const std::vector<Case> cases = {
      {"TQ_TEST_TRACE_BUFFER_BYTES", "1000000000000",
       "TQ_TEST_TRACE_BUFFER_BYTES=1000000000000 is above 67108864; not used"},
      {"TQ_TEST_TRACE_BUFFER_BYTES", "99999999999999999999999",
       "TQ_TEST_TRACE_BUFFER_BYTES=99999999999999999999999 is above 67108864; not used"},
      {"TQ_TEST_TRACE_BUFFER_BYTES", "0", "TQ_TEST_TRACE_BUFFER_BYTES=0 is below 1; not used"},
      {"TQ_TEST_TRACE_BUFFER_BYTES", "-1",
       "TQ_TEST_TRACE_BUFFER_BYTES=-1 is not a whole decimal number; not used"},
      {"TQ_TEST_TRACE_BUFFER_BYTES", "4k",
       "TQ_TEST_TRACE_BUFFER_BYTES=4k is not a whole decimal number; not used"},
      {"TQ_TEST_TRACE_BUFFER_BYTES", "65536", ""},
      {"TQ_TEST_RETRY_MS", "0", "TQ_TEST_RETRY_MS=0 is below 10; 10 is used"},
      {"TQ_TEST_RETRY_MS", "86400000", "TQ_TEST_RETRY_MS=86400000 is above 5000; 5000 is used"},
      {"TQ_TEST_RETRY_MS", "20\n",
       "TQ_TEST_RETRY_MS=20\\x0a is not a whole decimal number; not used"},
      {"TQ_TEST_RETRY_MS", "20", ""},
      {"TQ_TEST_REPLY_DEADLINE_MS", "0", "TQ_TEST_REPLY_DEADLINE_MS=0 is below 1; not used"},
      {"TQ_TEST_REPLY_DEADLINE_MS", "1e9",
       "TQ_TEST_REPLY_DEADLINE_MS=1e9 is not a whole decimal number; not used"},
  };
  const std::string trace = folder() + "/trace";
  const ScopedSetenv tracing("TQ_TRACE", trace);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    const ScopedSetenv setting(c.name, c.value);
    // Shorter attempts for the other cases, so that the setting is read again and again.
    std::optional<ScopedSetenv> retry;
    if (std::string(c.name) != "TQ_TEST_RETRY_MS") retry.emplace("TQ_TEST_RETRY_MS", "20");
    std::remove(trace.c_str());
    const int err = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err, 0);
    TQProcessLinkParent parent;
    ASSERT_NO_FATAL_FAILURE(spawnWithParent(parent, {"--target", "device-1"}, -1, err));
    close(err);
    // Served: the trace has begun and the broker has been tried (and told).
    EXPECT_TRUE(testsupport::sleepUntil(
        [&] {
          return readFile(trace).find("\"ev\":\"start\"") != std::string::npos &&
                 readFile(stderrPath).find("cannot reach the device broker") != std::string::npos;
        },
        10, std::chrono::milliseconds(20)))
        << readFile(stderrPath);
    parent.closeToChild();
    const auto exit = parent.waitForExit(10000);
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exited) << "killed by signal " << exit->signal;
    EXPECT_EQ(exit->status, 0);
    std::vector<std::string> said;
    std::istringstream lines(readFile(stderrPath));
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("TQ_TEST_")) said.push_back(line);
    if (c.line.empty()) {
      EXPECT_TRUE(said.empty()) << testing::PrintToString(said);
    } else {
      EXPECT_EQ(said, std::vector<std::string>{c.line + " (a setting for tests only)"});
    }
  }
}

// Pipes that cannot be opened end tqh at once with status 0, so it must not
// say that it keeps trying to reach its broker: the line that says so waits
// for the parent link to open, and a link that never opens drops it. Here
// the read pipe opens and the write pipe is missing, and the broker has
// been tried (twice, as the system log shows) before the parent opens its
// end, so that the line would have been written by then. Standard error
// says only why the link ended.
TEST_F(TqhProcessTest, PipesThatCannotBeOpenedAreNotFollowedByAPromiseToKeepTrying) {
  const ScopedSetenv retry("TQ_TEST_RETRY_MS", "10");
  logtest::DatagramSink syslog(folder() + "/syslog.sock");
  ASSERT_TRUE(syslog.bound());
  const ScopedSetenv logTo("TQ_SYSLOG_SOCKET", syslog.path());
  // The log reaches the system log only: standard error would get the notice.
  std::ofstream(folder() + "/global.conf") << "TQLogLevel = 7\n";
  const std::string readPipe = folder() + "/R";
  ASSERT_EQ(mkfifo(readPipe.c_str(), 0600), 0);
  Process tqh;
  ASSERT_NO_FATAL_FAILURE(startTqh(tqh, {"--pipe", readPipe, folder() + "/W", "--target", "X"}));
  EXPECT_TRUE(testsupport::sleepUntil(
      [&] {
        size_t tries = 0;
        for (const std::string& d : syslog.received())
          tries += d.find("Can't listen for mobile devices") != std::string::npos;
        return tries >= 2;
      },
      10, std::chrono::milliseconds(5)));
  const int toChild = openForWriting(readPipe);
  ASSERT_GE(toChild, 0);
  EXPECT_EQ(tqh.waitForExit(10000), std::optional<int>(0));
  close(toChild);
  EXPECT_EQ(readFile(stderrPath), "TQProcessLink: cannot open the write pipe " + folder() +
                                      "/W: No such file or directory\n");
}

TEST_F(TqhProcessTest, PipesThatCannotBeOpenedEndTheLinkWithStatusZero) {
  setOutputLevel(6);
  // The main thread's connection attempts (no broker answers) log on their
  // own meanwhile, before or even while the process ends.
  EXPECT_EQ(runToExit({"--pipe", "/nonexistent/R", "/nonexistent/W", "--target", "X"}), 0);
  const std::string output = readFile(stdoutPath);
  EXPECT_EQ(countLines(output, "TQH|Lost connection to parent, closing TQH immediately."), 1u)
      << output;
}

// Without --target no device can be looked for: tqh says so and ends with
// status 2, instead of waiting for good with the parent's messages queued;
// but only once its parent link is open, so that a parent opening the read
// pipe in the ordinary blocking way gets through its open and then sees its
// link end and the status.
TEST_F(TqhProcessTest, WithoutADeviceIdentifierTqhEndsWithStatusTwoOnceTheLinkIsOpen) {
  setOutputLevel(6);
  ASSERT_NO_FATAL_FAILURE(startBroker());
  broker->attach("device-1", 1, true);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--library", "L", "--target"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    TQProcessLinkParent parent;
    // connect fails when the child ends before opening its pipes.
    ASSERT_NO_FATAL_FAILURE(spawnWithParent(parent, args));
    const auto exit = parent.waitForExit(10000);
    ASSERT_TRUE(exit.has_value()) << "tqh did not end";
    EXPECT_TRUE(exit->exited) << "killed by signal " << exit->signal;
    EXPECT_EQ(exit->status, 2);
    EXPECT_EQ(readFile(stdoutPath), "TQH|Must have device identifier\n");
    Plist none;
    std::string error;
    EXPECT_EQ(parent.receive(none, 10000, error), TQProcessLinkParent::Receive::End);
  }
  EXPECT_EQ(broker->listenerCount(), 0u);
  for (const auto& request : broker->requests()) EXPECT_NE(request.request, "StartService");
}

// The same with standard output a full pipe that nobody reads: the line
// that says why must not hold the end (it is written only if it can be at
// once), so the parent still sees status 2 once the link is open.
TEST_F(TqhProcessTest, WithoutADeviceIdentifierAFullStandardOutputDoesNotHoldTheEnd) {
  setOutputLevel(6);
  for (const bool nonBlocking : {false, true}) {
    SCOPED_TRACE(nonBlocking ? "non-blocking" : "blocking");
    FullPipe full(nonBlocking);
    ASSERT_GE(full.write, 0);
    TQProcessLinkParent parent;
    ASSERT_NO_FATAL_FAILURE(spawnWithParent(parent, {}, full.write));
    const auto exit = parent.waitForExit(10000);
    ASSERT_TRUE(exit.has_value()) << "tqh did not end";
    EXPECT_TRUE(exit->exited) << "killed by signal " << exit->signal;
    EXPECT_EQ(exit->status, 2);
    for (const std::string& line : full.drainedLines())
      EXPECT_EQ(line, "TQH|Must have device identifier") << line.substr(0, 200);
  }
}

// A broker that accepts and never answers: tqh's requests give up at the
// reply deadline with error 7 and the line that says why, and tqh tries
// again as after any failure (instead of hanging in its first request).
TEST_F(TqhProcessTest, ABrokerThatNeverAnswersFailsEachAttemptAtTheReplyDeadline) {
  setOutputLevel(6);
  const ScopedSetenv deadline("TQ_TEST_REPLY_DEADLINE_MS", "300");
  const ScopedSetenv retry("TQ_TEST_RETRY_MS", "100");
  SilentBroker silent(brokerPath, SilentBroker::Mode::Accepting);
  TQProcessLinkParent parent;
  ASSERT_NO_FATAL_FAILURE(spawnWithParent(parent, {"--target", "device-1"}));
  std::string error;
  ASSERT_TRUE(parent.send(PlistValue::dictionary({{"Session", PlistValue::integer(1)},
                                                  {"Command", PlistValue::string("Hello")}}),
                          error))
      << error;

  const std::string failed =
      "TQH|Can't listen for mobile devices, error 7: broker unreachable: no reply within 300 ms";
  EXPECT_TRUE(waitForLines(failed, 3)) << readFile(stdoutPath);
  EXPECT_TRUE(waitForLines("TQH|Could not connect to TQC through sentinex", 1))
      << readFile(stdoutPath);
  parent.closeToChild();
  const auto exit = parent.waitForExit(10000);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->status, 0);
}

// With no descriptors left, tqh cannot open a broker socket: its lines keep
// error 7 and its text, and say that descriptors ran out. The parent link
// opens on a thread of its own while the main thread tries the broker, so
// the limit is put on the running tqh once both pipes are open: no broker
// listens yet, and each attempt after that is the one without a descriptor.
TEST_F(TqhProcessTest, DescriptorsRunningOutAreNamedBesideBrokerUnreachable) {
#ifdef TQ_SANITIZED
  GTEST_SKIP()
      << "the sanitizers' runtime needs descriptors of its own (a pipe for a memory check) and "
         "reports errors that are not there when none are left; the library's own test covers it";
#endif
  setOutputLevel(6);
  const ScopedSetenv retry("TQ_TEST_RETRY_MS", "50");
  TQProcessLinkParent parent;
  ASSERT_NO_FATAL_FAILURE(spawnWithParent(parent, {"--target", "device-1"}));
  // The lowest free descriptor number is the first that a new open would
  // take; a limit at that number leaves none to be had. An attempt that
  // holds a socket while the folder is read hides a free number below, so
  // the limit comes down again whenever a lower one is seen free.
  const pid_t tqh = parent.childPid();
  const std::string fds = "/proc/" + std::to_string(tqh) + "/fd/";
  rlim_t limit = RLIM_INFINITY;
  const auto takeDescriptorsAway = [&] {
    rlim_t lowestFree = 0;
    while (access((fds + std::to_string(lowestFree)).c_str(), F_OK) == 0) ++lowestFree;
    if (lowestFree >= limit) return true;
    limit = lowestFree;
    const rlimit none{limit, limit};
    return prlimit(tqh, RLIMIT_NOFILE, &none, nullptr) == 0;
  };
  ASSERT_TRUE(takeDescriptorsAway()) << std::strerror(errno);

  const std::string reason = "broker unreachable: Too many open files";
  EXPECT_TRUE(testsupport::sleepUntil(
      [&] {
        return takeDescriptorsAway() && readFile(stdoutPath).find(reason) != std::string::npos;
      },
      10, std::chrono::milliseconds(20)))
      << readFile(stdoutPath);
  parent.closeToChild();
  const auto exit = parent.waitForExit(10000);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->status, 0);

  std::istringstream lines(readFile(stdoutPath));
  for (std::string line; std::getline(lines, line);)
    EXPECT_FALSE(line.ends_with("broker unreachable")) << "a line without its reason: " << line;
}

// The parent ends the link while tqh's standard output or error is a pipe
// that nobody reads, full to the brim: the main thread is stuck in a write
// to it, or a line finds no room. The process still ends at once, with
// status 0; a line that cannot be written without waiting is lost, and no
// line is left half written.
TEST_F(TqhProcessTest, ParentEndingTheLinkEndsTqhWhateverItsOutputsDo) {
  setOutputLevel(7);
  struct Case {
    const char* what;
    bool stdoutFull;
    bool nonBlocking;
    bool badFrameFirst;  // a frame that the link reports on standard error
  };
  for (const Case& c : {Case{"standard output full", true, false, false},
                        Case{"standard output full and non-blocking", true, true, false},
                        Case{"standard error full, a diagnostic due", false, false, true}}) {
    SCOPED_TRACE(c.what);
    FullPipe full(c.nonBlocking);
    ASSERT_GE(full.write, 0);
    TQProcessLinkParent parent;
    ASSERT_NO_FATAL_FAILURE(spawnWithParent(parent, {"--target", "device-1"},
                                            c.stdoutFull ? full.write : -1,
                                            c.stdoutFull ? -1 : full.write));
    if (c.stdoutFull && !c.nonBlocking) {
      // The main thread's first line (its connection attempt, which no
      // broker answers) gets stuck in its write, holding the output lock.
      EXPECT_TRUE(waitForThreadStuckInPipeWrite(parent.childPid()))
          << "no thread of tqh waits for room";
    }
    if (c.badFrameFirst) {
      const uint8_t notAPlist[] = {3, 0, 0, 0, 'b', 'a', 'd'};
      std::string error;
      ASSERT_TRUE(parent.sendBytes(notAPlist, error));
    }
    parent.closeToChild();
    const auto exit = parent.waitForExit(10000);
    ASSERT_TRUE(exit.has_value()) << "tqh outlived its parent's link";
    EXPECT_TRUE(exit->exited) << "killed by signal " << exit->signal;
    EXPECT_EQ(exit->status, 0);
    for (const std::string& line : full.drainedLines()) {
      EXPECT_TRUE(line.starts_with(c.stdoutFull ? "TQH|" : "TQProcessLink: ") || line.empty())
          << line.substr(0, 200);
    }
  }
}

// One FIFO named for both pipes, however it is spelt: tqh would read its own
// frames back as the parent's and, holding both ends, never see the parent
// go. It is refused as a pipe that cannot be opened is: one line naming it,
// the level-6 line and status 0, once the parent is through its open of R.
TEST_F(TqhProcessTest, OneFifoForBothPipesIsRefused) {
  setOutputLevel(6);
  const std::string r = folder() + "/R";
  ASSERT_EQ(mkfifo(r.c_str(), 0600), 0);
  ASSERT_EQ(link(r.c_str(), (folder() + "/R-hard").c_str()), 0);
  ASSERT_EQ(symlink(r.c_str(), (folder() + "/R-symbolic").c_str()), 0);
  for (const std::string& w :
       {r, folder() + "/R-hard", folder() + "/R-symbolic", folder() + "/./R"}) {
    SCOPED_TRACE(w);
    Process tqh;
    ASSERT_NO_FATAL_FAILURE(startTqh(tqh, {"--pipe", r, w, "--target", "device-1"}));
    const int toChild = openForWriting(r);
    EXPECT_GE(toChild, 0) << "tqh never opened the read pipe";
    const auto status = tqh.waitForExit(10000);
    if (toChild >= 0) close(toChild);
    ASSERT_TRUE(status.has_value()) << "tqh did not end";
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(readFile(stderrPath), "TQProcessLink: cannot open the write pipe " + w +
                                        ": it is the same FIFO as the read pipe " + r + "\n");
    EXPECT_EQ(countLines(readFile(stdoutPath), kLostParent), 1u) << readFile(stdoutPath);
  }
}

// The parent goes away before both pipes are open: tqh, waiting in its
// opens, ends as when the link ends (the level-6 line, status 0) instead of
// holding on for good. The parent is a process of the test's own that
// starts tqh and is killed; the test, its subreaper, then reaps tqh.
TEST_F(TqhProcessTest, ParentGoneBeforeThePipesAreOpenEndsTqh) {
  setOutputLevel(7);
  const std::string r = folder() + "/R";
  const std::string w = folder() + "/W";
  ASSERT_EQ(mkfifo(r.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(w.c_str(), 0600), 0);
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Case {
    const char* what;
    std::vector<std::string> options;
    bool opensRead;   // a writer opens R (and keeps it unless the parent stays)
    bool parentDies;  // the parent is killed; else it closes R again and stays
    const char* diagnostic;
  };
  const std::string ended = "the process that started this one (pid ";
  const std::string closed =
      "the parent closed the read pipe " + r + " before the write pipe was open";
  const Case cases[] = {
      {"the parent dies before opening anything",
       {"--target", "device-1"},
       false,
       true,
       ended.c_str()},
      {"the parent dies while R is open and W is not",
       {"--target", "device-1"},
       true,
       true,
       ended.c_str()},
      {"the parent closes R before opening W",
       {"--target", "device-1"},
       true,
       false,
       closed.c_str()},
      {"no --target, the parent closes R before opening W", {}, true, false, closed.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {tqhPath(), "--pipe", r, w};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    const int out = open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    ASSERT_GE(err, 0);
    std::vector<char*> pointers;
    for (auto& word : argv) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    int told[2];
    ASSERT_EQ(pipe2(told, O_CLOEXEC), 0);
    // The parent: starts tqh, tells its pid, and waits to be killed.
    Process parent;
    const pid_t parentPid = fork();
    ASSERT_GE(parentPid, 0);
    if (parentPid == 0) {
      const pid_t child = fork();
      if (child == 0) {
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        execve(pointers[0], pointers.data(), environ);
        _exit(127);
      }
      (void)!write(told[1], &child, sizeof child);
      for (;;) pause();
    }
    parent.adopt(parentPid);
    close(out);
    close(err);
    close(told[1]);
    pid_t tqhPid = -1;
    ASSERT_EQ(read(told[0], &tqhPid, sizeof tqhPid), static_cast<ssize_t>(sizeof tqhPid));
    close(told[0]);
    Process tqh;  // this process's child once the parent is gone
    tqh.adopt(tqhPid);

    // tqh runs (its first lines are out) before anything else happens, so
    // that the process that started it is the one it watches.
    testsupport::sleepUntil([&] { return !readFile(stdoutPath).empty(); }, 10,
                            std::chrono::milliseconds(5));
    const int toChild = c.opensRead ? openForWriting(r) : -1;
    if (c.opensRead) {
      ASSERT_GE(toChild, 0) << "tqh never opened the read pipe";
    }
    if (c.parentDies) {
      kill(parentPid, SIGKILL);
      EXPECT_EQ(parent.waitForExit(10000), std::optional<int>(-1));
    } else {
      close(toChild);
    }
    const bool tqhEnded = tqh.waitForEnd(10000);
    if (c.parentDies) {
      close(toChild);
    } else {
      // tqh ended while its parent lives: it is reaped through the parent.
      kill(parentPid, SIGKILL);
      parent.waitForExit(10000);
    }
    ASSERT_TRUE(tqhEnded) << "tqh did not end";
    const auto status = tqh.waitForExit(10000);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    const std::string errors = readFile(stderrPath);
    EXPECT_NE(errors.find(std::string("TQProcessLink: ") + c.diagnostic), std::string::npos)
        << errors;
    const std::string output = readFile(stdoutPath);
    EXPECT_TRUE(output.ends_with("|Lost connection to parent, closing TQH immediately.\n"))
        << output;
    EXPECT_EQ(output.find("Must have device identifier") != std::string::npos, c.options.empty())
        << output;
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
