// The control socket: a Unix stream socket on which each line is one
// command and the handler's text is the reply. Any number of clients at
// once, each on a thread of its own, any number of commands a connection;
// a command that waits holds only its own client.
// Owned by the daemon; stop() (or destruction) ends it.
// Thread: an accept thread and one thread a client, all its own (an
// AcceptLoop); the handler runs on the client's thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "sim/broker/AcceptLoop.h"

class ControlServer {
 public:
  // Answers one command line (without its newline) with the whole reply,
  // each of its lines ending in a newline.
  using Handler = std::function<std::string(const std::string& line)>;

  // Longest command line taken; a longer one is answered with an error and
  // its connection is closed.
  static constexpr size_t kMaxLine = size_t{16} << 20;

  // Listens on `path` (a socket file of mode 0600, whatever the umask),
  // replacing a stale socket file but refusing a path where a live server
  // answers or something other than a socket lies.
  // Null with the reason in `error`.
  static std::unique_ptr<ControlServer> start(const std::string& path, Handler handler,
                                              std::string& error);
  ControlServer(std::string path, Handler handler);  // use start()
  ~ControlServer();                                  // stop()
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Stops accepting, removes the socket file, ends every client connection
  // and waits for the threads (so a handler that waits must be woken
  // first). Idempotent.
  void stop();

 private:
  // Answers the command lines of one client until it goes.
  void _serve(int fd);

  const std::string _path;
  const Handler _handler;
  std::unique_ptr<AcceptLoop> _accept;  // null only while start() runs
  std::atomic<bool> _stopped{false};
};

// Shared by the daemon and its control client: whether a Unix stream
// socket at `path` accepts connections now.
bool unixSocketAnswers(const std::string& path);
