/*
 * Both variadic calls feed one helper that builds the line in a fixed stack buffer; they differ
 * only in whether its write may wait. The helper escapes nothing, so outside text should go
 * through processLinkPrintable first.
 */
#include "platform/processlink/ProcessLinkDiagnostics.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <algorithm>

#include "platform/runtime/PrintableText.h"
#include "platform/runtime/WriteWithoutWaiting.h"

namespace {

__attribute__((format(printf, 2, 0))) void diagnose(bool mayWait, const char* format,
                                                    va_list args) {
  // Restored on both exits, so reporting an error does not change the errno its caller sees.
  const int savedErrno = errno;
  char line[1024];
  static constexpr char kPrefix[] = "TQProcessLink: ";
  size_t used = sizeof kPrefix - 1;
  std::memcpy(line, kPrefix, used);
  const int n = vsnprintf(line + used, sizeof line - used - 1, format, args);
  // vsnprintf returns the untruncated length: for 2000 characters only 1007 are stored, so used
  // becomes 15 + 1007 = 1022 and the newline still fits.
  if (n > 0) used += std::min<size_t>(static_cast<size_t>(n), sizeof line - used - 2);
  line[used++] = '\n';
  if (!mayWait) {
    // Shorter than PIPE_BUF: a pipe takes it whole or not at all.
    (void)writeWithoutWaiting(STDERR_FILENO, line, used);
    errno = savedErrno;
    return;
  }
  size_t done = 0;
  while (done < used) {
    const ssize_t w = write(STDERR_FILENO, line + done, used - done);
    if (w < 0 && errno == EINTR) continue;
    // Any other failure drops the rest of the line silently.
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  errno = savedErrno;
}

}  // namespace

void processLinkDiagnose(const char* format, ...) {
  va_list args;
  va_start(args, format);
  diagnose(true, format, args);
  va_end(args);
}

void processLinkDiagnoseWithoutWaiting(const char* format, ...) {
  va_list args;
  va_start(args, format);
  diagnose(false, format, args);
  va_end(args);
}

std::string processLinkPrintable(const char* text) {
  if (text == nullptr) return "(null)";
  return escapeControlBytes(text);
}
