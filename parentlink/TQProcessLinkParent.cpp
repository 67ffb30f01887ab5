#include "parentlink/TQProcessLinkParent.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/plist/BinaryPlist.h"
#include "platform/wire/FrameIO.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// How long an opener may take to tell that its opens returned once the child
// has ended: an open that the child met returns at once.
constexpr int kOpenerGraceMs = 500;

// Reads from W grow the inbox by at least this much at a time.
constexpr size_t kReadChunk = 64 * 1024;

std::string systemError(const std::string& what) { return what + ": " + strerror(errno); }

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Milliseconds left until `deadline`, for poll(); -1 when there is none.
int remainingMs(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  // Rounded up, so that no wait ends before the time asked for.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
}

std::optional<Clock::time_point> deadlineAfter(int timeoutMs) {
  if (timeoutMs < 0) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

TQProcessLinkChildExit exitFromStatus(int status) {
  TQProcessLinkChildExit exit;
  if (WIFEXITED(status)) {
    exit.exited = true;
    exit.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit.signal = WTERMSIG(status);
  }
  return exit;
}

// A descriptor that becomes readable when the process ends; -1 on kernels
// without process descriptors.
int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

TQProcessLinkParent::~TQProcessLinkParent() { close(kDefaultCloseGraceMs); }

std::optional<TQProcessLinkChildExit> TQProcessLinkParent::close(int graceMs) {
  closeFd(_toChild);
  closeFd(_fromChild);
  closeFd(_lifeline);
  _inbox.clear();
  _inboxStart = 0;
  removePipes();
  if (_pid > 0 && !_exit && !waitForExit(std::max(graceMs, 0))) {
    ::kill(_pid, SIGKILL);
    int status = 0;
    pid_t r;
    do {
      r = waitpid(_pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r == _pid) _exit = exitFromStatus(status);
  }
  closeFd(_pidfd);
  return _exit;
}

bool TQProcessLinkParent::createPipes(std::string& error) {
  const char* tmp = getenv("TMPDIR");
  std::string folder =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tqlink.XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) {
    error = systemError("cannot make a folder for the pipes in " + folder);
    return false;
  }
  _dir = folder;
  _readPipe = _dir + "/to-child";
  _writePipe = _dir + "/from-child";
  for (const std::string* path : {&_readPipe, &_writePipe}) {
    if (mkfifo(path->c_str(), 0600) != 0) {
      error = systemError("cannot make the pipe " + *path);
      removePipes();
      return false;
    }
  }
  return true;
}

void TQProcessLinkParent::removePipes() {
  if (_dir.empty()) return;
  unlink(_readPipe.c_str());
  unlink(_writePipe.c_str());
  rmdir(_dir.c_str());
  _dir.clear();
}

bool TQProcessLinkParent::spawn(const std::vector<std::string>& argv, std::string& error,
                                int standardOutput) {
  if (argv.empty() || _readPipe.empty() || _pid > 0) {
    error = "spawn needs a program, fresh pipes and no child yet";
    return false;
  }
  std::vector<std::string> args{argv[0], "--pipe", _readPipe, _writePipe};
  args.insert(args.end(), argv.begin() + 1, argv.end());
  std::vector<char*> pointers;
  for (std::string& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);

  // The child starts with default signal handling and an empty mask,
  // whatever this process has set for itself.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The lifeline: the child inherits the reading end under its own number
  // (a dup2 onto itself clears close-on-exec in the child only), this
  // process keeps the writing end, close-on-exec, so that no other child
  // holds it and its hang-up means that this process let go or ended.
  int lifeline[2];
  if (pipe2(lifeline, O_CLOEXEC) != 0) {
    error = systemError("cannot make the lifeline");
    posix_spawnattr_destroy(&attributes);
    return false;
  }
  std::vector<std::string> environment;
  const std::string lifelinePrefix = std::string(kTQProcessLinkLifelineVariable) + "=";
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, lifelinePrefix.c_str(), lifelinePrefix.size()) != 0)
      environment.emplace_back(*entry);
  }
  environment.push_back(lifelinePrefix + std::to_string(lifeline[0]));
  std::vector<char*> environmentPointers;
  for (std::string& entry : environment) environmentPointers.push_back(entry.data());
  environmentPointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (standardOutput >= 0)
    posix_spawn_file_actions_adddup2(&actions, standardOutput, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, lifeline[0], lifeline[0]);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0].c_str(), &actions, &attributes, pointers.data(),
                             environmentPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(lifeline[0]);
  if (rc != 0) {
    ::close(lifeline[1]);
    error = "cannot start " + args[0] + ": " + strerror(rc);
    return false;
  }
  _lifeline = lifeline[1];
  _pid = pid;
  _pidfd = openPidfd(pid);
  return true;
}

bool TQProcessLinkParent::_childEnded() {
  if (_exit) return true;
  if (_pid <= 0) return false;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(_pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == _pid) {
    _exit = exitFromStatus(status);
    closeFd(_pidfd);
    return true;
  }
  return false;
}

std::optional<TQProcessLinkChildExit> TQProcessLinkParent::waitForExit(int timeoutMs) {
  if (_exit || _pid <= 0) return _exit;
  const auto deadline = deadlineAfter(timeoutMs);
  while (!_childEnded()) {
    const int left = remainingMs(deadline);
    if (left == 0) return std::nullopt;
    if (_pidfd >= 0) {
      pollfd p{_pidfd, POLLIN, 0};
      if (poll(&p, 1, left) < 0 && errno != EINTR) return std::nullopt;
    } else {
      // Without a process descriptor, look again at short intervals.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left < 0 ? 10 : left, 10)));
    }
  }
  return _exit;
}

bool TQProcessLinkParent::connect(int timeoutMs, std::string& error) {
  if (_readPipe.empty() || _toChild >= 0 || _fromChild >= 0) {
    error = "connect needs fresh pipes";
    return false;
  }
  return _openBoth(timeoutMs, error);
}

// The opens block until the child opens its ends, so they run on a helper
// thread while this one watches the clock and the child. To give up, this
// thread opens both FIFOs for reading and writing at once (which never
// blocks on Linux and satisfies any open waiting on them), so the helper's
// opens return and it can be joined.
bool TQProcessLinkParent::_openBoth(int timeoutMs, std::string& error) {
  int notify[2];
  if (pipe2(notify, O_CLOEXEC) != 0) {
    error = systemError("cannot make a pipe");
    return false;
  }
  int toChild = -1;
  int fromChild = -1;
  int openErrno = 0;
  const char* failedPath = nullptr;
  std::thread opener([&, doneFd = notify[1]] {
    toChild = open(_readPipe.c_str(), O_WRONLY | O_CLOEXEC);
    if (toChild < 0) {
      openErrno = errno;
      failedPath = _readPipe.c_str();
    } else {
      fromChild = open(_writePipe.c_str(), O_RDONLY | O_CLOEXEC);
      if (fromChild < 0) {
        openErrno = errno;
        failedPath = _writePipe.c_str();
      }
    }
    const uint8_t done = 1;
    while (::write(doneFd, &done, 1) < 0 && errno == EINTR) {
    }
  });

  const auto deadline = deadlineAfter(timeoutMs);
  bool finished = false;
  bool childGone = false;
  for (;;) {
    pollfd fds[2] = {{notify[0], POLLIN, 0}, {_pidfd, POLLIN, 0}};
    const int left = remainingMs(deadline);
    // Without a process descriptor, look at the child at short intervals.
    const int wait = (_pid > 0 && _pidfd < 0) ? (left < 0 ? 50 : std::min(left, 50)) : left;
    const int n = poll(fds, _pidfd >= 0 ? 2 : 1, wait);
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && (fds[0].revents & POLLIN) != 0) {
      finished = true;
      break;
    }
    if (_childEnded()) {
      childGone = true;
      // A child may open both ends and end at once (tqh without a target
      // does): the opens it met have returned or are returning, so the
      // opener is given a moment to tell before it is unblocked.
      pollfd done{notify[0], POLLIN, 0};
      int told;
      while ((told = poll(&done, 1, kOpenerGraceMs)) < 0 && errno == EINTR) {
      }
      finished = told == 1;
      break;
    }
    if (remainingMs(deadline) == 0) break;
  }
  int unblock[2] = {-1, -1};
  if (!finished) {
    unblock[0] = open(_readPipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    unblock[1] = open(_writePipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  }
  opener.join();
  closeFd(unblock[0]);
  closeFd(unblock[1]);
  closeFd(notify[0]);
  closeFd(notify[1]);
  if (finished && toChild >= 0 && fromChild >= 0) {
    _toChild = toChild;
    _fromChild = fromChild;
    return true;
  }
  closeFd(toChild);
  closeFd(fromChild);
  if (finished) {
    error = "cannot open " + std::string(failedPath) + ": " + strerror(openErrno);
  } else if (childGone) {
    error = "the child ended before it opened the pipes";
  } else {
    error = "the child did not open the pipes within " + std::to_string(timeoutMs) + " ms";
  }
  return false;
}

bool TQProcessLinkParent::send(const Plist& dictionary, std::string& error) {
  if (!dictionary || !dictionary->is(PlistType::Dictionary)) {
    error = "a message must be a dictionary";
    return false;
  }
  std::vector<uint8_t> body;
  if (!writeBinaryPlist(dictionary, body)) {
    error = "the message cannot be encoded as a property list";
    return false;
  }
  if (body.size() > kMaxFrameBody) {
    error = "the message takes " + std::to_string(body.size()) + " bytes, above the frame limit";
    return false;
  }
  if (_toChild < 0) {
    error = "the link to the child is closed";
    return false;
  }
  if (!writeFrame(_toChild, body)) {
    error = systemError("writing to the child failed");
    return false;
  }
  return true;
}

bool TQProcessLinkParent::sendBytes(std::span<const uint8_t> bytes, std::string& error) {
  if (_toChild < 0) {
    error = "the link to the child is closed";
    return false;
  }
  if (!writeFully(_toChild, bytes.data(), bytes.size())) {
    error = systemError("writing to the child failed");
    return false;
  }
  return true;
}

void TQProcessLinkParent::closeToChild() { closeFd(_toChild); }

void TQProcessLinkParent::hangUpLifeline() { closeFd(_lifeline); }

void TQProcessLinkParent::closeFromChild() {
  closeFd(_fromChild);
  _inbox.clear();
  _inboxStart = 0;
  _fromEnded = false;
}

TQProcessLinkParent::Receive TQProcessLinkParent::receive(Plist& message, int timeoutMs,
                                                          std::string& error) {
  message.reset();
  if (_fromChild < 0) {
    error = "the link from the child is closed";
    return Receive::Error;
  }
  const auto deadline = deadlineAfter(timeoutMs);
  for (;;) {
    const size_t available = _inbox.size() - _inboxStart;
    uint32_t length = 0;
    if (available >= 4) {
      length = getFrameLength(_inbox.data() + _inboxStart);
      if (length > kMaxFrameBody) {
        error = "the child announced a frame of " + std::to_string(length) +
                " bytes, above the frame limit; the "
                "link cannot be followed";
        return Receive::Oversize;
      }
      if (available - 4 >= length) {
        const std::span<const uint8_t> body(_inbox.data() + _inboxStart + 4, length);
        _inboxStart += 4 + size_t{length};
        Plist decoded = length == 0 ? nullptr : readBinaryPlist(body);
        if (_inboxStart == _inbox.size()) {
          _inbox.clear();
          _inboxStart = 0;
        }
        if (length == 0) continue;
        if (!decoded || !decoded->is(PlistType::Dictionary)) {
          error = "a frame from the child (" + std::to_string(length) +
                  " bytes) is not a property-list "
                  "dictionary; skipped";
          return Receive::NotDictionary;
        }
        message = std::move(decoded);
        return Receive::Message;
      }
    }
    if (_fromEnded) {
      error =
          available == 0 ? "the child closed the link" : "the child closed the link inside a frame";
      return available == 0 ? Receive::End : Receive::Truncated;
    }

    pollfd p{_fromChild, POLLIN, 0};
    const int n = poll(&p, 1, remainingMs(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = systemError("waiting for the child failed");
      return Receive::Error;
    }
    if (n == 0) return Receive::Timeout;
    // Drop the bytes already handed out before growing.
    if (_inboxStart > 0 && _inboxStart >= _inbox.size() / 2) {
      _inbox.erase(_inbox.begin(), _inbox.begin() + static_cast<std::ptrdiff_t>(_inboxStart));
      _inboxStart = 0;
    }
    const size_t want = available >= 4 ? 4 + size_t{length} - available : 4 - available;
    const size_t chunk = std::max(kReadChunk, std::min<size_t>(want, size_t{1} << 20));
    const size_t used = _inbox.size();
    _inbox.resize(used + chunk);
    const ssize_t got = read(_fromChild, _inbox.data() + used, chunk);
    _inbox.resize(used + static_cast<size_t>(std::max<ssize_t>(got, 0)));
    if (got == 0) {
      _fromEnded = true;
    } else if (got < 0 && errno != EINTR && errno != EAGAIN) {
      error = systemError("reading from the child failed");
      return Receive::Error;
    }
  }
}
