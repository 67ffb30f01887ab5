// A parent that dies right after starting its child, and a child that runs
// its program only once that parent is gone, so that the program is adopted
// before its first instruction (the case in which it has no starting
// process to watch). The modes:
//   lifeline_parent library-spawn PROGRAM ARGS...
//       makes the pipes and starts the child with TQProcessLinkParent (so
//       the child has a lifeline), writes "PID R W\n" to descriptor 3 and
//       ends at once, without closing or removing anything
//   lifeline_parent plain-spawn R W PROGRAM ARGS...
//       starts the child with posix_spawn and nothing more (a parent that
//       follows only the platform contract), writes "PID R W\n" to
//       descriptor 3 and ends at once
//   lifeline_parent [--pipe R W] wait-orphaned PID PROGRAM ARGS...
//       (the child of both) waits until PID has ended and this process has
//       been adopted, then runs PROGRAM [--pipe R W] ARGS... in its place
// Exit status 64 on a usage error, 70 when something cannot be done.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "parentlink/TQProcessLinkParent.h"

extern char** environ;

namespace {

std::string self;

void report(pid_t pid, const std::string& r, const std::string& w) {
  const std::string line = std::to_string(pid) + " " + r + " " + w + "\n";
  (void)!write(3, line.data(), line.size());
}

int waitOrphaned(pid_t parent, std::vector<std::string> command) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, parent, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    close(pidfd);
  }
  // Adopted as the parent ends; wait for it to show, within a bound.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (getppid() == parent && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  return 70;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  self = args[0];
  (void)fcntl(3, F_SETFD, FD_CLOEXEC);
  if (args.size() >= 7 && args[1] == "--pipe" && args[4] == "wait-orphaned") {
    std::vector<std::string> command{args[6], "--pipe", args[2], args[3]};
    command.insert(command.end(), args.begin() + 7, args.end());
    return waitOrphaned(static_cast<pid_t>(std::atoi(args[5].c_str())), command);
  }
  if (args.size() >= 4 && args[1] == "wait-orphaned") {
    return waitOrphaned(static_cast<pid_t>(std::atoi(args[2].c_str())),
                        {args.begin() + 3, args.end()});
  }
  const std::string me = std::to_string(getpid());
  if (args.size() >= 3 && args[1] == "library-spawn") {
    // Never destroyed: the process ends as a parent that dies would.
    auto* parent = new TQProcessLinkParent;
    std::string error;
    std::vector<std::string> child{self, "wait-orphaned", me};
    child.insert(child.end(), args.begin() + 2, args.end());
    if (!parent->createPipes(error) || !parent->spawn(child, error)) return 70;
    report(parent->childPid(), parent->readPipe(), parent->writePipe());
    _exit(0);
  }
  if (args.size() >= 5 && args[1] == "plain-spawn") {
    std::vector<std::string> child{self, "wait-orphaned", me, args[4], "--pipe", args[2], args[3]};
    child.insert(child.end(), args.begin() + 5, args.end());
    std::vector<char*> pointers;
    for (std::string& word : child) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, pointers[0], nullptr, nullptr, pointers.data(), environ) != 0) return 70;
    report(pid, args[2], args[3]);
    _exit(0);
  }
  return 64;
}
