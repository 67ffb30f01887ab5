#include "platform/processlink/ChildPipes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/processlink/ProcessLinkDiagnostics.h"

namespace {

// The process that started this one, read before main runs: by the time the
// link opens, a parent that has died would have been replaced by whichever
// process adopted us.
const pid_t gStarter = ::getppid();

void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Opens `path` with `flags` if it is a FIFO other than `other` (the read
// pipe, when opening the write pipe); -1 with a diagnostic otherwise. The
// open blocks until the parent has opened the other end.
int openFifo(const char* path, int flags, const char* role, int other, const char* otherPath) {
  const std::string printable = processLinkPrintable(path);
  struct stat st {};
  struct stat otherSt {};
  if (other >= 0 && ::fstat(other, &otherSt) != 0) other = -1;
  auto refuse = [&](const char* reason) {
    processLinkDiagnoseWithoutWaiting("cannot open the %s pipe %s: %s", role, printable.c_str(), reason);
    return -1;
  };
  auto refuseSame = [&] {
    const std::string otherPrintable = processLinkPrintable(otherPath);
    processLinkDiagnoseWithoutWaiting("cannot open the %s pipe %s: it is the same FIFO as the read pipe %s",
                                      role, printable.c_str(), otherPrintable.c_str());
    return -1;
  };
  if (::stat(path, &st) != 0) return refuse(strerror(errno));
  if (!S_ISFIFO(st.st_mode)) return refuse("not a FIFO");
  // One FIFO for both ways would hand our own frames back to us as the
  // parent's, and holding both of its ends we would never see the parent go.
  if (other >= 0 && sameFile(st, otherSt)) return refuseSame();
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
  if (other >= 0 && sameFile(st, otherSt)) {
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
  processLinkDiagnoseWithoutWaiting("the process that started this one (pid %d) has ended before the pipes "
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

  // The caller gives up on the opens. True when the opener had finished
  // already (its outcome stands); otherwise the opener closes whatever it
  // opens, and the caller must not touch readFd and writeFd any more.
  bool abandon() {
    std::lock_guard<std::mutex> hold(mutex);
    abandoned = true;
    return finished;
  }

  const std::string readPipe;
  const std::string writePipe;
  int wake[2];  // the opener writes kReadOpen, then kDone, to wake[1]
  std::atomic<int> readFd{-1};
  std::atomic<int> writeFd{-1};
  std::mutex mutex;
  bool abandoned = false;  // guarded by mutex
  bool finished = false;   // guarded by mutex
};

constexpr char kReadOpen = 'r';
constexpr char kDone = 'd';

void tell(int fd, char what) {
  while (::write(fd, &what, 1) < 0 && errno == EINTR) {
  }
}

bool isAbandoned(Opening& o) {
  std::lock_guard<std::mutex> hold(o.mutex);
  return o.abandoned;
}

void runOpener(const std::shared_ptr<Opening>& o) {
  const int readFd = openFifo(o->readPipe.c_str(), O_RDONLY, "read", -1, nullptr);
  o->readFd.store(readFd);
  tell(o->wake[1], kReadOpen);
  if (readFd >= 0 && !isAbandoned(*o)) {
    o->writeFd.store(openFifo(o->writePipe.c_str(), O_WRONLY, "write", readFd, o->readPipe.c_str()));
  }
  {
    std::lock_guard<std::mutex> hold(o->mutex);
    o->finished = true;
    if (o->abandoned) {
      closeFd(o->readFd.exchange(-1));
      closeFd(o->writeFd.exchange(-1));
    }
  }
  tell(o->wake[1], kDone);
}

enum class Gone { No, Starter, ReadPipeClosed };

// Waits for the opener to finish, the starter to end or R's hang-up.
Gone watchOpening(Opening& o, int starter) {
  for (;;) {
    // R, once open, is watched for its hang-up only: frames the parent
    // sends early stay in the pipe for the reader.
    const int r = o.readFd.load();
    pollfd fds[3] = {{o.wake[0], POLLIN, 0}, {starter, POLLIN, 0}, {r, 0, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return Gone::No;  // cannot watch: wait for the opens as they are
    }
    if ((fds[0].revents & POLLIN) != 0) {
      char what = 0;
      if (::read(o.wake[0], &what, 1) == 1 && what == kDone) return Gone::No;
      continue;
    }
    if (starter >= 0 && (fds[1].revents & POLLIN) != 0) return Gone::Starter;
    if (r >= 0 && (fds[2].revents & (POLLHUP | POLLERR)) != 0) return Gone::ReadPipeClosed;
  }
}

}  // namespace

ChildPipesOpened openChildPipes(const char* readPipe, const char* writePipe, int& readFd, int& writeFd) {
  bool starterGone = false;
  const int starter = watchStarter(starterGone);
  if (starterGone) {
    closeFd(starter);
    diagnoseStarterGone();
    return ChildPipesOpened::ParentGone;
  }
  auto o = std::make_shared<Opening>(readPipe, writePipe);
  std::thread opener;
  if (o->wake[0] >= 0) {
    try {
      opener = std::thread([o] { runOpener(o); });
    } catch (const std::system_error&) {
    }
  }
  Gone gone = Gone::No;
  if (!opener.joinable()) {
    runOpener(o);  // no thread to open with: open here, with nothing watched meanwhile
  } else {
    gone = watchOpening(*o, starter);
    if (gone != Gone::No && o->abandon()) gone = Gone::No;
    if (gone == Gone::No) {
      opener.join();
    } else {
      // Opening a FIFO for reading and writing at once never blocks and
      // satisfies an open waiting on it either way, so the opener's pending
      // open returns. When a path no longer leads to its FIFO, the opener
      // may wait for good: it is left to it, and closes what it opens.
      const int unblockRead = ::open(readPipe, O_RDWR | O_NONBLOCK | O_CLOEXEC);
      const int unblockWrite = ::open(writePipe, O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (unblockRead >= 0 && unblockWrite >= 0) {
        opener.join();
      } else {
        opener.detach();
      }
      closeFd(unblockRead);
      closeFd(unblockWrite);
    }
  }
  closeFd(starter);
  if (gone == Gone::Starter) {
    diagnoseStarterGone();
    return ChildPipesOpened::ParentGone;
  }
  if (gone == Gone::ReadPipeClosed) {
    const std::string printable = processLinkPrintable(readPipe);
    processLinkDiagnoseWithoutWaiting("the parent closed the read pipe %s before the write pipe was open; the "
                                      "link ends",
                                      printable.c_str());
    return ChildPipesOpened::ParentGone;
  }
  const int r = o->readFd.load();
  const int w = o->writeFd.load();
  if (r < 0 || w < 0) {
    closeFd(r);
    return ChildPipesOpened::Failed;
  }
  readFd = r;
  writeFd = w;
  return ChildPipesOpened::Open;
}
