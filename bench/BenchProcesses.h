// What the end-to-end benchmarks need to run tqh and its peers as real
// processes, through their outside interfaces only: a scratch folder and
// the children, both removed on every way out; starting a program behind
// the parent's two FIFOs (the parent's open order); tqh-devsim and its
// control socket; the socket that tqh-devsim hands sync-service
// connections to; plain blocking I/O; a counter that cuts frames out of
// blocks of bytes; and the figures /proc keeps of a process.
//
// One set-up per program (the benchmark's main thread); the I/O helpers and
// BenchFrameCounter may be used on any thread, one counter per stream.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TempDir.h"

extern char** environ;

using BenchClock = std::chrono::steady_clock;
// Patience for anything that should happen soon.
inline constexpr auto kBenchPatience = std::chrono::seconds(20);

// The scratch folder and the children of this program: ended (SIGKILL, by
// their PID) and removed when the program fails, is interrupted, or calls
// cleanUp.
class BenchScratch {
 public:
  static BenchScratch& shared() {
    static BenchScratch scratch;
    return scratch;
  }
  // Makes the folder (mktemp style, under $TMPDIR or /tmp) and installs the
  // handlers of SIGINT and SIGTERM. `program` names the failures.
  void open(const char* program) {
    _program = program;
    _folder.emplace(std::string("tq-") + program);
    if (!_folder->ok()) fail("cannot make a scratch folder");
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, &BenchScratch::_onSignal);
    std::signal(SIGTERM, &BenchScratch::_onSignal);
  }
  const std::string& folder() const {
    static const std::string none;
    return _folder ? _folder->path() : none;
  }
  void adopt(pid_t pid) { _children.push_back(pid); }
  void release(pid_t pid) { std::erase(_children, pid); }
  void cleanUp() {
    for (pid_t pid : _children) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    _children.clear();
    _folder.reset();
  }
  [[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", _program.c_str(), what.c_str());
    cleanUp();
    std::exit(1);
  }

 private:
  static void _onSignal(int) {
    shared().cleanUp();
    std::_Exit(1);
  }
  std::string _program = "bench";
  std::optional<testsupport::TempDir> _folder;
  std::vector<pid_t> _children;
};

[[noreturn]] inline void benchFail(const std::string& what) { BenchScratch::shared().fail(what); }

inline std::string benchSelfFolder() {
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) benchFail("cannot find this program's folder");
  std::string self(buffer, static_cast<size_t>(n));
  return self.substr(0, self.rfind('/'));
}

// A program built beside this one (`relative` to its folder); fails when
// it is not there.
inline std::string benchProgram(const std::string& relative) {
  const std::string path = benchSelfFolder() + "/" + relative;
  if (access(path.c_str(), X_OK) != 0)
    benchFail("missing " + path + " (build the benchmark's target)");
  return path;
}

// Keeps the children off this machine's own install marker and system log.
inline void benchIsolate() {
  const std::string& folder = BenchScratch::shared().folder();
  setenv("TQ_INTERNAL_MARKER", (folder + "/no-marker").c_str(), 1);
  setenv("TQ_SYSLOG_SOCKET", (folder + "/no-syslog").c_str(), 1);
}

inline int benchEnvInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::atoi(text) : fallback;
}

// The value of a command-line argument "NAME=VALUE" given "NAME=", or null.
inline const char* benchOption(const char* arg, const char* name) {
  const size_t n = std::strlen(name);
  return std::strncmp(arg, name, n) == 0 ? arg + n : nullptr;
}

// "a,b,c" as its parts.
inline std::vector<std::string> benchSplit(const std::string& list) {
  std::vector<std::string> parts;
  for (size_t at = 0; at <= list.size();) {
    const size_t comma = std::min(list.find(',', at), list.size());
    parts.push_back(list.substr(at, comma - at));
    at = comma + 1;
  }
  return parts;
}

// ---- plain blocking I/O (SIGPIPE is ignored: a vanished peer is EPIPE)

inline bool benchWriteAll(int fd, const uint8_t* bytes, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Reads what is there, up to `capacity`; waits at most `timeoutMs` for
// something (negative: without limit). 0 at the end or on a timeout
// (`timedOut` tells), -1 on an error.
inline ssize_t benchReadSome(int fd, uint8_t* buffer, size_t capacity, int timeoutMs = -1,
                             bool* timedOut = nullptr) {
  if (timedOut) *timedOut = false;
  if (timeoutMs >= 0) {
    pollfd p{fd, POLLIN, 0};
    int r;
    while ((r = poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    if (r == 0) {
      if (timedOut) *timedOut = true;
      return 0;
    }
  }
  ssize_t n;
  while ((n = read(fd, buffer, capacity)) < 0 && errno == EINTR) {
  }
  return n;
}

// Takes bytes from a descriptor without copying them into this process:
// splice() moves them into a pipe of its own and from there to /dev/null.
// The harness's readers pass the bodies of large frames this way, so that
// at 1 MiB and above a harness end costs less than the one copy a byte
// that a relay's every hop pays twice. Where the kernel cannot splice from
// the descriptor, it reads into a buffer instead.
// One per reading thread.
class BenchDiscarder {
 public:
  BenchDiscarder() {
    if (pipe2(_pipe, O_CLOEXEC) == 0) {
      fcntl(_pipe[1], F_SETPIPE_SZ, 1 << 20);  // best effort: a smaller limit keeps the default
      _null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
  }
  ~BenchDiscarder() {
    for (int fd : {_pipe[0], _pipe[1], _null})
      if (fd >= 0) close(fd);
  }
  BenchDiscarder(const BenchDiscarder&) = delete;
  BenchDiscarder& operator=(const BenchDiscarder&) = delete;

  // Takes at most `length` bytes from `fd`, waiting as read() does; answers
  // as read() does (0 at the end, -1 on an error).
  ssize_t discard(int fd, size_t length) {
    length = std::min<size_t>(length, 1 << 20);
    if (_null >= 0 && _splices) {
      ssize_t n;
      while ((n = splice(fd, nullptr, _pipe[1], nullptr, length, SPLICE_F_MOVE)) < 0 &&
             errno == EINTR) {
      }
      if (n >= 0) {
        for (size_t left = static_cast<size_t>(n); left > 0;) {
          const ssize_t m = splice(_pipe[0], nullptr, _null, nullptr, left, SPLICE_F_MOVE);
          if (m < 0 && errno == EINTR) continue;
          if (m <= 0) return -1;
          left -= static_cast<size_t>(m);
        }
        return n;
      }
      if (errno != EINVAL) return -1;
      _splices = false;  // this descriptor's kind cannot be spliced: read instead
    }
    _buffer.resize(std::min<size_t>(length, 256 * 1024));
    ssize_t n;
    while ((n = read(fd, _buffer.data(), _buffer.size())) < 0 && errno == EINTR) {
    }
    return n;
  }

 private:
  int _pipe[2] = {-1, -1};
  int _null = -1;
  bool _splices = true;
  std::vector<uint8_t> _buffer;
};

// Cuts frames (4-byte little-endian length, then the body) out of a stream
// handed over in blocks of any size. Counts them; with a callback it also
// gathers each body and calls it with the whole frame's body, while
// gathering is on (the default); turned off, it only counts.
class BenchFrameCounter {
 public:
  using OnFrame = std::function<void(const std::vector<uint8_t>& body)>;
  void setOnFrame(OnFrame onFrame) { _onFrame = std::move(onFrame); }
  // REQUIRES: at a frame boundary, or the next body is gathered in part.
  void setGathering(bool gathering) { _gathering = gathering; }
  uint64_t frames() const { return _frames; }
  uint64_t bytes() const { return _bytes; }
  // The body bytes of the current frame still to come, where they are
  // only counted (not gathered); 0 between frames or while gathering.
  uint64_t bodyLeft() const { return _headerHave == 4 && !(_onFrame && _gathering) ? _need : 0; }
  // Counts `n` body bytes (at most bodyLeft()) that were taken unread;
  // answers the frames they completed (0 or 1).
  uint64_t skip(size_t n) {
    _bytes += n;
    _need -= std::min<uint64_t>(n, _need);
    if (_need > 0) return 0;
    _headerHave = 0;
    ++_frames;
    return 1;
  }

  // Feeds `n` bytes; answers the frames completed by them.
  uint64_t feed(const uint8_t* p, size_t n) {
    const uint64_t before = _frames;
    _bytes += n;
    const bool gather = _onFrame && _gathering;
    while (n > 0) {
      // Whole frames that lie in the block are counted by their headers
      // alone: the harness must stay far faster than any middle it measures.
      if (_headerHave == 0 && _need == 0 && !gather) {
        while (n >= 4) {
          const uint64_t length = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                  static_cast<uint32_t>(p[2]) << 16 |
                                  static_cast<uint32_t>(p[3]) << 24;
          if (n - 4 < length) break;
          p += 4 + length;
          n -= 4 + length;
          ++_frames;
        }
        if (n == 0) break;
      }
      if (_headerHave < 4) {
        const size_t take = std::min(n, 4 - _headerHave);
        std::memcpy(_header + _headerHave, p, take);
        _headerHave += take;
        p += take;
        n -= take;
        if (_headerHave < 4) break;
        _need = static_cast<uint32_t>(_header[0]) | static_cast<uint32_t>(_header[1]) << 8 |
                static_cast<uint32_t>(_header[2]) << 16 | static_cast<uint32_t>(_header[3]) << 24;
        _body.clear();
      }
      const size_t take = static_cast<size_t>(std::min<uint64_t>(n, _need));
      if (gather) _body.insert(_body.end(), p, p + take);
      p += take;
      n -= take;
      _need -= take;
      if (_need == 0) {
        _headerHave = 0;
        ++_frames;
        if (gather) _onFrame(_body);
      }
    }
    return _frames - before;
  }

 private:
  OnFrame _onFrame;
  bool _gathering = true;
  uint8_t _header[4] = {};
  size_t _headerHave = 0;
  uint64_t _need = 0;
  std::vector<uint8_t> _body;
  uint64_t _frames = 0;
  uint64_t _bytes = 0;
};

// Frames laid one after another, as many as fit in about `blockBytes`
// (at least one): what one write of a harness carries.
inline std::vector<uint8_t> benchBlockOf(const std::vector<uint8_t>& frame, size_t blockBytes,
                                         size_t* framesInBlock) {
  const size_t count = std::max<size_t>(1, blockBytes / frame.size());
  std::vector<uint8_t> block;
  block.reserve(count * frame.size());
  for (size_t i = 0; i < count; ++i) block.insert(block.end(), frame.begin(), frame.end());
  *framesInBlock = count;
  return block;
}

// ---- children

// Starts `argv` (argv[0] a path) with standard input from /dev/null and
// standard output and error on the given descriptors (-1: /dev/null);
// SIGPIPE back at its default. The child is adopted by the scratch.
inline pid_t benchSpawn(const std::vector<std::string>& argv, int stdoutFd = -1,
                        int stderrFd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (stderrFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (std::string& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) benchFail("cannot start " + argv[0] + ": " + std::strerror(rc));
  BenchScratch::shared().adopt(pid);
  return pid;
}

// Waits at most `patience` for `pid` to end; its wait status, or nullopt
// (then it still runs).
inline std::optional<int> benchWaitFor(pid_t pid, std::chrono::milliseconds patience) {
  const auto deadline = BenchClock::now() + patience;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      BenchScratch::shared().release(pid);
      return status;
    }
    if (r < 0 || BenchClock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

inline void benchKill(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  BenchScratch::shared().release(pid);
}

// Reads lines from `fd` until one contains `text`; false at the end or
// when the patience runs out first.
inline bool benchWaitForLine(int fd, const std::string& text) {
  std::string buffer;
  const auto deadline = BenchClock::now() + kBenchPatience;
  while (buffer.find(text) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - BenchClock::now()).count();
    uint8_t chunk[4096];
    const ssize_t n = left > 0 ? benchReadSome(fd, chunk, sizeof chunk, static_cast<int>(left)) : 0;
    if (n <= 0) return false;
    buffer.append(reinterpret_cast<const char*>(chunk), static_cast<size_t>(n));
  }
  return true;
}

// A program behind the parent's two FIFOs, as the parent starts tqh:
// "PROGRAM --pipe R W ARGS...". The parent opens R for writing, then W for
// reading.
struct BenchParentLink {
  pid_t pid = -1;
  int toChild = -1;    // R, written by the parent
  int fromChild = -1;  // W, read by the parent

  // Closes R (the child reads the end) and waits for the child's exit
  // (killed when it has not ended in time); true when it exited with
  // status 0. Closes W either way.
  bool end() {
    if (toChild >= 0) close(toChild);
    toChild = -1;
    const std::optional<int> status = pid > 0 ? benchWaitFor(pid, kBenchPatience) : std::nullopt;
    if (!status && pid > 0) benchKill(pid);
    if (fromChild >= 0) close(fromChild);
    fromChild = -1;
    pid = -1;
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  }
};

inline BenchParentLink benchStartBehindPipes(const std::string& program, const std::string& name,
                                             const std::vector<std::string>& args,
                                             int stdoutFd = -1) {
  const std::string r = BenchScratch::shared().folder() + "/" + name + ".R";
  const std::string w = BenchScratch::shared().folder() + "/" + name + ".W";
  unlink(r.c_str());
  unlink(w.c_str());
  if (mkfifo(r.c_str(), 0600) != 0 || mkfifo(w.c_str(), 0600) != 0)
    benchFail("cannot make the FIFOs of " + name);
  std::vector<std::string> argv{program, "--pipe", r, w};
  argv.insert(argv.end(), args.begin(), args.end());
  BenchParentLink link;
  link.pid = benchSpawn(argv, stdoutFd);
  // R for writing: without O_NONBLOCK the open would wait for good on a
  // child that died first, so poll for its reader.
  const auto deadline = BenchClock::now() + kBenchPatience;
  while ((link.toChild = ::open(r.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
    if (errno != ENXIO || BenchClock::now() >= deadline ||
        benchWaitFor(link.pid, std::chrono::milliseconds(0)))
      benchFail(program + " did not open its pipes");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  fcntl(link.toChild, F_SETFL, fcntl(link.toChild, F_GETFL) & ~O_NONBLOCK);
  // The child opens W right after R.
  link.fromChild = ::open(w.c_str(), O_RDONLY | O_CLOEXEC);
  if (link.fromChild < 0) benchFail("cannot open " + w);
  unlink(r.c_str());
  unlink(w.c_str());
  return link;
}

// ---- tqh-devsim

inline int benchConnectUnix(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
    return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// tqh-devsim on a broker socket in the scratch folder, handing every
// sync-service connection to `serviceSocket`, with the given devices
// attached at the start.
struct BenchDevsim {
  pid_t pid = -1;
  int out = -1;
  std::string brokerSocket;

  void start(const std::string& devsim, const std::vector<std::string>& devices,
             const std::string& serviceSocket) {
    brokerSocket = BenchScratch::shared().folder() + "/broker.sock";
    std::vector<std::string> argv{devsim, "--socket", brokerSocket, "--service-socket",
                                  serviceSocket};
    for (const std::string& d : devices) {
      argv.push_back("--device");
      argv.push_back(d);
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) benchFail("pipe failed");
    pid = benchSpawn(argv, fds[1]);
    close(fds[1]);
    out = fds[0];
    if (!benchWaitForLine(out, "ready")) benchFail("tqh-devsim did not start");
  }
  // One control command; its reply line ("ok ...", "error ...").
  std::string control(const std::string& line) const {
    const int fd = benchConnectUnix(brokerSocket + ".ctl");
    if (fd < 0) benchFail("cannot reach tqh-devsim's control socket");
    const std::string command = line + "\n";
    std::string reply;
    if (benchWriteAll(fd, reinterpret_cast<const uint8_t*>(command.data()), command.size())) {
      uint8_t chunk[512];
      ssize_t n;
      while (reply.find('\n') == std::string::npos &&
             (n = benchReadSome(fd, chunk, sizeof chunk,
                                static_cast<int>(kBenchPatience.count() * 1000))) > 0)
        reply.append(reinterpret_cast<const char*>(chunk), static_cast<size_t>(n));
    }
    close(fd);
    return reply.substr(0, reply.find('\n'));
  }
  void stop() {
    if (pid < 0) return;
    kill(pid, SIGTERM);
    if (!benchWaitFor(pid, kBenchPatience)) benchKill(pid);
    close(out);
    pid = -1;
  }
};

// The socket that tqh-devsim hands sync-service connections to.
class BenchServiceSocket {
 public:
  explicit BenchServiceSocket(const std::string& path) : _path(path) {
    _fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (_fd < 0 || bind(_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(_fd, 8) != 0)
      benchFail("cannot listen on " + path);
  }
  ~BenchServiceSocket() { close(_fd); }
  BenchServiceSocket(const BenchServiceSocket&) = delete;
  BenchServiceSocket& operator=(const BenchServiceSocket&) = delete;
  const std::string& path() const { return _path; }
  // The next connection, waiting at most `patience`; -1 when none came.
  int accept(std::chrono::milliseconds patience = kBenchPatience) {
    pollfd p{_fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(patience.count())) <= 0) return -1;
    return ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  const std::string _path;
  int _fd = -1;
};

// ---- what /proc keeps of a process

// A field of /proc/PID/status in KiB (VmRSS: resident now, VmHWM: its peak);
// -1 when the process is gone.
inline long benchStatusKiB(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const size_t length = std::strlen(field);
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':')
      return std::strtol(line.c_str() + length + 1, nullptr, 10);
  return -1;
}
inline long benchResidentKiB(pid_t pid) { return benchStatusKiB(pid, "VmRSS"); }
inline long benchPeakResidentKiB(pid_t pid) { return benchStatusKiB(pid, "VmHWM"); }

// Bytes the process has read with read-like calls (rchar of /proc/PID/io).
inline uint64_t benchReadChars(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("rchar:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

// CPU time of every thread of the process, in nanoseconds.
inline uint64_t benchCpuNanoseconds(pid_t pid) {
  uint64_t total = 0;
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream in(task.path() / "schedstat");
    uint64_t run = 0;
    if (in >> run) total += run;
  }
  return total;
}

inline size_t benchThreadCount(pid_t pid) {
  size_t n = 0;
  std::error_code error;
  for (auto it =
           std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error);
       it != std::filesystem::directory_iterator(); ++it)
    ++n;
  return n;
}

// Voluntary and involuntary context switches of every thread: wake-ups.
inline uint64_t benchContextSwitches(pid_t pid) {
  uint64_t total = 0;
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream in(task.path() / "status");
    for (std::string line; std::getline(in, line);)
      if (line.find("ctxt_switches:") != std::string::npos)
        total += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
  }
  return total;
}
