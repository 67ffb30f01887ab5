/*
 * Sums CPU ticks and voluntary switches over the threads in /proc/self/task whose comm matches,
 * reading them one by one while they run, so the totals are no single snapshot.
 */
#include "platform/runtime/ThreadUsage.h"

#include <dirent.h>

#include <fstream>
#include <sstream>

ThreadUsage threadUsage(const std::string& name, bool prefix) {
  ThreadUsage usage;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return usage;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + entry->d_name;
    std::string comm;
    std::getline(std::ifstream(base + "/comm"), comm);
    // The kernel keeps 15 bytes of a thread's name, so an exact match on a longer one finds
    // nothing.
    if (prefix ? comm.rfind(name, 0) != 0 : comm != name) continue;
    ++usage.threads;
    std::string stat;
    std::getline(std::ifstream(base + "/stat"), stat);
    // The name in parentheses may itself hold spaces or ')', so fields are counted from the last
    // one.
    const size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 <= stat.size()) {
      std::istringstream fields(stat.substr(close + 2));
      std::string skip;
      for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
      long user = 0, system = 0;
      fields >> user >> system;
      usage.clockTicks += user + system;
    }
    std::ifstream status(base + "/status");
    for (std::string line; std::getline(status, line);) {
      static const std::string kField = "voluntary_ctxt_switches:";
      // Matching at position 0 keeps out the "nonvoluntary_ctxt_switches:" line.
      if (line.rfind(kField, 0) == 0)
        usage.voluntarySwitches += std::stol(line.substr(kField.size()));
    }
  }
  closedir(tasks);
  return usage;
}
