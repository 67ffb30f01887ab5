#include "platform/runtime/TestSetting.h"

#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

#include "platform/runtime/Mutex.h"
#include "platform/runtime/PrintableText.h"
#include "platform/runtime/WriteWithoutWaiting.h"

namespace {

// One line per setting and value: a reader that asks on every use (the
// broker's reply deadline) must not repeat it.
void sayOnce(const std::string& line) {
  static Mutex* const mutex = new Mutex;
  static std::set<std::string>* const said = new std::set<std::string>;
  {
    MutexLock lock(*mutex);
    if (!said->insert(line).second) return;
  }
  const std::string text = line + " (a setting for tests only)\n";
  (void)writeWithoutWaiting(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

std::optional<int64_t> readTestSetting(const char* name, int64_t least, int64_t most,
                                       TQTestSettingOutside outside) {
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  const std::string shown = std::string(name) + "=" + escapeControlBytes(text);
  // Decimal digits, nothing else: "-1", " 5", "+5" or "5ms" are not read
  // as something the test may not have meant.
  bool whole = true;
  for (const char* p = text; *p; ++p) whole = whole && *p >= '0' && *p <= '9';
  if (!whole) {
    sayOnce(shown + " is not a whole decimal number; not used");
    return std::nullopt;
  }
  const long long value = std::strtoll(text, nullptr, 10);
  // Beyond 64 bits strtoll answers its bound with ERANGE: the same side.
  if (value >= least && value <= most) return value;
  const bool below = value < least;
  const int64_t bound = below ? least : most;
  std::string line = shown + (below ? " is below " : " is above ") + std::to_string(bound) + "; ";
  if (outside == TQTestSettingOutside::Ignored) {
    sayOnce(line + "not used");
    return std::nullopt;
  }
  sayOnce(line + std::to_string(bound) + " is used");
  return bound;
}
