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

// Ends the process at once as `signal`'s default action does (SIGTERM,
// SIGINT, SIGHUP: killed by that signal, which the parent's wait sees), from
// any thread, whatever the signal's disposition and mask were: no
// destructors, no atexit handlers. Should the signal not end the process,
// it exits with 128 + `signal`, as a shell reports such an end.
[[noreturn]] void exitProcessBySignal(int signal);
