/*
 * Runs the daemon as a child process and reaches it in two ways: a thread turns its log into a
 * list of attachment numbers, and a socket client sends command lines and parses the replies.
 * start spawns the child, gives its error pipe to _readErrors and then waits for the first line on
 * standard output. _readErrors fills _handOffs under _mutex and wakes the callers of handOff.
 * running and stop share _status, which is set once the child has been reaped and keeps it from
 * being waited for or signalled again. SoakControl shares no state with the process side; before
 * connect, its command answers lost.
 */
#include "tools/tqh-soak/SoakDevsim.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/wire/FrameIO.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait for ever", so a passed deadline must
// not come out negative.
int msLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// The DeviceID of a log line "... sync #N: handed to PATH", if it is one.
std::optional<uint64_t> handOffOf(const std::string& line) {
  const size_t at = line.find("sync #");
  if (at == std::string::npos) return std::nullopt;
  size_t i = at + 6;
  uint64_t id = 0;
  const size_t digits = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9')
    id = id * 10 + static_cast<uint64_t>(line[i++] - '0');
  // Needs at least one digit and the 13 characters after them: "sync #12: handed to /run/s" gives
  // 12, while "sync #12: closed" and "sync #: handed to /" give nothing.
  if (i == digits || line.compare(i, 13, ": handed to /") != 0) return std::nullopt;
  return id;
}

}  // namespace

// The child is stopped before the join: _readErrors returns only when the write end of the error
// pipe closes, which a running daemon keeps open.
SoakDevsim::~SoakDevsim() {
  if (_pid > 0 && !_status) stop(5000);
  if (_errors.joinable()) _errors.join();
  if (_out >= 0) close(_out);
}

bool SoakDevsim::start(const std::string& binary, const std::vector<std::string>& arguments,
                       const std::string& logPath, int timeoutMs, std::string& error) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    close(out[0]);
    close(out[1]);
    return false;
  }
  const int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 clears close-on-exec on the copies, so the child keeps descriptors 1 and 2 while the pipe
  // ends themselves vanish at its exec.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> pointers;
  for (std::string& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  const int rc = posix_spawn(&_pid, binary.c_str(), &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its own write ends, or reads from the two pipes would never see end of
  // file after the child is gone.
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    _pid = -1;
    error = "cannot start " + binary + ": " + std::strerror(rc);
    close(out[0]);
    close(err[0]);
    if (logFd >= 0) close(logFd);
    return false;
  }
  _out = out[0];
  // Started before the wait for "ready", so that a daemon that logs a lot cannot fill the pipe and
  // stall. The thread owns both descriptors from here and closes them. A false return below leaves
  // the child running for stop or the destructor.
  _errors = std::thread([this, fd = err[0], logFd] { _readErrors(fd, logFd); });

  // The first line on standard output is "ready" once both sockets accept.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string line;
  for (;;) {
    if (const size_t newline = line.find('\n'); newline != std::string::npos) {
      if (line.substr(0, newline) == "ready") return true;
      error = "tqh-devsim printed \"" + line.substr(0, newline) + "\" instead of ready";
      return false;
    }
    pollfd p{_out, POLLIN, 0};
    // One deadline covers all rounds, so each poll gets only what the earlier ones left. A timeout
    // and a poll error end the start alike.
    if (poll(&p, 1, msLeft(deadline)) <= 0) {
      error = "tqh-devsim did not become ready (see " + logPath + ")";
      return false;
    }
    char chunk[256];
    const ssize_t n = read(_out, chunk, sizeof chunk);
    if (n <= 0) {
      error = "tqh-devsim ended before it was ready (see " + logPath + ")";
      return false;
    }
    line.append(chunk, static_cast<size_t>(n));
  }
}

void SoakDevsim::_readErrors(int fd, int logFd) {
  std::string partial;
  char chunk[16 * 1024];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR)) {
    if (n < 0) continue;
    if (logFd >= 0)
      writeFully(logFd, reinterpret_cast<const uint8_t*>(chunk), static_cast<size_t>(n));
    // A line may be split over two reads: "sync #7: han" stays in partial until "ded to /s" and
    // its newline arrive. The erase below drops only the finished lines.
    partial.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t newline; (newline = partial.find('\n', start)) != std::string::npos;
         start = newline + 1) {
      if (const auto id = handOffOf(partial.substr(start, newline - start))) {
        std::lock_guard<std::mutex> hold(_mutex);
        _handOffs.push_back(*id);
        _changed.notify_all();
      }
    }
    partial.erase(0, start);
  }
  close(fd);
  if (logFd >= 0) close(logFd);
  std::lock_guard<std::mutex> hold(_mutex);
  // Wakes handOff at once when the log ends, as no further line can satisfy it.
  _errorsEnded = true;
  _changed.notify_all();
}

std::optional<uint64_t> SoakDevsim::handOff(size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> hold(_mutex);
  _changed.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                    [&] { return _handOffs.size() >= n || _errorsEnded; });
  // Entries are not consumed, so the same n gives the same answer each time, also after the log
  // has ended. n must be at least 1.
  if (_handOffs.size() < n) return std::nullopt;
  return _handOffs[n - 1];
}

bool SoakDevsim::running() {
  if (_pid <= 0 || _status) return false;
  int status = 0;
  if (waitpid(_pid, &status, WNOHANG) == _pid) {
    // A child can be reaped only once, so its status is kept here for a later stop. An end by
    // signal 15 is stored as 128 + 15 = 143.
    _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

int SoakDevsim::stop(int timeoutMs) {
  if (_pid <= 0) return -1;
  if (_status) return *_status;
  kill(_pid, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    const pid_t got = waitpid(_pid, &status, WNOHANG);
    if (got == _pid) {
      _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return *_status;
    }
    // A waitpid error also leaves the loop, rather than polling every 10 ms until the deadline.
    if (got < 0 || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(_pid, SIGKILL);
  // Can block without a limit because SIGKILL cannot be caught. Setting _status afterwards keeps a
  // later call from signalling a process number that the system may have given away.
  waitpid(_pid, nullptr, 0);
  _status = -1;
  return -1;
}

SoakControl::~SoakControl() {
  if (_fd >= 0) close(_fd);
}

bool SoakControl::connect(const std::string& path, std::string& error) {
  sockaddr_un address{};
  // A path as long as sun_path is refused too, so that the zeroed structure still ends the copied
  // name with a null byte.
  if (path.size() >= sizeof address.sun_path) {
    error = "control socket path too long: " + path;
    return false;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  _fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (_fd < 0 || ::connect(_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = "cannot reach the control socket " + path + ": " + std::strerror(errno);
    return false;
  }
  // A daemon that stops answering must not hold the soak for good.
  const timeval patience{30, 0};
  // The limit holds for each read, not for a whole reply. A read that runs out of time returns a
  // negative count, which _nextLine passes on as no line.
  setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  return true;
}

std::optional<std::string> SoakControl::_nextLine() {
  for (;;) {
    if (const size_t newline = _pending.find('\n'); newline != std::string::npos) {
      std::string line = _pending.substr(0, newline);
      // Only the returned line leaves _pending; bytes read beyond it wait for the next call.
      _pending.erase(0, newline + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    char chunk[64 * 1024];
    const ssize_t n = read(_fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    _pending.append(chunk, static_cast<size_t>(n));
  }
}

SoakControl::Reply SoakControl::command(const std::string& line) {
  Reply reply;
  const std::string text = line + "\n";
  if (_fd < 0 || !writeFully(_fd, reinterpret_cast<const uint8_t*>(text.data()), text.size())) {
    reply.lost = true;
    return reply;
  }
  const auto first = _nextLine();
  if (!first) {
    reply.lost = true;
    return reply;
  }
  if (first->rfind("error", 0) == 0) {
    reply.text = first->size() > 6 ? first->substr(6) : "";
    return reply;
  }
  // An answer that is neither "ok" nor "error" counts as lost, with the line kept in text. An
  // "error" answer has both ok and lost false.
  if (first->rfind("ok", 0) != 0) {
    reply.lost = true;
    reply.text = *first;
    return reply;
  }
  reply.ok = true;
  reply.text = first->size() > 3 ? first->substr(3) : "";
  // A listing: "ok N lines" ("ok 1 line"), N lines, "end".
  const size_t space = reply.text.find(' ');
  // "ok 3 lines" leaves the text "3 lines": the space is at 1 and all before it is digits, so 3
  // lines and "end" are read. Any other text is a plain answer.
  if (space != std::string::npos && space > 0 &&
      (reply.text.substr(space) == " lines" || reply.text.substr(space) == " line") &&
      reply.text.find_first_not_of("0123456789") == space) {
    const size_t count = std::stoul(reply.text.substr(0, space));
    for (size_t i = 0; i < count; ++i) {
      const auto item = _nextLine();
      if (!item) {
        // ok is already true here, so a caller has to look at lost as well before it uses the
        // lines.
        reply.lost = true;
        return reply;
      }
      reply.lines.push_back(*item);
    }
    const auto end = _nextLine();
    if (!end || *end != "end") reply.lost = true;
  }
  return reply;
}
