// Fixtures of the end-to-end tests: three real processes. tqh-devsim plays
// the broker and the device (driven through its control socket), tqh runs
// as the parent starts it, and the test itself is the parent, in-process
// through TQProcessLinkParent. tqh's log goes to a file the test reads.
// Every wait is bounded, and everything started is ended, also when a test
// fails halfway (the objects' destructors kill what still runs).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devsim/DevsimTestSupport.h"
#include "parentlink/TQProcessLinkParent.h"
#include "support/PollUntil.h"
#include "support/TempDir.h"
#include "tools/common/PlistJson.h"

namespace e2e {

using devsim_test::deadlineIn;
using devsim_test::readLineFrom;

// Patience for anything that should happen soon.
constexpr double kPatience = testsupport::kWaitPatienceSeconds;
// The retry pause that tqh uses in these tests.
constexpr const char* kRetryMs = "100";

inline std::string buildPath(const std::string& relative) {
  const char* build = std::getenv("TQ_BUILD_DIR");
  return std::string(build && *build ? build : ".") + "/" + relative;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline size_t countLines(const std::string& text, const std::string& line) {
  size_t n = 0;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) n += l == line;
  return n;
}

inline size_t countLinesContaining(const std::string& text, const std::string& part) {
  size_t n = 0;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) n += l.find(part) != std::string::npos;
  return n;
}

inline size_t countLinesStarting(const std::string& text, const std::string& prefix) {
  size_t n = 0;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) n += l.rfind(prefix, 0) == 0;
  return n;
}

inline std::string lastLineStarting(const std::string& text, const std::string& prefix) {
  std::string last;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l.rfind(prefix, 0) == 0) last = l;
  return last;
}

// Polls `done` every 20 ms until it holds or `seconds` pass.
inline bool eventually(const std::function<bool()>& done, double seconds = kPatience) {
  return testsupport::sleepUntil(done, seconds, std::chrono::milliseconds(20));
}

// One connection to tqh-devsim's control socket: a command line out, its
// reply back ("ok TEXT", "error TEXT", or a listing's lines).
class Control {
 public:
  struct Reply {
    bool ok = false;
    std::string text;                // after "ok " or "error "
    std::vector<std::string> lines;  // a listing's lines
  };

  explicit Control(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    _fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_fd >= 0 &&
        connect(_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      close(_fd);
      _fd = -1;
    }
  }
  ~Control() {
    if (_fd >= 0) close(_fd);
  }
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;
  bool connected() const { return _fd >= 0; }

  // Sends `command` and waits at most `seconds` for its whole reply; a
  // reply that does not come counts as an error.
  Reply run(const std::string& command, double seconds = kPatience + 5) {
    Reply reply;
    const std::string line = command + "\n";
    if (_fd < 0 ||
        ::send(_fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
      reply.text = "control socket unusable";
      return reply;
    }
    const auto deadline = deadlineIn(seconds);
    std::optional<std::string> first = _readLine(deadline);
    if (!first) {
      reply.text = "no reply to: " + command;
      return reply;
    }
    if (first->rfind("error", 0) == 0) {
      reply.text = first->size() > 6 ? first->substr(6) : "";
      return reply;
    }
    reply.ok = first->rfind("ok", 0) == 0;
    reply.text = first->size() > 3 ? first->substr(3) : "";
    // A listing: "ok N lines" ("ok 1 line"), N lines, "end".
    if (reply.ok && (reply.text.ends_with(" lines") || reply.text.ends_with(" line"))) {
      const size_t count = std::strtoul(reply.text.c_str(), nullptr, 10);
      for (size_t i = 0; i < count; ++i) {
        std::optional<std::string> next = _readLine(deadline);
        if (!next) return {false, "listing cut short", {}};
        reply.lines.push_back(*next);
      }
      if (_readLine(deadline) != std::optional<std::string>("end"))
        return {false, "listing without end", {}};
    }
    return reply;
  }

 private:
  std::optional<std::string> _readLine(std::chrono::steady_clock::time_point deadline) {
    std::optional<std::string> line = readLineFrom(_fd, _buffer, deadline);
    if (line && !line->empty() && line->back() == '\r') line->pop_back();
    return line;
  }

  int _fd = -1;
  std::string _buffer;
};

inline Plist message(const std::string& command, int64_t session, Plist params = nullptr) {
  MutablePlist dict = PlistValue::dictionary(
      {{"Session", PlistValue::integer(session)}, {"Command", PlistValue::string(command)}});
  if (params) dict->set("Params", params);
  return dict;
}

inline std::string commandOf(const Plist& dictionary) {
  if (!dictionary || !dictionary->is(PlistType::Dictionary)) return "(none)";
  const Plist command = dictionary->get("Command");
  return command && command->stringValue() ? std::string(*command->stringValue()) : "(no command)";
}

// tqh-devsim on sockets in a fresh folder, tqh started by this process as
// its parent, and tqh's standard output in a file of the same folder.
class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A write to a peer that has ended answers EPIPE here, as in tqh,
    // instead of ending the test.
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_FALSE(_dir.path().empty());
    socketPath = _dir.path() + "/broker.sock";
    tqhLog = _dir.path() + "/tqh.out";
    tqhErrorLog = _dir.path() + "/tqh.err";
    const std::string prefs = _dir.path() + "/prefs";
    ASSERT_TRUE(mkdir(prefs.c_str(), 0700) == 0 || errno == EEXIST);
    std::ofstream(prefs + "/global.conf") << "TQOutputLevel = 6\n";
    // Inherited by tqh through spawn.
    setenv("KESTRANE_SOCKET", socketPath.c_str(), 1);
    setenv("TQ_PREFERENCES_DIR", prefs.c_str(), 1);
    setenv("TQ_INTERNAL_MARKER", (_dir.path() + "/no-marker").c_str(), 1);
    setenv("TQ_SYSLOG_SOCKET", (_dir.path() + "/no-syslog").c_str(), 1);
    setenv("TQ_TEST_RETRY_MS", kRetryMs, 1);
  }

  void TearDown() override {
    // tqh first (the parent's end closes: it must end with status 0), then
    // the daemon, which must stop cleanly on SIGTERM.
    if (parent) {
      parent->closeToChild();
      const auto exit = parent->waitForExit(static_cast<int>(kPatience * 1000));
      EXPECT_TRUE(exit && exit->exited && exit->status == 0) << "tqh did not end with status 0\n"
                                                             << tqhOutput() << tqhErrors();
      parent.reset();
    }
    control.reset();
    if (devsim) {
      devsim->signal(SIGTERM);
      EXPECT_EQ(devsim->wait(), std::optional<int>(0)) << devsim->finalErrors();
      devsim.reset();
    }
    // What this fixture set, and what a test may set for its tqh.
    for (const char* name :
         {"KESTRANE_SOCKET", "TQ_PREFERENCES_DIR", "TQ_INTERNAL_MARKER", "TQ_SYSLOG_SOCKET",
          "TQ_TEST_RETRY_MS", "TQ_TRACE", "TQ_TEST_END_PATIENCE_MS"})
      unsetenv(name);
  }

  // Starts the daemon with these device declarations and waits for "ready".
  // With `serviceSocket`, each sync connection is handed to that socket
  // instead of the daemon's own sync service.
  void startDevsim(const std::vector<std::string>& devices, const std::string& serviceSocket = "") {
    std::vector<std::string> argv{buildPath("tools/tqh-devsim/tqh-devsim"), "--socket", socketPath};
    if (!serviceSocket.empty()) {
      argv.push_back("--service-socket");
      argv.push_back(serviceSocket);
    }
    for (const std::string& d : devices) {
      argv.push_back("--device");
      argv.push_back(d);
    }
    devsim = std::make_unique<devsim_test::Process>(argv);
    ASSERT_TRUE(devsim->started());
    ASSERT_EQ(devsim->readLine(kPatience), std::optional<std::string>("ready")) << devsim->errors();
    control = std::make_unique<Control>(socketPath + ".ctl");
    ASSERT_TRUE(control->connected());
  }

  // Starts tqh for dev-1 (and the library, when given) behind this
  // process as its parent, with its standard output in tqhLog.
  // Without `connect`, the parent's ends of the pipes are left to the test.
  void startTqh(std::optional<std::string> library, const std::string& target = "dev-1",
                bool connect = true) {
    parent = std::make_unique<TQProcessLinkParent>();
    std::string error;
    ASSERT_TRUE(parent->createPipes(error)) << error;
    std::vector<std::string> argv{buildPath("host/tqh"), "--target", target};
    if (library) {
      argv.push_back("--library");
      argv.push_back(*library);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const int out = open(tqhLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    const int err = open(tqhErrorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err, 0);
    const int saved = dup(STDOUT_FILENO);
    const int savedErr = dup(STDERR_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    const bool spawned = parent->spawn(argv, error);
    dup2(saved, STDOUT_FILENO);
    dup2(savedErr, STDERR_FILENO);
    close(saved);
    close(savedErr);
    close(out);
    close(err);
    ASSERT_TRUE(spawned) << error;
    if (connect) {
      ASSERT_TRUE(parent->connect(static_cast<int>(kPatience * 1000), error)) << error;
    }
  }

  // A control command that must succeed; answers its text.
  std::string ctl(const std::string& command, double seconds = kPatience + 5) {
    const Control::Reply reply = control->run(command, seconds);
    EXPECT_TRUE(reply.ok) << command << ": " << reply.text;
    return reply.text;
  }
  // The messages the device received, in order, decoded from JSON.
  std::vector<Plist> received(const std::string& device = "dev-1") {
    const Control::Reply reply = control->run("received " + device);
    EXPECT_TRUE(reply.ok) << reply.text;
    std::vector<Plist> out;
    for (const std::string& line : reply.lines) {
      std::string error;
      out.push_back(plistFromJsonText(line, error));
      EXPECT_TRUE(out.back()) << error << " in " << line;
    }
    return out;
  }
  std::vector<std::string> receivedCommands(const std::string& device = "dev-1") {
    std::vector<std::string> out;
    for (const Plist& m : received(device)) out.push_back(commandOf(m));
    return out;
  }
  // Waits until the device has received `count` messages; answers their names.
  std::vector<std::string> waitForReceived(size_t count, const std::string& device = "dev-1") {
    ctl("wait-received " + device + " " + std::to_string(count) + " " +
        std::to_string(static_cast<int>(kPatience)));
    return receivedCommands(device);
  }
  // Waits until a sync connection is up on the device; answers its DeviceID.
  std::string waitForService(const std::string& device = "dev-1") {
    return ctl("wait-service " + device + " " + std::to_string(static_cast<int>(kPatience)));
  }
  // Whether the device has a sync connection now (from its `list` line).
  bool syncUp(const std::string& deviceID) {
    const Control::Reply reply = control->run("list");
    for (const std::string& line : reply.lines) {
      const Plist entry = devsim_test::jsonValue(line);
      const Plist id = entry ? entry->get("DeviceID") : nullptr;
      if (id && id->int64Value() && std::to_string(*id->int64Value()) == deviceID) {
        const Plist sync = entry->get("Sync");
        return sync && sync->boolValue().value_or(false);
      }
    }
    return false;
  }

  // The next message from tqh, waiting at most `seconds`; null when none.
  Plist fromTqh(double seconds = kPatience) {
    Plist m;
    std::string error;
    if (parent->receive(m, static_cast<int>(seconds * 1000), error) !=
        TQProcessLinkParent::Receive::Message)
      return nullptr;
    return m;
  }
  void toTqh(const Plist& dictionary) {
    std::string error;
    EXPECT_TRUE(parent->send(dictionary, error)) << error;
  }

  std::string tqhOutput() const { return readFile(tqhLog); }
  // What tqh wrote on standard error.
  std::string tqhErrors() const { return readFile(tqhErrorLog); }
  size_t tqhLines(const std::string& text) const { return countLines(tqhOutput(), "TQH|" + text); }
  // Waits until tqh has logged `text` (a whole line, after "TQH|") `n` times.
  bool waitForTqh(const std::string& text, size_t n = 1, double seconds = kPatience) const {
    return eventually([&] { return tqhLines(text) >= n; }, seconds);
  }
  // The device idle-exits and tqh's notifier must end it: tqh closes the
  // sync connection on attachment `deviceID`, the idle wake posted then is
  // heard, and tqh links again (the device's `links`-th message, a
  // "Capabilities").
  void idleExitEndedByTheWake(size_t links, const std::string& deviceID = "1") {
    ctl("idle-exit dev-1");
    ASSERT_TRUE(waitForTqh("Device is idle-exiting")) << tqhOutput();
    ASSERT_TRUE(eventually([&] { return !syncUp(deviceID); }))
        << "tqh did not close the sync connection";
    EXPECT_EQ(ctl(std::string("notify-heard dev-1 ") + kKNIdleWakeNotificationName), "1 1")
        << tqhOutput();
    ASSERT_TRUE(waitForTqh("Reconnecting...")) << tqhOutput();
    const std::vector<std::string> received = waitForReceived(links);
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back(), "Capabilities");
  }
  // How many lines of tqh's log begin with `prefix` (after "TQH|").
  size_t tqhLinesStarting(const std::string& prefix) const {
    size_t n = 0;
    std::istringstream in(tqhOutput());
    for (std::string l; std::getline(in, l);) n += l.rfind("TQH|" + prefix, 0) == 0;
    return n;
  }

  // The test's own folder, removed at the end; tqh's preferences folder in it.
  const std::string& folder() const { return _dir.path(); }
  std::string prefsFolder() const { return _dir.path() + "/prefs"; }

  std::string socketPath;
  std::string tqhLog;
  std::string tqhErrorLog;
  std::unique_ptr<devsim_test::Process> devsim;
  std::unique_ptr<Control> control;
  std::unique_ptr<TQProcessLinkParent> parent;

 private:
  testsupport::TempDir _dir;
};

}  // namespace e2e
