// What every tool of the project says about its own command line, in one
// shape: --version prints "NAME VERSION" on standard output; a wrong option
// or a missing argument is one line on standard error that names it and
// points at --help, and the tool exits with kToolUsageStatus.
// Plain functions; any thread (each writes with one call).
#pragma once

#include <string_view>

// The exit status of a tool for a wrong command line.
inline constexpr int kToolUsageStatus = 2;

// Writes "NAME VERSION" and a newline on standard output; answers 0, the
// status to exit with.
int toolPrintVersion(std::string_view name);

// Writes "NAME: PROBLEM (try 'NAME --help')" as one line on standard
// error, the problem made printable (printableText); answers
// kToolUsageStatus.
int toolUsageError(std::string_view name, std::string_view problem);

// Writes `usage` on standard output; answers 0.
int toolPrintHelp(std::string_view usage);
