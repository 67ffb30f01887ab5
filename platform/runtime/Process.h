// Small process-wide services of the platform: the absolute time, sleeping
// the calling thread, and ending the process at once.
// Thread: every function may be called from any thread.
#pragma once

// Seconds since 2001-01-01 00:00:00 UTC, from the wall clock.
double absoluteTimeNow();

// Pauses the calling thread; it runs nothing meanwhile.
void sleepMilliseconds(long milliseconds);

// Ends the process at once with `status`, from any thread: no destructors,
// no atexit handlers. Standard output already written stays written.
[[noreturn]] void exitProcessNow(int status);
