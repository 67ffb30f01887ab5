// Small process-wide services of the platform: the absolute time, sleeping
// the calling thread, and ending the process at once, with a status or as
// a signal ends it.
// Thread: every function may be called from any thread.
#pragma once

// Seconds since 2001-01-01 00:00:00 UTC, from the wall clock.
double absoluteTimeNow();

// Pauses the calling thread; it runs nothing meanwhile.
void sleepMilliseconds(long milliseconds);

// Ends the process at once with `status`, from any thread: no destructors,
// no atexit handlers. Standard output already written stays written.
[[noreturn]] void exitProcessNow(int status);

// The process ends one way only. exitProcessNow, exitProcessBySignal and
// exitProcessCannotGoOn each claim the end first; a thread that comes second
// (another thread's end is already under way) waits for good, so that the
// first end's line and status are the ones the parent sees. A main that
// returns claims it too (claimTheProcessEnd) before it returns.
void claimTheProcessEnd();

// Ends the process at once as `signal`'s default action does (SIGTERM,
// SIGINT, SIGHUP: killed by that signal, which the parent's wait sees), from
// any thread, whatever the signal's disposition and mask were: no
// destructors, no atexit handlers. Should the signal not end the process,
// it exits with 128 + `signal`, as a shell reports such an end.
[[noreturn]] void exitProcessBySignal(int signal);

// The end of a process that cannot go on: its memory ran out, or an
// exception reached the top of a thread with nothing to handle it. Writes
// one fixed line on standard error (the one for an exhausted memory when
// the exception being handled is a std::bad_alloc), without allocating and
// without waiting for standard error, and ends at once with the status
// that setCannotGoOnEnd named: no destructors, no unwinding of other
// threads. Called from a catch block, or as the terminate handler
// (installCannotGoOnEnd).
[[noreturn]] void exitProcessCannotGoOn();
// The lines and the status of exitProcessCannotGoOn. `outOfMemoryLine` and
// `otherLine` are NUL-terminated and must live for the rest of the process.
// REQUIRES: called once, before any other thread starts.
void setCannotGoOnEnd(const char* outOfMemoryLine, const char* otherLine, int status);
// Makes exitProcessCannotGoOn the terminate handler of the process, for an
// exception that leaves a thread's body or a noexcept function: the process
// ends with the line and the status instead of aborting (SIGABRT). A
// terminate without an exception (a programmer's error) still aborts.
void installCannotGoOnEnd();
