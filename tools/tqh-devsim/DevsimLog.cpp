#include "tools/tqh-devsim/DevsimLog.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <mutex>

#include "tools/common/PrintableText.h"

void devsimLog(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  // A command line or a peer's bytes may hold anything: shown printable.
  text = printableText(text);
  timeval now{};
  gettimeofday(&now, nullptr);
  tm parts{};
  gmtime_r(&now.tv_sec, &parts);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d ", parts.tm_hour, parts.tm_min,
                parts.tm_sec, static_cast<int>(now.tv_usec / 1000));
  static std::mutex mutex;
  std::lock_guard<std::mutex> hold(mutex);
  std::fputs(stamp, stderr);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}
