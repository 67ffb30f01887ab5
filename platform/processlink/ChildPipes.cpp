#include "platform/processlink/ChildPipes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/processlink/ParentLifeline.h"
#include "platform/processlink/ProcessLinkDiagnostics.h"
#include "platform/runtime/Mutex.h"

namespace {

// The process that started this one, read before main runs: by the time the
// link opens, a parent that has died would have been replaced by whichever
// process adopted us.
const pid_t gStarter = ::getppid();

void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens `path` with `flags` if it is a FIFO other than `other` (the read
// pipe's, when opening the write pipe) and fills `st` with what it opened;
// -1 with a diagnostic otherwise. The open blocks until the parent has
// opened the other end.
int openFifo(const char* path, int flags, const char* role, struct stat& st,
             const struct stat* other, const char* otherPath) {
  const std::string printable = processLinkPrintable(path);
  auto refuse = [&](const char* reason) {
    processLinkDiagnoseWithoutWaiting("cannot open the %s pipe %s: %s", role, printable.c_str(),
                                      reason);
    return -1;
  };
  auto refuseSame = [&] {
    const std::string otherPrintable = processLinkPrintable(otherPath);
    processLinkDiagnoseWithoutWaiting(
        "cannot open the %s pipe %s: it is the same FIFO as the read pipe %s", role,
        printable.c_str(), otherPrintable.c_str());
    return -1;
  };
  if (::stat(path, &st) != 0) return refuse(strerror(errno));
  if (!S_ISFIFO(st.st_mode)) return refuse("not a FIFO");
  // One FIFO for both ways would hand our own frames back to us as the
  // parent's, and holding both of its ends we would never see the parent go.
  if (other != nullptr && sameFile(st, *other)) return refuseSame();
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return refuse(strerror(errno));
  // The path may have been replaced between the check and the open.
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    ::close(fd);
    return refuse("not a FIFO");
  }
  if (other != nullptr && sameFile(st, *other)) {
    ::close(fd);
    return refuseSame();
  }
  return fd;
}

// A descriptor that becomes readable when the process that started this one
// ends; -1 when there is none to watch (started by init, or no pidfd_open
// on this system). `gone` is set when it has ended already.
int watchStarter(bool& gone) {
  gone = false;
  if (gStarter <= 1) return -1;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, gStarter, 0));
  if (fd < 0) {
    gone = errno == ESRCH;
    return -1;
  }
  // Adopted by another process: the starter has ended, and the number may
  // name another process by now.
  if (::getppid() != gStarter) gone = true;
  return fd;
}

void diagnoseStarterGone() {
  processLinkDiagnoseWithoutWaiting(
      "the process that started this one (pid %d) has ended before the pipes "
      "were open; the link ends",
      static_cast<int>(gStarter));
}

// What the opening thread shares with the caller. Held by both, so that an
// opener left waiting on a FIFO that nobody can reach any more (its path
// removed) keeps what it uses.
struct Opening {
  Opening(const char* r, const char* w) : readPipe(r), writePipe(w) {
    if (::pipe2(wake, O_CLOEXEC) != 0) wake[0] = wake[1] = -1;
  }
  ~Opening() {
    closeFd(wake[0]);
    closeFd(wake[1]);
  }
  Opening(const Opening&) = delete;
  Opening& operator=(const Opening&) = delete;

  const std::string readPipe;
  const std::string writePipe;
  int wake[2];                    // the opener writes kReadOpen, then kDone, to wake[1]
  std::atomic<int> readOpen{-1};  // R, for the caller to watch while W opens
  Mutex mutex;
  // What the opener has handed over, and whether the caller has given up.
  // A descriptor that the opener gets after the caller gave up is the
  // opener's to close.
  int readFd TQ_GUARDED_BY(mutex) = -1;
  int writeFd TQ_GUARDED_BY(mutex) = -1;
  bool finished TQ_GUARDED_BY(mutex) = false;
  bool abandoned TQ_GUARDED_BY(mutex) = false;
};

constexpr char kReadOpen = 'r';
constexpr char kDone = 'd';

void tell(int fd, char what) {
  while (::write(fd, &what, 1) < 0 && errno == EINTR) {
  }
}

// Hands `fd` over unless the caller has given up (then closes it); answers
// whether it was handed over.
bool handOver(Opening& o, int fd, int Opening::*slot, bool last) {
  MutexLock hold(o.mutex);
  if (last) o.finished = true;
  if (o.abandoned) {
    closeFd(fd);
    return false;
  }
  o.*slot = fd;
  return true;
}

// Once handed over, R is the caller's: the opener keeps only what it needs
// of it, its identity.
void runOpener(const std::shared_ptr<Opening>& o) {
  struct stat readSt {};
  struct stat writeSt {};
  const int readFd = openFifo(o->readPipe.c_str(), O_RDONLY, "read", readSt, nullptr, nullptr);
  if (readFd < 0 || !handOver(*o, readFd, &Opening::readFd, false)) {
    handOver(*o, -1, &Opening::writeFd, true);
  } else {
    o->readOpen.store(readFd);
    tell(o->wake[1], kReadOpen);
    const int writeFd =
        openFifo(o->writePipe.c_str(), O_WRONLY, "write", writeSt, &readSt, o->readPipe.c_str());
    handOver(*o, writeFd, &Opening::writeFd, true);
  }
  tell(o->wake[1], kDone);
}

enum class Gone { No, Starter, Lifeline, Patience, ReadPipeClosed };

// Whether the opener tells kDone within `ms` milliseconds.
bool openerDoneWithin(Opening& o, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd wake = {o.wake[0], POLLIN, 0};
    const int n = ::poll(&wake, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char what = 0;
    if (::read(o.wake[0], &what, 1) == 1 && what == kDone) return true;
  }
}

// How long an R that hung up, a starter that ended or a lifeline that hung
// up leaves the opener to tell that W is open: a parent that got through its
// open of W (which the opener's open meets at the same moment) may close R,
// remove the pipes' names and end at once, before the opener has handed W
// over.
constexpr int kDoneGraceMs = 500;

// What the caller watches of the parent while the opener waits: the starter
// (-1: none), the lifeline (-1: none) and, when neither is there, how long
// it waits at most.
struct ParentWatch {
  int starter = -1;
  int lifeline = -1;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Waits for the opener to finish, the starter to end, the lifeline's
// hang-up, R's hang-up or the deadline.
Gone watchOpening(Opening& o, ParentWatch watch) {
  for (;;) {
    // R, once open, is watched for its hang-up only: frames the parent
    // sends early stay in the pipe for the reader.
    const int r = o.readOpen.load();
    pollfd fds[4] = {
        {o.wake[0], POLLIN, 0}, {watch.starter, POLLIN, 0}, {r, 0, 0}, {watch.lifeline, 0, 0}};
    int timeout = -1;
    if (watch.deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *watch.deadline - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<long long>(left.count(), 0));
    }
    const int n = ::poll(fds, 4, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Gone::No;  // cannot watch: wait for the opens as they are
    }
    if ((fds[0].revents & POLLIN) != 0) {
      char what = 0;
      if (::read(o.wake[0], &what, 1) == 1 && what == kDone) return Gone::No;
      continue;
    }
    // A parent that got through its open of W (which the opener's open
    // meets at the same moment) may end, or let go of its lifeline, at once,
    // with its frames in R: the opener is given the grace to tell that W is
    // open, as for R's hang-up below.
    if (watch.starter >= 0 && (fds[1].revents & POLLIN) != 0)
      return openerDoneWithin(o, kDoneGraceMs) ? Gone::No : Gone::Starter;
    if (watch.lifeline >= 0 && lifelineHungUp(fds[3].revents))
      return openerDoneWithin(o, kDoneGraceMs) ? Gone::No : Gone::Lifeline;
    // Closed under us (it is the library's, so only by a fault elsewhere):
    // watched no more, rather than polled in a busy loop.
    if ((fds[3].revents & POLLNVAL) != 0) watch.lifeline = -1;
    if (r >= 0 && (fds[2].revents & (POLLHUP | POLLERR)) != 0)
      return openerDoneWithin(o, kDoneGraceMs) ? Gone::No : Gone::ReadPipeClosed;
    if (n == 0 && watch.deadline && std::chrono::steady_clock::now() >= *watch.deadline)
      return Gone::Patience;
  }
}

// W opened for writing without waiting: a descriptor when someone reads it
// right now (the parent got through its open of W, whatever the opener has
// seen of it yet), else -1. Checked as the opener checks it, and blocking,
// as the opener's would be.
int writePipeIfRead(const char* path, int readFd) {
  const int fd = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  struct stat readSt {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || ::fstat(readFd, &readSt) != 0 ||
      sameFile(st, readSt) || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

ChildPipesOpened openChildPipes(const char* readPipe, const char* writePipe, int& readFd,
                                int& writeFd) {
  bool starterGone = false;
  ParentWatch watch;
  watch.starter = watchStarter(starterGone);
  if (starterGone) {
    closeFd(watch.starter);
    diagnoseStarterGone();
    return ChildPipesOpened::ParentGone;
  }
  watch.lifeline = parentLifeline();
  // A parent that left nothing to watch gets a bounded wait, not one for good.
  if (watch.starter < 0 && watch.lifeline < 0)
    watch.deadline = std::chrono::steady_clock::now() + openPatience();
  auto o = std::make_shared<Opening>(readPipe, writePipe);
  std::thread opener;
  if (o->wake[0] >= 0) {
    try {
      opener = std::thread([o] { runOpener(o); });
    } catch (const std::system_error&) {
    }
  }
  Gone gone = Gone::No;
  int r = -1;
  int w = -1;
  if (!opener.joinable()) {
    runOpener(o);  // no thread to open with: open here, with nothing watched meanwhile
  } else {
    gone = watchOpening(*o, watch);
    if (gone == Gone::No) opener.join();
  }
  if (gone != Gone::No) {
    // The parent may have opened W an instant ago, before the opener could
    // tell: a reader on W now means the link is open after all.
    const int probe = o->readOpen.load() >= 0 ? writePipeIfRead(writePipe, o->readOpen.load()) : -1;
    bool finished;
    {
      MutexLock hold(o->mutex);
      o->abandoned = true;
      finished = o->finished;
      r = std::exchange(o->readFd, -1);
      w = std::exchange(o->writeFd, -1);
    }
    if (finished) {
      gone = Gone::No;  // the opener's outcome stands
      closeFd(probe);
    } else if (r >= 0 && probe >= 0) {
      gone = Gone::No;
      w = probe;
    } else {
      closeFd(probe);
      closeFd(r);
      r = -1;
    }
    // Opening a FIFO for reading and writing at once never blocks and
    // satisfies an open waiting on it either way, so the opener's pending
    // open returns; what it gets now is its own to close. When a path no
    // longer leads to its FIFO, the opener may wait for good: it is left
    // to it.
    const int unblockRead = finished ? -1 : ::open(readPipe, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    const int unblockWrite = finished ? -1 : ::open(writePipe, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (finished || (unblockRead >= 0 && unblockWrite >= 0)) {
      opener.join();
    } else {
      opener.detach();
    }
    closeFd(unblockRead);
    closeFd(unblockWrite);
  } else {
    MutexLock hold(o->mutex);
    r = o->readFd;
    w = o->writeFd;
  }
  closeFd(watch.starter);
  if (gone == Gone::Starter) {
    diagnoseStarterGone();
    return ChildPipesOpened::ParentGone;
  }
  if (gone == Gone::Lifeline) {
    processLinkDiagnoseWithoutWaiting(
        "the parent's lifeline (descriptor %d) hung up before the pipes were open; "
        "the link ends",
        parentLifeline());
    return ChildPipesOpened::ParentGone;
  }
  if (gone == Gone::Patience) {
    processLinkDiagnoseWithoutWaiting(
        "the pipes were not open within %s, and there is no parent to watch (no "
        "lifeline, no process that started this one); the link ends",
        openPatienceText());
    return ChildPipesOpened::ParentGone;
  }
  if (gone == Gone::ReadPipeClosed) {
    const std::string printable = processLinkPrintable(readPipe);
    processLinkDiagnoseWithoutWaiting(
        "the parent closed the read pipe %s before the write pipe was open; the "
        "link ends",
        printable.c_str());
    return ChildPipesOpened::ParentGone;
  }
  if (r < 0 || w < 0) {
    closeFd(r);
    return ChildPipesOpened::Failed;
  }
  readFd = r;
  writeFd = w;
  return ChildPipesOpened::Open;
}
