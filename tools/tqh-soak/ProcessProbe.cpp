/*
 * Takes snapshots of another process from outside, by reading its folder under /proc and, for user
 * stacks, by running a debugger as a child process. The process can change or vanish between
 * listing a folder and reading an entry, so a failed read becomes an empty text, a "?" or a
 * missing value instead of an error. Descriptor and thread lists are plain name lists with repeats
 * kept, which lets two of them, taken at different times, be compared by count.
 */
#include "tools/tqh-soak/ProcessProbe.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace {

// A folder that cannot be opened gives an empty list, the same as one without entries. Skipping
// names with a leading dot drops "." and "..".
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return names;
  while (const dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  closedir(dir);
  return names;
}

// Copies to the end of the stream without asking for a size first, as /proc files report a length
// of 0. An unreadable file gives an empty string.
std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the debugger on `pid` with its output in `out`, and ends it (by
// its own PID) when it has not finished in `seconds`.
std::string debuggerStacks(pid_t pid, const std::string& gdb, int seconds) {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/tqh-soak-gdb.XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd < 0) return "(no file for the debugger's output)\n";
  // The name goes at once while the open descriptor keeps the file alive, so nothing is left
  // behind however this ends. A file, unlike a pipe, cannot fill up and block the debugger while
  // the loop below merely polls.
  unlink(path.c_str());
  const std::string target = std::to_string(pid);
  const pid_t child = fork();
  if (child < 0) {
    close(fd);
    return "(the debugger could not be started)\n";
  }
  if (child == 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    execl(gdb.c_str(), gdb.c_str(), "-nx", "-q", "-batch", "-p", target.c_str(), "-ex",
          "thread apply all bt", static_cast<char*>(nullptr));
    // Reached only when execl fails; _exit skips the exit handlers and stream buffers copied from
    // the parent.
    _exit(127);
  }
  std::string ending;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      // Reaps the killed child, which would otherwise stay as a zombie.
      waitpid(child, &status, 0);
      ending = "(the debugger took longer than " + std::to_string(seconds) + " s and was ended)\n";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string text;
  char buffer[4096];
  // The child wrote through the same open file and so moved the shared offset to the end; without
  // the rewind nothing would be read.
  lseek(fd, 0, SEEK_SET);
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return text + ending;
}

}  // namespace

std::optional<long> soakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // For "VmRSS:    5120 kB" the text after the six characters of the key goes to stol, which skips
  // the blanks and stops at " kB", giving 5120.
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return std::nullopt;
}

std::vector<std::string> soakDescriptors(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  std::vector<std::string> out;
  for (const std::string& name : entries(folder)) {
    char target[PATH_MAX];
    // readlink adds no terminator, so the string is built from the returned length. A descriptor
    // closed since the listing gives "?".
    const ssize_t n = readlink((folder + "/" + name).c_str(), target, sizeof target - 1);
    std::string what = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?");
    // Socket and pipe numbers change with every connection; their kind is
    // what tells a leak apart.
    if (what.rfind("socket:", 0) == 0) what = "socket";
    if (what.rfind("pipe:", 0) == 0) what = "pipe";
    out.push_back(what);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> soakThreads(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/task";
  std::vector<std::string> out;
  for (const std::string& task : entries(folder)) {
    std::ifstream comm(folder + "/" + task + "/comm");
    std::string name;
    std::getline(comm, name);
    out.push_back(name.empty() ? "?" : name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string soakStacks(pid_t pid, const std::string& gdb, int gdbSeconds) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/task";
  std::vector<std::string> tasks = entries(folder);
  // Compares as numbers, so thread 999 comes before 1000; as text it would come after.
  std::sort(tasks.begin(), tasks.end(), [](const std::string& a, const std::string& b) {
    return std::atol(a.c_str()) < std::atol(b.c_str());
  });
  std::string text =
      "process " + std::to_string(pid) + ": " + std::to_string(tasks.size()) + " threads\n";
  for (const std::string& task : tasks) {
    const std::string base = folder + "/" + task + "/";
    std::string name = fileText(base + "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    std::string wchan = fileText(base + "wchan");
    std::string state;
    std::istringstream status(fileText(base + "status"));
    // "State:\tS (sleeping)" leaves "S (sleeping)".
    for (std::string line; std::getline(status, line);)
      if (line.rfind("State:", 0) == 0) state = line.substr(line.find_first_not_of(" \t", 6));
    text += "\nthread " + task + " " + name + " (" + state + ") wchan " +
            (wchan.empty() ? "?" : wchan) + "\n";
    const std::string stack = fileText(base + "stack");
    text += stack.empty() ? "(no kernel stack readable)\n" : stack;
  }
  if (gdbSeconds > 0 && !gdb.empty() && access(gdb.c_str(), X_OK) == 0)
    text += "\n" + gdb + " -p " + std::to_string(pid) + " -batch -ex \"thread apply all bt\":\n" +
            debuggerStacks(pid, gdb, gdbSeconds);
  else
    text += "\n(no debugger at " + gdb + ")\n";
  return text;
}

std::string soakDifference(const std::vector<std::string>& before,
                           const std::vector<std::string>& now) {
  // Counts up for `now` and down for `before`, so repeats matter and input order does not. From
  // {pipe, socket} to {/dev/null, socket, socket} the result is "+1 /dev/null, -1 pipe, +1
  // socket", in the map's order.
  std::map<std::string, long> counts;
  for (const std::string& item : now) ++counts[item];
  for (const std::string& item : before) --counts[item];
  std::string text;
  for (const auto& [item, count] : counts) {
    if (count == 0) continue;
    if (!text.empty()) text += ", ";
    text += (count > 0 ? "+" : "-") + std::to_string(count > 0 ? count : -count) + " " + item;
  }
  return text.empty() ? "none" : text;
}
