// One-line diagnostics of the parent-link library on standard error. The
// library belongs to the platform, not to the system, so it does not log
// through the system's log call. Any thread may call these.
#pragma once

#include <string>

// Writes "TQProcessLink: " and the formatted text as one line with a single
// write, so that lines of concurrent callers never mix. A blocking standard
// error makes the caller wait as any program's would.
void processLinkDiagnose(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The same, for the thread that runs the link: it must go on reading the
// parent's pipe and see its end whatever standard error does, so the line
// is written only if standard error takes it at once, and lost otherwise.
void processLinkDiagnoseWithoutWaiting(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

// `text` made safe for one diagnostic line: control bytes become \xNN.
std::string processLinkPrintable(const char* text);
