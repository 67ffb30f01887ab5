// Fixtures for the logging tests: a temporary folder, environment variables
// set for one test, a datagram socket that stands in for the system log, and
// a child process whose standard streams the test reads live.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

#include "support/PollUntil.h"
#include "support/TempDir.h"

extern char** environ;

namespace logtest {

// Upper bound for waiting on a child or a datagram; only reached when
// something is broken, never part of what a test asserts.
constexpr int kPatienceMs = 20000;

// The tests' one temporary folder (support/TempDir.h), by the name the
// logging tests use.
using TempDir = testsupport::TempDir;

// A program of the build tree, by its path below it ($TQ_BUILD_DIR, else
// the current folder).
inline std::string builtProgram(const std::string& relative) {
  const char* build = std::getenv("TQ_BUILD_DIR");
  return std::string(build ? build : ".") + "/" + relative;
}

// Sets or removes environment variables for one test and restores them after.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const char* value) {
    if (!_saved.count(name)) {
      const char* old = std::getenv(name.c_str());
      _saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : _saved) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> _saved;
};

// A bound Unix datagram socket read by a thread of its own, so that the
// sender never finds it full while the test is busy elsewhere.
class DatagramSink {
 public:
  explicit DatagramSink(std::string path) : _path(std::move(path)) {
    _fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, _path.c_str(), sizeof addr.sun_path - 1);
    _bound = _fd >= 0 && ::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::pipe(_wake) == 0;
    if (_bound) _reader = std::thread([this] { readLoop(); });
  }
  ~DatagramSink() {
    if (_reader.joinable()) {
      char c = 1;
      (void)!::write(_wake[1], &c, 1);
      _reader.join();
    }
    if (_fd >= 0) ::close(_fd);
    if (_wake[0] >= 0) ::close(_wake[0]), ::close(_wake[1]);
    ::unlink(_path.c_str());
  }
  DatagramSink(const DatagramSink&) = delete;
  DatagramSink& operator=(const DatagramSink&) = delete;

  bool bound() const { return _bound; }
  const std::string& path() const { return _path; }

  // Every datagram received so far.
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _datagrams;
  }
  // Waits until at least `count` datagrams have come (or patience ends).
  std::vector<std::string> waitFor(size_t count) {
    testsupport::sleepUntil(
        [&] {
          std::lock_guard<std::mutex> lock(_mutex);
          return _datagrams.size() >= count;
        },
        kPatienceMs / 1000.0, std::chrono::milliseconds(5));
    return received();
  }
  // Every datagram received once the socket holds no more and the reader
  // holds none in hand: after a sender has finished, nothing it sent is
  // missing from this.
  std::vector<std::string> settled() {
    testsupport::sleepUntil(
        [&] {
          pollfd p{_fd, POLLIN, 0};
          const bool pending = ::poll(&p, 1, 0) > 0;
          std::lock_guard<std::mutex> lock(_mutex);
          return !pending && !_busy;
        },
        kPatienceMs / 1000.0, std::chrono::milliseconds(2));
    return received();
  }

 private:
  void readLoop() {
    std::vector<char> buf(1 << 17);
    for (;;) {
      pollfd p[2] = {{_fd, POLLIN, 0}, {_wake[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[0].revents & POLLIN) {
        {
          std::lock_guard<std::mutex> lock(_mutex);
          _busy = true;
        }
        const ssize_t n = ::recv(_fd, buf.data(), buf.size(), MSG_DONTWAIT);
        std::lock_guard<std::mutex> lock(_mutex);
        if (n >= 0) _datagrams.emplace_back(buf.data(), static_cast<size_t>(n));
        _busy = false;
        continue;
      }
      if (p[1].revents) return;
    }
  }

  const std::string _path;
  int _fd = -1;
  int _wake[2] = {-1, -1};
  bool _bound = false;
  std::thread _reader;
  std::mutex _mutex;
  std::vector<std::string> _datagrams;
  bool _busy = false;
};

// A child process with a pipe to its standard input and pipes from its
// standard error and (unless it goes to a file) its standard output.
class ChildProcess {
 public:
  // `env` replaces or adds variables; a variable mapped to nullopt is removed.
  // Standard output goes to `stdoutFile` when given, else to `stdoutFd` (a
  // descriptor of the test's own) when given, else to a pipe that the test
  // reads.
  ChildProcess(const std::vector<std::string>& argv,
               const std::map<std::string, std::optional<std::string>>& env,
               const std::string& stdoutFile = {}, int stdoutFd = -1) {
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('='));
      if (!env.count(name)) envStrings.push_back(entry);
    }
    for (const auto& [name, value] : env) {
      if (value) envStrings.push_back(name + "=" + *value);
    }
    std::vector<char*> cargv, cenv;
    for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const std::string& e : envStrings) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    int in[2], out[2] = {-1, -1}, err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    if (stdoutFile.empty() && stdoutFd < 0 && ::pipe2(out, O_CLOEXEC) != 0) return;
    const int fileFd =
        stdoutFile.empty() ? -1 : ::open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int childOut = fileFd >= 0 ? fileFd : stdoutFd >= 0 ? stdoutFd : out[1];
    _pid = ::fork();
    if (_pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(childOut, 1);
      ::dup2(err[1], 2);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(err[1]);
    if (out[1] >= 0) ::close(out[1]);
    if (fileFd >= 0) ::close(fileFd);
    _stdin = in[1];
    _stdout = out[0];
    _stderr = err[0];
  }
  ~ChildProcess() {
    closeStdin();
    closeStdout();
    if (_stderr >= 0) ::close(_stderr);
    if (_pid > 0 && !_reaped) {
      ::kill(_pid, SIGKILL);
      ::waitpid(_pid, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return _pid > 0; }
  pid_t pid() const { return _pid; }

  // Writes all of `text` to the child's standard input; false when it cannot.
  bool writeStdin(const std::string& text) {
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = _stdin < 0 ? -1 : ::write(_stdin, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  void closeStdin() {
    if (_stdin >= 0) ::close(_stdin);
    _stdin = -1;
  }
  void closeStdout() {
    if (_stdout >= 0) ::close(_stdout);
    _stdout = -1;
  }

  // Reads standard output until it holds `count` newlines or ends.
  std::string readStdoutLines(size_t count) { return readUntil(_stdout, _out, '\n', count); }
  // Reads standard error until it holds `text` or ends.
  std::string readStderrUntil(const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (_err.find(text) == std::string::npos && readSome(_stderr, _err, end)) {
    }
    return _err;
  }

  struct Result {
    int status = -1;  // exit status, or -1 when the child did not exit normally
    int signal = 0;
    std::string out;
    std::string err;
  };
  // Reads both streams to their end and waits for the child.
  Result finish() {
    closeStdin();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (readSome(_stdout, _out, end)) {
    }
    while (readSome(_stderr, _err, end)) {
    }
    Result r;
    int status = 0;
    if (_pid > 0 && ::waitpid(_pid, &status, 0) == _pid) {
      _reaped = true;
      if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    }
    r.out = _out;
    r.err = _err;
    return r;
  }

 private:
  static std::string readUntil(int fd, std::string& buf, char c, size_t count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (static_cast<size_t>(std::count(buf.begin(), buf.end(), c)) < count && readSome(fd, buf, end)) {
    }
    return buf;
  }
  // One read of what is there; false at end of stream or of patience.
  static bool readSome(int fd, std::string& buf, std::chrono::steady_clock::time_point end) {
    if (fd < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }

  pid_t _pid = -1;
  bool _reaped = false;
  int _stdin = -1, _stdout = -1, _stderr = -1;
  std::string _out, _err;
};

// Splits `text` into lines, dropping the newline; a last unterminated piece
// is kept.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace logtest
