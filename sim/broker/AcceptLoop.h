// The accepting side of the simulators' Unix stream servers (the broker
// core, the device simulator's control socket): one thread accepts on a
// listening socket and each client is served on a thread of its own, until
// stop(). Neither spins nor stalls when descriptors run out: the waiting
// client stays in the backlog, and a finished client's descriptor and
// thread are given back as soon as it finishes.
//
// Owned by the server that started it; stop() (or destruction) ends it.
// Thread: an accept thread and one thread a client, all its own; `serve`
// runs on the client's thread. stop() from any thread but those.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class AcceptLoop {
 public:
  // One accepted client, as its serving function sees it. The descriptor
  // is the loop's: it is shut down by stop() and closed once `serve`
  // returns, unless the server released it.
  class Connection {
   public:
    int fd() const { return _fd; }
    // The descriptor is the caller's from now on (a socket that becomes
    // something else, handed on): the loop neither shuts it down nor
    // closes it. Answers the descriptor.
    int release();

   private:
    friend class AcceptLoop;
    Connection(AcceptLoop& loop, int fd) : _loop(loop), _fd(fd) {}
    AcceptLoop& _loop;
    const int _fd;
    bool _open = true;  // guarded by _loop._mutex; false once closed or released
    std::thread _thread;
    std::atomic<bool> _done{false};
  };
  using Serve = std::function<void(Connection& connection)>;

  // How long the listening socket is left alone after an accept failed for
  // want of a descriptor or memory, unless a client finishes first.
  static constexpr int kAcceptPauseMilliseconds = 100;

  // Takes `listenFd`, a listening socket (closed by stop(), also when the
  // start fails), and starts accepting on it. Null with the reason in
  // `error`.
  static std::unique_ptr<AcceptLoop> start(int listenFd, Serve serve, std::string& error);
  ~AcceptLoop();  // stop()
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  // Accepts no more: joins the accept thread and closes the listening
  // socket. Clients already accepted go on being served. Idempotent.
  void stopAccepting();
  // stopAccepting(), then shuts down the socket of every client being
  // served (each `serve` must then return) and waits for their threads.
  // Idempotent.
  void stop();

  AcceptLoop(int listenFd, int wakeRead, int wakeWrite, Serve serve);  // use start()

 private:
  void _acceptLoop();
  void _run(const std::shared_ptr<Connection>& connection);
  void _releaseFinished();

  const int _listenFd;
  const int _wakeRead;
  const int _wakeWrite;
  const Serve _serve;
  std::mutex _stopMutex;   // serialises stopAccepting() and stop()
  bool _accepting = true;  // guarded by _stopMutex
  bool _stopped = false;   // guarded by _stopMutex
  std::atomic<bool> _running{true};
  std::thread _acceptThread;
  std::mutex _mutex;
  std::list<std::shared_ptr<Connection>> _clients;  // guarded by _mutex
};
