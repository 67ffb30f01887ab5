// The live state on request: SIGUSR1 makes tqh write one line on standard
// error with what it is doing (the host's TQLiveState, documented in
// docs/trace.md); and, on the same thread, tqh's end on SIGTERM, SIGINT and
// SIGHUP. No handler runs: the signals are blocked in every thread and a
// thread of their own takes them with sigwait, forms the line and writes
// it without waiting. So the signal interrupts no system call anywhere,
// and a standard error that nobody reads costs the line, never a thread.
// Thread: call once, on the main thread, before any other thread starts
// (threads inherit the blocked signal).
#pragma once

#include <string>

// What ends the process on SIGTERM, SIGINT or SIGHUP (the signal's
// number), on the signal thread; it does not return.
using TQTraceEndSignalCallback = void (*)(int signal);
// The state line to write on SIGUSR1, without its line end, on the signal
// thread.
using TQTraceStateLineCallback = std::string (*)();

// Blocks SIGUSR1 and starts the thread that answers it with the line that
// `stateLine` gives (none without it). With `onEnd`, the
// same thread also takes SIGTERM, SIGINT and SIGHUP, blocked likewise, and
// calls `onEnd` with the first that comes: the process ends there, in its
// own order (tqh's last line and the trace's end), instead of at once by
// the signal's default action. False when the thread cannot start: one
// line on standard error says why, SIGUSR1 stays blocked (it then changes
// nothing) and the three others are unblocked again, so that they still
// end the process.
bool TQTraceStartStateOnSignal(TQTraceEndSignalCallback onEnd = nullptr,
                               TQTraceStateLineCallback stateLine = nullptr);
