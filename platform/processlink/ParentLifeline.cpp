#include "platform/processlink/ParentLifeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/processlink/ProcessLinkDiagnostics.h"
#include "platform/runtime/TestSetting.h"

namespace {

// The lifeline as found before main: the descriptor, or -1 with the reason
// its value was ignored (null when the variable is unset).
struct Found {
  int fd = -1;
  const char* refused = nullptr;
  std::string value;  // the variable's value, for the diagnostic
};

Found findLifeline() {
  Found found;
  const char* text = std::getenv(kTQParentLifelineVariable);
  if (text == nullptr) return found;
  found.value = text;
  char* end = nullptr;
  errno = 0;
  const long number = std::strtol(text, &end, 10);
  if (*text < '0' || *text > '9' || *end != '\0' || errno != 0 || number > INT_MAX) {
    found.refused = "not a descriptor number";
    return found;
  }
  const int fd = static_cast<int>(number);
  if (fd <= STDERR_FILENO) {
    found.refused = "a standard stream, which has other work";
    return found;
  }
  struct stat st {};
  if (::fcntl(fd, F_GETFD) < 0 || ::fstat(fd, &st) != 0) {
    found.refused = "no open descriptor";
    return found;
  }
  // Only these tell when their other end is closed.
  if (!S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode)) {
    found.refused = "neither a pipe nor a socket";
    return found;
  }
  (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  found.fd = fd;
  return found;
}

// Read before main runs: by then no descriptor of the process's own can
// have taken a number that the parent meant for an inherited one.
const Found gLifeline = findLifeline();

struct Patience {
  std::chrono::milliseconds value = kTQProcessLinkOpenPatience;
  std::string text;
};

const Patience& patience() {
  static const Patience read = [] {
    Patience p;
    // Held to its range: inherited by a production tqh, no value waits
    // longer than the patience, or so briefly that a slow parent is left.
    if (const std::optional<int64_t> ms =
            readTestSetting("TQ_TEST_OPEN_PATIENCE_MS", kTQProcessLinkShortestOpenPatience.count(),
                            kTQProcessLinkOpenPatience.count(), TQTestSettingOutside::Held)) {
      p.value = std::chrono::milliseconds(*ms);
    }
    p.text = p.value.count() % 1000 == 0 ? std::to_string(p.value.count() / 1000) + " s"
                                         : std::to_string(p.value.count()) + " ms";
    return p;
  }();
  return read;
}

}  // namespace

int parentLifeline() {
  static const bool told = [] {
    if (gLifeline.refused != nullptr) {
      const std::string shown = processLinkPrintable(gLifeline.value.c_str());
      processLinkDiagnoseWithoutWaiting("%s=%s is %s; ignored, no lifeline is watched",
                                        kTQParentLifelineVariable, shown.c_str(),
                                        gLifeline.refused);
    }
    return true;
  }();
  (void)told;
  return gLifeline.fd;
}

std::chrono::milliseconds openPatience() { return patience().value; }

const char* openPatienceText() { return patience().text.c_str(); }
