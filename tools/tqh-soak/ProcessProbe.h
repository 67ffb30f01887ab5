// Reads what /proc tells about another process: its resident memory, its
// open descriptors and its threads. Free functions; any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// VmRSS in KiB; nullopt when the process is gone.
std::optional<long> soakResidentKiB(pid_t pid);

// The open descriptors (what each points at) and the threads (their names),
// sorted; empty when the process is gone.
std::vector<std::string> soakDescriptors(pid_t pid);
std::vector<std::string> soakThreads(pid_t pid);

// Where each thread of the process is: for every task its id, name, wchan
// and kernel stack from /proc, then, when `gdb` names a debugger that is
// there and `gdbSeconds` > 0, the user stacks of all threads as the
// debugger prints them (ended by its PID when it takes longer than
// `gdbSeconds`). Meant for a process that is held, just before it is ended.
std::string soakStacks(pid_t pid, const std::string& gdb, int gdbSeconds);

// What `now` holds beyond `before` and lacks of it, as "+x" and "-y" items.
std::string soakDifference(const std::vector<std::string>& before,
                           const std::vector<std::string>& now);
