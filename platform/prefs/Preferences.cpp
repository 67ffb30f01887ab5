// The preferences store: two text files of `KEY = VALUE` lines. Nothing is
// cached; each lookup reads its file again, which keeps the store safe on
// any thread and lets a test change the files between calls.
#include "platform/prefs/Preferences.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <limits>

namespace {

constexpr const char* kGlobalDomainFile = "global.conf";
constexpr const char* kAppDomainFile = "tqh.conf";
constexpr const char* kDefaultMarker = "/SolvaneInternal";

// An environment variable counts as set when it is present and not empty.
const char* envValue(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The value of `key` in the domain file `name`, trimmed; the last line that
// sets the key wins. A missing folder or file is an empty domain.
std::optional<std::string> domainValue(const char* name, std::string_view key) {
  const std::string dir = Preferences::directory();
  if (dir.empty()) return std::nullopt;
  std::ifstream in(dir + "/" + name);
  if (!in) return std::nullopt;
  std::optional<std::string> found;
  std::string raw;
  while (std::getline(in, raw)) {
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view lineKey = trim(line.substr(0, eq));
    if (lineKey.empty() || lineKey != key) continue;
    found = std::string(trim(line.substr(eq + 1)));
  }
  return found;
}

// Digits from the front of `digits` into a value held at the signed bounds.
// REQUIRES: `digits` begins with at least one decimal digit.
struct Digits {
  int64_t value;
  size_t used;
  bool overflow;
};

Digits readDigits(std::string_view digits, bool negative) {
  // Accumulate towards the sign's own side so that INT64_MIN fits.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t v = 0;
  bool overflow = false;
  size_t i = 0;
  for (; i < digits.size() && digits[i] >= '0' && digits[i] <= '9'; ++i) {
    const int d = digits[i] - '0';
    if (overflow) continue;
    if (negative) {
      if (v < (kMin + d) / 10) {
        overflow = true;
        v = kMin;
      } else {
        v = v * 10 - d;
      }
    } else {
      if (v > (kMax - d) / 10) {
        overflow = true;
        v = kMax;
      } else {
        v = v * 10 + d;
      }
    }
  }
  return {v, i, overflow};
}

}  // namespace

namespace Preferences {

std::string directory() {
  if (const char* dir = envValue("TQ_PREFERENCES_DIR")) return dir;
  if (const char* xdg = envValue("XDG_CONFIG_HOME")) return std::string(xdg) + "/tenquil";
  if (const char* home = envValue("HOME")) return std::string(home) + "/.config/tenquil";
  return {};
}

std::optional<int64_t> globalInteger(std::string_view key) {
  const std::optional<std::string> text = domainValue(kGlobalDomainFile, key);
  if (!text) return std::nullopt;
  std::string_view s = *text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  const Digits d = readDigits(s, negative);
  if (d.used != s.size() || d.overflow) return std::nullopt;
  return d.value;
}

std::optional<std::string> appValue(std::string_view key) { return domainValue(kAppDomainFile, key); }

int64_t integerValue(std::string_view text) {
  std::string_view s = text;
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() < '0' || s.front() > '9') return 0;
  return readDigits(s, negative).value;
}

bool internalMarkerExists() {
  const char* path = envValue("TQ_INTERNAL_MARKER");
  struct stat st {};
  return ::stat(path ? path : kDefaultMarker, &st) == 0;
}

}  // namespace Preferences
