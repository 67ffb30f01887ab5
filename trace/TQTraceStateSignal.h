// The live state on request: SIGUSR1 makes tqh write one line on standard
// error with what it is doing (TQTrace::stateLine, documented in
// docs/trace.md). No handler runs: the signal is blocked in every thread
// and a thread of its own takes it with sigwait, forms the line and writes
// it without waiting. So the signal interrupts no system call anywhere,
// and a standard error that nobody reads costs the line, never a thread.
// Thread: call once, on the main thread, before any other thread starts
// (threads inherit the blocked signal).
#pragma once

// Blocks SIGUSR1 and starts the thread that answers it. False when the
// thread cannot start: one line on standard error says why, and the signal
// stays blocked (it then changes nothing).
bool TQTraceStartStateOnSignal();
