// The child side's lifeline, through a real child (processlink_echo_child)
// started by hand with the descriptor and TQ_PARENT_LIFELINE of each case:
// a value that names no pipe or socket is ignored with one line, and the
// lifeline's hang-up ends the link during the opens and after them, once
// what the read pipe holds is read.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ProcessLinkFixtures.h"
#include "parentlink/TQProcessLinkParent.h"
#include "support/ChildProcess.h"

namespace {

using Receive = TQProcessLinkParent::Receive;

constexpr int kTimeoutMs = 20000;
// The number under which the child gets the case's descriptor.
constexpr int kChildFd = 20;

enum class Given { Nothing, RegularFile, Pipe, Socket };

// An echo child on `parent`'s pipes, its standard error in a file of its
// own, `given` at kChildFd and TQ_PARENT_LIFELINE set to `value` (unset when
// null). The test keeps the other end of a pipe or socket: hangUp() closes it.
class EchoChild {
 public:
  EchoChild(TQProcessLinkParent& parent, const char* value, Given given, bool holdReading = false) {
    char path[] = "/tmp/tqlink-lifeline.XXXXXX";
    _stderr = mkstemp(path);
    if (_stderr >= 0) unlink(path);
    int childEnd = -1;
    int pair[2] = {-1, -1};
    if (given == Given::RegularFile) childEnd = dup(_stderr);
    if (given == Given::Pipe && pipe2(pair, O_CLOEXEC) == 0) {
      childEnd = pair[0];
      _ourEnd = pair[1];
    }
    if (given == Given::Socket && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
      childEnd = pair[0];
      _ourEnd = pair[1];
    }
    std::vector<std::string> argv{TQ_ECHO_CHILD, "--pipe", parent.readPipe(), parent.writePipe()};
    if (holdReading) argv.push_back("--hold-reading");
    // The tests' one launcher: nothing in the environment but the lifeline
    // variable, standard error into the file.
    testsupport::ChildOptions options{.emptyEnvironment = true,
                                      .in = testsupport::ChildStream::inherit(),
                                      .out = testsupport::ChildStream::inherit(),
                                      .err = testsupport::ChildStream::descriptor(_stderr),
                                      .patience = kTimeoutMs / 1000.0};
    if (value != nullptr) options.env["TQ_PARENT_LIFELINE"] = value;
    if (childEnd >= 0) options.descriptors[kChildFd] = childEnd;
    if (_stderr >= 0) _child.start(argv, options);
    if (childEnd >= 0) close(childEnd);
  }
  ~EchoChild() {
    hangUp();
    if (_stderr >= 0) close(_stderr);
  }
  EchoChild(const EchoChild&) = delete;
  EchoChild& operator=(const EchoChild&) = delete;

  bool started() const { return _child.started() && _stderr >= 0; }
  void hangUp() {
    if (_ourEnd >= 0) close(_ourEnd);
    _ourEnd = -1;
  }
  // The exit status once the child has exited within kTimeoutMs.
  std::optional<int> exitStatus() {
    const std::optional<int> status = _child.wait();
    if (!status || _child.endSignal() != 0) return std::nullopt;
    return status;
  }
  std::string errors() const {
    std::string out;
    char buffer[4096];
    for (off_t at = 0;;) {
      const ssize_t n = pread(_stderr, buffer, sizeof buffer, at);
      if (n <= 0) return out;
      out.append(buffer, static_cast<size_t>(n));
      at += n;
    }
  }

 private:
  int _stderr = -1;
  int _ourEnd = -1;
  testsupport::ChildProcess _child;  // ended (SIGKILL by its PID) and reaped when the test is done
};

Plist message(const char* command, std::optional<int64_t> status = std::nullopt) {
  MutablePlist params = PlistValue::dictionary({});
  if (status) params->set("Status", PlistValue::integer(*status));
  return PlistValue::dictionary({{"Command", PlistValue::string(command)}, {"Params", params}});
}

TEST(ChildSideLifeline, ValuesThatNameNoPipeOrSocketAreIgnoredWithOneLine) {
  struct Case {
    const char* value;
    Given given;
    const char* reason;  // null: taken, no line
  };
  const Case cases[] = {
      {"abc", Given::Pipe, "not a descriptor number"},
      {"", Given::Pipe, "not a descriptor number"},
      {"20 ", Given::Pipe, "not a descriptor number"},
      {"-20", Given::Pipe, "not a descriptor number"},
      {"99999999999", Given::Pipe, "not a descriptor number"},
      {"2", Given::Nothing, "a standard stream, which has other work"},
      {"20", Given::Nothing, "no open descriptor"},
      {"20", Given::RegularFile, "neither a pipe nor a socket"},
      {"20", Given::Pipe, nullptr},
      {"20", Given::Socket, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("TQ_PARENT_LIFELINE=\"") + c.value + "\"");
    TQProcessLinkParent parent;
    std::string error;
    ASSERT_TRUE(parent.createPipes(error)) << error;
    EchoChild child(parent, c.value, c.given);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(parent.connect(kTimeoutMs, error)) << error;
    // The link works either way.
    ASSERT_TRUE(parent.send(message("Ping"), error)) << error;
    Plist answer;
    EXPECT_EQ(parent.receive(answer, kTimeoutMs, error), Receive::Message);
    parent.closeToChild();
    EXPECT_EQ(child.exitStatus(), std::optional<int>(0));
    const std::string expected = c.reason
                                     ? std::string("TQProcessLink: TQ_PARENT_LIFELINE=") + c.value +
                                           " is " + c.reason + "; ignored, no lifeline is watched\n"
                                     : "";
    EXPECT_EQ(child.errors(), expected);
  }
}

TEST(ChildSideLifeline, HangUpEndsTheLinkDuringTheOpensAndAfterWhatTheReadPipeHolds) {
  struct Case {
    const char* what;
    Given kind;
    bool openFirst;    // the parent opens its ends before the hang-up
    bool exitPending;  // an "Exit 7" frame is in R at the hang-up
    bool held;         // the child holds its reading from the start
    int status;        // the child's exit status: 100 + the run's result, or 7
    const char* line;  // its one diagnostic, or null
  };
  const Case cases[] = {
      {"before the opens", Given::Pipe, false, false, false, 104,
       "TQProcessLink: the parent's lifeline (descriptor 20) hung up before the pipes were open; "
       "the link ends\n"},
      {"open, nothing in R", Given::Pipe, true, false, false, 104,
       "TQProcessLink: the parent's lifeline hung up; the link ends\n"},
      {"open, a socket lifeline", Given::Socket, true, false, false, 104,
       "TQProcessLink: the parent's lifeline hung up; the link ends\n"},
      {"open, a frame still in R", Given::Pipe, true, true, false, 7, nullptr},
      {"open and held, a frame still in R", Given::Pipe, true, true, true, 7, nullptr},
      {"open and held, nothing in R", Given::Pipe, true, false, true, 104,
       "TQProcessLink: the parent's lifeline hung up; the link ends\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TQProcessLinkParent parent;
    std::string error;
    ASSERT_TRUE(parent.createPipes(error)) << error;
    EchoChild child(parent, "20", c.kind, c.held);
    ASSERT_TRUE(child.started());
    if (c.openFirst) {
      ASSERT_TRUE(parent.connect(kTimeoutMs, error)) << error;
      if (!c.held) {
        ASSERT_TRUE(parent.send(message("Ping"), error)) << error;
        Plist answer;
        ASSERT_EQ(parent.receive(answer, kTimeoutMs, error), Receive::Message);
      }
    }
    if (c.exitPending) {
      ASSERT_TRUE(parent.send(message("Exit", 7), error)) << error;
    }
    child.hangUp();
    EXPECT_EQ(child.exitStatus(), std::optional<int>(c.status));
    EXPECT_EQ(child.errors(), c.line ? c.line : "");
  }
}

}  // namespace
