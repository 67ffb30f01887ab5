// `tqh-devsim ctl`: sends one command line to the daemon's control socket
// and prints the reply: the text after "ok" (or the lines of a listing) on
// standard output, the text of an error on standard error.
// Runs on the calling thread; no state.
#pragma once

#include <string>
#include <vector>

// Exit statuses of `tqh-devsim ctl`.
inline constexpr int kControlOk = 0;
inline constexpr int kControlRefused = 1;      // the daemon answered "error ..."
inline constexpr int kControlUnreachable = 2;  // no daemon, or no whole reply

// The arguments after "ctl"; answers the exit status. A wrong command line
// counts as unreachable (status 2), with one line on standard error that
// names it; --help prints the client's usage and the commands, status 0.
int runControlClient(const std::vector<std::string>& args);
