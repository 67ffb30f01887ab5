#include "platform/processlink/ProcessLinkDiagnostics.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <algorithm>

void processLinkDiagnose(const char* format, ...) {
  const int savedErrno = errno;
  char line[1024];
  static constexpr char kPrefix[] = "TQProcessLink: ";
  size_t used = sizeof kPrefix - 1;
  std::memcpy(line, kPrefix, used);
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(line + used, sizeof line - used - 1, format, args);
  va_end(args);
  if (n > 0) used += std::min<size_t>(static_cast<size_t>(n), sizeof line - used - 2);
  line[used++] = '\n';
  size_t done = 0;
  while (done < used) {
    const ssize_t w = write(STDERR_FILENO, line + done, used - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  errno = savedErrno;
}

std::string processLinkPrintable(const char* text) {
  std::string out;
  if (text == nullptr) return "(null)";
  for (const char* p = text; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f) {
      char escaped[5];
      snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}
