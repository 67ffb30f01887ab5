// The one child-process launcher of the tests: starts a program of the
// build (or a shell) with the environment changed as asked and each
// standard stream where the test wants it, lets the test write to its
// standard input and read its output live, and ends it. Every wait is
// bounded; a child still running when the object goes is ended with
// SIGKILL (by its PID) and reaped.
// Header-only, no test framework. Owned by one test thread; the thread that
// gathers standard error is the object's own.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/PollUntil.h"

extern char** environ;

namespace testsupport {

// Patience for a child's output or end; only reached when something is
// broken, never part of what a test asserts.
inline constexpr double kChildPatienceSeconds = 20;

// Where one standard stream of the child goes.
struct ChildStream {
  enum class Kind { Pipe, Inherit, Null, File, Descriptor };
  Kind kind = Kind::Pipe;
  std::string path;  // Kind::File: read (standard input) or made afresh (output)
  int fd = -1;       // Kind::Descriptor: one of the test's, left open for it

  // A pipe to or from the test (standard error: gathered by a thread).
  static ChildStream pipe() { return {}; }
  // The test's own stream.
  static ChildStream inherit() { return {Kind::Inherit, {}, -1}; }
  static ChildStream null() { return {Kind::Null, {}, -1}; }
  static ChildStream file(std::string path) { return {Kind::File, std::move(path), -1}; }
  static ChildStream descriptor(int fd) { return {Kind::Descriptor, {}, fd}; }
};

struct ChildOptions {
  // Replaces or adds variables; a variable mapped to nullopt is removed.
  std::map<std::string, std::optional<std::string>> env = {};
  // The child starts from no variables at all (only `env`'s), as a parent
  // that passes its own list would start it.
  bool emptyEnvironment = false;
  // Further descriptors of the child: child descriptor -> one of the
  // test's, which stays the test's to close.
  std::map<int, int> descriptors = {};
  ChildStream in = ChildStream::pipe();
  ChildStream out = ChildStream::pipe();
  ChildStream err = ChildStream::pipe();
  // How long a read or wait of this child waits when the call names no time.
  double patience = kChildPatienceSeconds;
};

// How a child ended and what it wrote.
struct ChildResult {
  bool started = false;
  // The exit status; 128 + the signal when a signal ended the child; -1
  // when it did not end in time.
  int status = -1;
  int signal = 0;  // the signal that ended it, 0 when it exited
  std::string out;
  std::string err;
};

// Every read and wait takes its patience in seconds; left out (or
// negative), it is the one the options gave.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {}) {
    start(argv, options);
  }
  ~ChildProcess() {
    closeStdin();
    if (_pid > 0 && !_status) {
      ::kill(_pid, SIGKILL);
      ::waitpid(_pid, nullptr, 0);
    }
    _stopGathering();
    closeStdout();
    if (_pidfd >= 0) ::close(_pidfd);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `argv` (argv[0] a path; no search of $PATH). False when it could
  // not start; started() says the same later.
  bool start(const std::vector<std::string>& argv, const ChildOptions& options = {}) {
    _patience = options.patience;
    std::vector<std::string> envStrings;
    for (char** e = environ; *e && !options.emptyEnvironment; ++e) {
      const std::string entry(*e);
      if (!options.env.count(entry.substr(0, entry.find('=')))) envStrings.push_back(entry);
    }
    for (const auto& [name, value] : options.env)
      if (value) envStrings.push_back(name + "=" + *value);
    std::vector<char*> cargv, cenv;
    for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const std::string& e : envStrings) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    if (argv.empty()) return false;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    const bool wired =
        _wire(actions, options.in, STDIN_FILENO, in, true) &&
        _wire(actions, options.out, STDOUT_FILENO, out, false) &&
        _wire(actions, options.err, STDERR_FILENO, err, false) &&
        std::all_of(options.descriptors.begin(), options.descriptors.end(), [&](const auto& d) {
          return d.second >= 0 &&
                 posix_spawn_file_actions_adddup2(&actions, d.second, d.first) == 0;
        });
    const int spawned =
        wired ? posix_spawn(&_pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) : -1;
    posix_spawn_file_actions_destroy(&actions);
    for (int fd : {in[0], out[1], err[1]})
      if (fd >= 0) ::close(fd);
    _stdin = in[1];
    _stdout = out[0];
    if (spawned != 0) {
      _pid = -1;
      closeStdin();
      closeStdout();
      if (err[0] >= 0) ::close(err[0]);
      return false;
    }
    _pidfd = static_cast<int>(::syscall(SYS_pidfd_open, _pid, 0));
    if (err[0] >= 0) {
      _gather(err[0]);
    } else {
      std::lock_guard<std::mutex> hold(_mutex);
      _errEnded = true;  // standard error goes elsewhere: nothing to wait for
    }
    return true;
  }
  // Takes on a process started elsewhere that is or becomes this process's
  // child (a grandchild whose parent ends, with this process its
  // subreaper): it is waited for and ended like one started here.
  void adopt(pid_t pid) {
    _pid = pid;
    _pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  }

  bool started() const { return _pid > 0; }
  pid_t pid() const { return _pid; }
  // Sends `number` while the child has not been reaped.
  void signal(int number) const {
    if (_pid > 0 && !_status) ::kill(_pid, number);
  }

  // Writes all of `text` to standard input; false when it cannot.
  bool writeStdin(const std::string& text) {
    size_t at = 0;
    while (_stdin >= 0 && at < text.size()) {
      const ssize_t n = ::write(_stdin, text.data() + at, text.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return at == text.size();
  }
  bool writeLine(const std::string& line) { return writeStdin(line + "\n"); }
  void closeStdin() {
    if (_stdin >= 0) ::close(_stdin);
    _stdin = -1;
  }
  // Closes the test's end of standard output, as `| head -1` does once it
  // has its line.
  void closeStdout() {
    if (_stdout >= 0) ::close(_stdout);
    _stdout = -1;
  }

  // The next line of standard output without its newline; nullopt at its
  // end or when `seconds` pass.
  std::optional<std::string> readLine(double seconds = -1) {
    const auto end = _deadline(seconds);
    for (;;) {
      if (const size_t newline = _out.find('\n', _taken); newline != std::string::npos) {
        std::string line = _out.substr(_taken, newline - _taken);
        _taken = newline + 1;
        return line;
      }
      if (!_readSome(end)) return std::nullopt;
    }
  }
  // Standard output from the start, once it holds `count` newlines (or has
  // ended, or `seconds` passed).
  std::string readStdoutLines(size_t count, double seconds = -1) {
    const auto end = _deadline(seconds);
    while (static_cast<size_t>(std::count(_out.begin(), _out.end(), '\n')) < count &&
           _readSome(end)) {
    }
    return _out;
  }
  // Standard output not yet taken by readLine, up to its end (or until
  // `seconds` pass).
  std::string readAll(double seconds = -1) {
    const auto end = _deadline(seconds);
    while (_readSome(end)) {
    }
    std::string rest = _out.substr(_taken);
    _taken = _out.size();
    return rest;
  }

  // Standard error gathered so far (a piped one).
  std::string errors() {
    std::lock_guard<std::mutex> hold(_mutex);
    return _err;
  }
  // True once standard error holds `text`, waiting at most `seconds`.
  bool waitForErrors(const std::string& text, double seconds = -1) {
    std::unique_lock<std::mutex> hold(_mutex);
    _grew.wait_until(hold, _deadline(seconds),
                     [&] { return _err.find(text) != std::string::npos || _errEnded; });
    return _err.find(text) != std::string::npos;
  }
  // Standard error once it has ended (every writer is gone), or what came
  // within `seconds`.
  std::string finalErrors(double seconds = -1) {
    std::unique_lock<std::mutex> hold(_mutex);
    _grew.wait_until(hold, _deadline(seconds), [&] { return _errEnded; });
    return _err;
  }

  // True once the child has ended, within `seconds`; also while it is not
  // this process's child yet (see adopt).
  bool waitForEnd(double seconds = -1) {
    if (seconds < 0) seconds = _patience;
    if (_status) return true;
    if (_pid <= 0) return false;
    if (_pidfd >= 0) {
      pollfd p{_pidfd, POLLIN, 0};
      return testsupport::pollUntil(
          [&] { return ::poll(&p, 1, 0) == 1; }, seconds,
          [&](double left) { ::poll(&p, 1, static_cast<int>(std::min(left, 1.0) * 1000) + 1); });
    }
    return wait(seconds).has_value();
  }
  // The status once the child has ended within `seconds` (as
  // ChildResult::status); nullopt while it runs.
  std::optional<int> wait(double seconds = -1) {
    if (seconds < 0) seconds = _patience;
    if (_status || _pid <= 0) return _status;
    testsupport::sleepUntil(
        [&] {
          int status = 0;
          const pid_t got = ::waitpid(_pid, &status, WNOHANG);
          if (got == _pid) _reaped(status);
          return got == _pid || (got < 0 && errno != EINTR && errno != ECHILD);
        },
        seconds, std::chrono::milliseconds(5));
    return _status;
  }
  // The signal that ended the child; 0 when it exited or runs.
  int endSignal() const { return _signal; }

  // Closes standard input, reads standard output and error to their ends
  // and waits for the child, each within `seconds`.
  ChildResult finish(double seconds = -1) {
    closeStdin();
    ChildResult r;
    r.started = started();
    readAll(seconds);
    r.status = wait(seconds).value_or(-1);
    r.signal = _signal;
    r.out = _out;
    r.err = finalErrors(seconds);
    return r;
  }

 private:
  // `seconds` from now; a negative `seconds` is the child's patience.
  std::chrono::steady_clock::time_point _deadline(double seconds) const {
    if (seconds < 0) seconds = _patience;
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
               std::chrono::duration<double>(seconds));
  }

  // Sets up `target` in the child as `stream` asks; a pipe's two ends go to
  // `ends` (the child's end is closed here once the child has it).
  static bool _wire(posix_spawn_file_actions_t& actions, const ChildStream& stream, int target,
                    int ends[2], bool input) {
    switch (stream.kind) {
      case ChildStream::Kind::Inherit: return true;
      case ChildStream::Kind::Null:
        return posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                                input ? O_RDONLY : O_WRONLY, 0) == 0;
      case ChildStream::Kind::File:
        return posix_spawn_file_actions_addopen(&actions, target, stream.path.c_str(),
                                                input ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC,
                                                0644) == 0;
      case ChildStream::Kind::Descriptor:
        return stream.fd >= 0 && posix_spawn_file_actions_adddup2(&actions, stream.fd, target) == 0;
      case ChildStream::Kind::Pipe:
        if (::pipe2(ends, O_CLOEXEC) != 0) return false;
        return posix_spawn_file_actions_adddup2(&actions, input ? ends[0] : ends[1], target) == 0;
    }
    return false;
  }

  void _reaped(int status) {
    if (WIFEXITED(status)) _status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
      _signal = WTERMSIG(status);
      _status = 128 + _signal;
    }
  }

  // One read of what standard output holds; false at its end or at `end`.
  bool _readSome(std::chrono::steady_clock::time_point end) {
    if (_stdout < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{_stdout, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::read(_stdout, chunk, sizeof chunk);
    if (n <= 0) return false;
    _out.append(chunk, static_cast<size_t>(n));
    return true;
  }

  // Gathers standard error on a thread of its own, so that a chatty child
  // never blocks on it. The thread also ends when told to (a grandchild may
  // hold the pipe open after the child is gone).
  void _gather(int fd) {
    if (::pipe2(_wake, O_CLOEXEC) != 0) _wake[0] = _wake[1] = -1;
    _gatherer = std::thread([this, fd] {
      char chunk[4096];
      for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {_wake[0], POLLIN, 0}};
        if (::poll(p, _wake[0] >= 0 ? 2 : 1, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (p[0].revents == 0) break;  // told to stop
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard<std::mutex> hold(_mutex);
        _err.append(chunk, static_cast<size_t>(n));
        _grew.notify_all();
      }
      ::close(fd);
      std::lock_guard<std::mutex> hold(_mutex);
      _errEnded = true;
      _grew.notify_all();
    });
  }
  void _stopGathering() {
    if (!_gatherer.joinable()) return;
    if (_wake[1] >= 0) {
      const char c = 1;
      (void)!::write(_wake[1], &c, 1);
    }
    _gatherer.join();
    for (int& fd : _wake) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

  pid_t _pid = -1;
  int _pidfd = -1;
  std::optional<int> _status;
  int _signal = 0;
  int _stdin = -1;
  int _stdout = -1;
  double _patience = kChildPatienceSeconds;
  std::string _out;   // all of standard output read so far
  size_t _taken = 0;  // how much of _out readLine has handed out
  std::thread _gatherer;
  int _wake[2] = {-1, -1};
  std::mutex _mutex;
  std::condition_variable _grew;
  std::string _err;        // guarded by _mutex
  bool _errEnded = false;  // guarded by _mutex
};

// Runs `argv` to its end (see ChildProcess::finish).
inline ChildResult runChild(const std::vector<std::string>& argv, const ChildOptions& options = {},
                            double seconds = -1) {
  ChildProcess child(argv, options);
  if (!child.started()) return {};
  return child.finish(seconds);
}

}  // namespace testsupport
