// The CPU time another process has used, for tests that check a process
// waits instead of spinning. Header-only; any thread.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

// The CPU time (user and system) that process `pid` has used, in seconds;
// -1 when it cannot be read.
inline double cpuSecondsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t name = stat.rfind(')');
  if (name == std::string::npos || name + 2 > stat.size()) return -1;
  std::istringstream fields(stat.substr(name + 2));  // after the command's name
  std::vector<std::string> field((std::istream_iterator<std::string>(fields)),
                                 std::istream_iterator<std::string>());
  if (field.size() < 13) return -1;
  // Fields 14 and 15 of the line; the 3rd is the first after the name.
  return static_cast<double>(std::stoull(field[11]) + std::stoull(field[12])) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace testsupport
