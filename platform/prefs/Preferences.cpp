// The preferences store: two text files of `KEY = VALUE` lines. No value is
// cached; each lookup reads its file again, which keeps the store safe on
// any thread and lets a test change the files between calls. The only state
// is the set of files and lines already said to be ignored or wrong.
#include "platform/prefs/Preferences.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <set>
#include <span>
#include <system_error>
#include <vector>

#include "platform/prefs/PreferencesLines.h"
#include "platform/runtime/Mutex.h"
#include "platform/runtime/PrintableText.h"
#include "platform/runtime/WriteWithoutWaiting.h"

namespace {

constexpr const char* kGlobalDomainFile = "global.conf";
constexpr const char* kAppDomainFile = "tqh.conf";
constexpr const char* kDefaultMarker = "/SolvaneInternal";
// The most of a domain file that is read; a larger file is an empty domain.
constexpr size_t kMaxFileBytes = 64 * 1024;

// An environment variable counts as set when it is present and not empty.
const char* envValue(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Writes `line` to standard error once per `once` in this process: the
// thresholds are read once each, but the same file is looked at for both,
// and a caller may look again later. The write never waits: a reader of
// standard error that has stopped reading loses the line, and the process
// goes on.
void sayOnce(const std::string& once, const std::string& line) {
  struct Reported {
    Mutex mutex;
    std::set<std::string> said TQ_GUARDED_BY(mutex);
  };
  static Reported* const reported = new Reported;  // never released
  {
    MutexLock lock(reported->mutex);
    if (!reported->said.insert(once).second) return;
  }
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = writeWithoutWaiting(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// "Preferences: ignoring PATH: WHY", once per path.
void reportIgnored(const std::string& path, const std::string& why) {
  sayOnce(path, "Preferences: ignoring " + escapeControlBytes(path) + ": " + why + "\n");
}

std::string systemError(int error) {
  return "cannot be read: " + std::error_code(error, std::generic_category()).message();
}

// What kind of file a mode names, for the line about a file that is not a
// regular one.
const char* fileKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "of an unknown kind";
}

// Closes a descriptor when it goes out of scope.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// The whole text of the domain file at `path`, or nullopt for an empty
// domain. Only a regular file of at most kMaxFileBytes is read. The file is
// opened without blocking (a FIFO with no writer, a device) and checked on
// the open descriptor, so that what is read is what was checked; a missing
// folder or file says nothing, anything else that is not read says why.
std::optional<std::string> readDomainFile(const std::string& path) {
  const Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (file.fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR) reportIgnored(path, systemError(errno));
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) {
    reportIgnored(path, systemError(errno));
    return std::nullopt;
  }
  if (S_ISDIR(st.st_mode)) {
    reportIgnored(path, systemError(EISDIR));
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    reportIgnored(path, std::string("not a regular file but ") + fileKind(st.st_mode));
    return std::nullopt;
  }
  const std::string tooLarge = "larger than " + std::to_string(kMaxFileBytes) + " bytes";
  if (st.st_size > static_cast<off_t>(kMaxFileBytes)) {
    reportIgnored(path, tooLarge + " (" + std::to_string(st.st_size) + ")");
    return std::nullopt;
  }
  // One byte more than allowed tells a file that grew since the check.
  std::string text(kMaxFileBytes + 1, '\0');
  size_t used = 0;
  while (used < text.size()) {
    const ssize_t n = ::read(file.fd, text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      reportIgnored(path, systemError(errno));
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used > kMaxFileBytes) {
    reportIgnored(path, tooLarge);
    return std::nullopt;
  }
  text.resize(used);
  return text;
}

// Says each line of the domain file `name` at `path` that cannot be used
// as it stands, once per file, line and text in the process:
// "Preferences: PATH:LINE: WHY".
void reportProblems(const std::string& path, const char* name, std::string_view text) {
  for (const PreferencesLines::Problem& p : PreferencesLines::problemsOf(name, text)) {
    const std::string at = escapeControlBytes(path) + ":" + std::to_string(p.line);
    sayOnce(path + '\0' + std::to_string(p.line) + '\0' + p.text,
            "Preferences: " + at + ": " + escapeControlBytes(p.why) + "\n");
  }
}

// The value of `key` in the domain file `name`: the text after "=" up to a
// "#" that starts a comment, trimmed; the last line that sets the key wins.
std::optional<std::string> domainValue(const char* name, std::string_view key) {
  const std::string dir = Preferences::directory();
  if (dir.empty()) return std::nullopt;
  const std::string path = dir + "/" + name;
  const std::optional<std::string> text = readDomainFile(path);
  if (!text) return std::nullopt;
  reportProblems(path, name, *text);
  std::optional<std::string> found;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = trim(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.empty() || line.front() == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view lineKey = trim(line.substr(0, eq));
    if (lineKey.empty() || lineKey != key) continue;
    const std::string_view value = line.substr(eq + 1);
    found = std::string(trim(value.substr(0, value.find('#'))));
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

std::optional<std::string> appValue(std::string_view key) {
  return domainValue(kAppDomainFile, key);
}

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

std::optional<int64_t> byteSizeValue(std::string_view text, bool* outOfRange) {
  if (outOfRange) *outOfRange = false;
  std::string_view s = text;
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  const Digits d = readDigits(s, false);
  std::string_view unit = s.substr(d.used);
  while (!unit.empty() && isBlank(unit.front())) unit.remove_prefix(1);
  std::string lowered(unit);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  int shift = 0;
  if (lowered == "k" || lowered == "kib") {
    shift = 10;
  } else if (lowered == "m" || lowered == "mib") {
    shift = 20;
  } else if (lowered == "g" || lowered == "gib") {
    shift = 30;
  } else if (!lowered.empty()) {
    return std::nullopt;
  }
  if (d.overflow || d.value > (std::numeric_limits<int64_t>::max() >> shift)) {
    if (outOfRange) *outOfRange = true;
    return std::nullopt;
  }
  return d.value << shift;
}

bool internalMarkerExists() {
  const char* path = envValue("TQ_INTERNAL_MARKER");
  struct stat st {};
  return ::stat(path ? path : kDefaultMarker, &st) == 0;
}

}  // namespace Preferences
