/*
 * Version and help text go to stdout and usage errors to stderr, all through one helper that
 * flushes and hands back the caller's status.
 */
#include "tools/common/ToolCommandLine.h"

#include <cstdio>
#include <string>

#include "platform/runtime/Version.h"
#include "tools/common/PrintableText.h"

namespace {

int writeLine(FILE* stream, const std::string& line, int status) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
  return status;
}

}  // namespace

int toolPrintVersion(std::string_view name) {
  return writeLine(stdout, std::string(name) + " " + kTQVersion + "\n", 0);
}

int toolUsageError(std::string_view name, std::string_view problem) {
  const std::string tool(name);
  // A line break inside the problem comes out as \x0a, so it cannot split the error line.
  return writeLine(stderr, tool + ": " + printableText(problem) + " (try '" + tool + " --help')\n",
                   kToolUsageStatus);
}

// Adds no newline; the usage text must end with its own.
int toolPrintHelp(std::string_view usage) { return writeLine(stdout, std::string(usage), 0); }
