// The listening side of the Unix stream sockets that the broker core and
// the device simulator serve: a socket file that only its owner may use.
// AcceptLoop.h accepts and serves the clients.
//
// A free function, no state of its own; any thread.
#pragma once

#include <string>

// A Unix stream socket bound to `path` and listening, its file of mode
// 0600 whatever the umask: whoever else could connect could read what the
// host sends and speak for the device. -1 with the reason in `error` (the
// socket file, if it was made, is removed again).
// REQUIRES: `path` fits a socket address; nothing lies at `path`.
int listenPrivately(const std::string& path, int backlog, std::string& error);
