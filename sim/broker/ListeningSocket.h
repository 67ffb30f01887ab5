// The listening side of the Unix stream sockets that the broker core and
// the device simulator serve: a socket file that only its owner may use,
// and an accept that neither spins nor stalls when descriptors run out.
//
// Free functions, no state of their own; any thread (one accepting thread
// a socket).
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <string>

// A Unix stream socket bound to `path` and listening, its file of mode
// 0600 whatever the umask: whoever else could connect could read what the
// host sends and speak for the device. -1 with the reason in `error` (the
// socket file, if it was made, is removed again).
// REQUIRES: `path` fits a socket address; nothing lies at `path`.
int listenPrivately(const std::string& path, int backlog, std::string& error);

// A pipe whose ends never block, for waking an accepting thread: a byte on
// it ends acceptOrWake(). False with errno set when none can be made.
bool makeWakePipe(int fds[2]);
// Writes one wake-up byte (a full pipe is awake already).
void wake(int wakeWrite);

// Waits for the next client of `listenFd` or for a wake-up byte on
// `wakeRead` (all of them are read). Answers the accepted descriptor
// (close-on-exec), or -1 after a wake-up. When the process has no
// descriptor or buffer left for a client (EMFILE, ENFILE, ENOBUFS, ENOMEM),
// the waiting client stays in the backlog and the listening socket is not
// watched for a pause (kAcceptPause) or until a wake-up, so that the loop
// does not spin; a server that wakes it as each client finishes takes the
// next client as soon as a descriptor is free.
int acceptOrWake(int listenFd, int wakeRead);

inline constexpr int kAcceptPauseMilliseconds = 100;

// Takes the clients that have finished (`done` set) out of `clients`,
// under `mutex`, and joins their threads outside it; whatever else a
// client owns (its descriptor) goes when the last reference does.
// REQUIRES: `mutex` not held; Client has `std::atomic<bool> done` and
// `std::thread thread`.
template <class Client>
void releaseFinishedClients(std::mutex& mutex, std::list<std::shared_ptr<Client>>& clients) {
  std::list<std::shared_ptr<Client>> finished;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = clients.begin(); it != clients.end();) {
      if ((*it)->done.load()) {
        finished.splice(finished.end(), clients, it++);
      } else {
        ++it;
      }
    }
  }
  for (const auto& client : finished)
    if (client->thread.joinable()) client->thread.join();
}
