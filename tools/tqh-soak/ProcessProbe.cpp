#include "tools/tqh-soak/ProcessProbe.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>

namespace {

std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return names;
  while (const dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  closedir(dir);
  return names;
}

}  // namespace

std::optional<long> soakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return std::nullopt;
}

std::vector<std::string> soakDescriptors(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  std::vector<std::string> out;
  for (const std::string& name : entries(folder)) {
    char target[PATH_MAX];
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

std::string soakDifference(const std::vector<std::string>& before,
                           const std::vector<std::string>& now) {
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
