#include "sim/broker/AcceptLoop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

namespace {

// Writes one wake-up byte (a full pipe is awake already).
void wake(int wakeWrite) {
  const char byte = 1;
  while (write(wakeWrite, &byte, 1) < 0 && errno == EINTR) {
  }
}

void drain(int wakeRead) {
  char bytes[64];
  for (;;) {
    const ssize_t n = read(wakeRead, bytes, sizeof bytes);
    if (n <= 0 && !(n < 0 && errno == EINTR)) return;  // empty (EAGAIN), or closed
  }
}

// Errors after which accepting again at once would fail the same way.
bool outOfResources(int errnum) {
  return errnum == EMFILE || errnum == ENFILE || errnum == ENOBUFS || errnum == ENOMEM;
}

// Waits for the next client of `listenFd` or for a wake-up byte on
// `wakeRead` (all of them are read). Answers the accepted descriptor
// (close-on-exec), or -1 after a wake-up. When the process has no
// descriptor or buffer left for a client, the waiting client stays in the
// backlog and the listening socket is not watched for a pause or until a
// wake-up, so that the loop does not spin; the loop is woken as each
// client finishes, and takes the next client as soon as a descriptor is
// free.
int acceptOrWake(int listenFd, int wakeRead) {
  bool watchListener = true;
  for (;;) {
    pollfd fds[2] = {{wakeRead, POLLIN, 0}, {listenFd, POLLIN, 0}};
    const int ready =
        poll(fds, watchListener ? 2 : 1, watchListener ? -1 : AcceptLoop::kAcceptPauseMilliseconds);
    if (ready < 0) {
      // poll itself short of memory: pause without it.
      if (errno != EINTR)
        std::this_thread::sleep_for(
            std::chrono::milliseconds(AcceptLoop::kAcceptPauseMilliseconds));
      continue;
    }
    if (fds[0].revents != 0) {
      drain(wakeRead);
      return -1;
    }
    if (!watchListener) {
      watchListener = ready == 0;  // the pause is over: try the backlog again
      continue;
    }
    if (fds[1].revents == 0) continue;
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    // EINTR, or a client that gave up (ECONNABORTED): the next one at once.
    if (outOfResources(errno)) watchListener = false;
  }
}

}  // namespace

int AcceptLoop::Connection::release() {
  std::lock_guard<std::mutex> lock(_loop._mutex);
  _open = false;
  return _fd;
}

std::unique_ptr<AcceptLoop> AcceptLoop::start(int listenFd, Serve serve, std::string& error) {
  int wakeFds[2];
  if (pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    close(listenFd);
    return nullptr;
  }
  auto loop = std::make_unique<AcceptLoop>(listenFd, wakeFds[0], wakeFds[1], std::move(serve));
  try {
    loop->_acceptThread = std::thread([raw = loop.get()] { raw->_acceptLoop(); });
  } catch (const std::system_error& e) {
    error = std::string("cannot start the accept thread: ") + e.what();
    return nullptr;  // the destructor closes the descriptors
  }
  return loop;
}

AcceptLoop::AcceptLoop(int listenFd, int wakeRead, int wakeWrite, Serve serve)
    : _listenFd(listenFd), _wakeRead(wakeRead), _wakeWrite(wakeWrite), _serve(std::move(serve)) {}

AcceptLoop::~AcceptLoop() { stop(); }

void AcceptLoop::stopAccepting() {
  std::lock_guard<std::mutex> stopLock(_stopMutex);
  if (!_accepting) return;
  _accepting = false;
  _running.store(false);
  wake(_wakeWrite);
  if (_acceptThread.joinable()) _acceptThread.join();
  close(_listenFd);
}

void AcceptLoop::stop() {
  stopAccepting();
  std::lock_guard<std::mutex> stopLock(_stopMutex);
  if (_stopped) return;
  _stopped = true;
  std::list<std::shared_ptr<Connection>> clients;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    for (const auto& client : _clients)
      if (client->_open) shutdown(client->_fd, SHUT_RDWR);
    clients.swap(_clients);
  }
  for (const auto& client : clients)
    if (client->_thread.joinable()) client->_thread.join();
  close(_wakeRead);
  close(_wakeWrite);
}

void AcceptLoop::_acceptLoop() {
  for (;;) {
    // Woken by stopAccepting(), and by each client as it finishes, so that
    // its thread is joined then and not only at the next successful accept
    // (which may never come while clients hold every descriptor).
    const int fd = acceptOrWake(_listenFd, _wakeRead);
    if (!_running.load()) {
      if (fd >= 0) close(fd);
      return;
    }
    _releaseFinished();
    if (fd < 0) continue;

    auto client = std::shared_ptr<Connection>(new Connection(*this, fd));
    std::lock_guard<std::mutex> lock(_mutex);
    _clients.push_back(client);
    try {
      client->_thread = std::thread([this, client] { _run(client); });
    } catch (const std::system_error&) {
      // No thread for this client: refuse it rather than end the server.
      _clients.pop_back();
      close(fd);
    }
  }
}

void AcceptLoop::_run(const std::shared_ptr<Connection>& connection) {
  _serve(*connection);
  {
    // Closed here, so that the descriptor is free for the next client at
    // once; under the lock, so that stop() never shuts down a number that
    // was closed (and perhaps reused).
    std::lock_guard<std::mutex> lock(_mutex);
    if (connection->_open) close(connection->_fd);
    connection->_open = false;
  }
  connection->_done.store(true);
  wake(_wakeWrite);  // the accept loop joins this thread now
}

void AcceptLoop::_releaseFinished() {
  std::list<std::shared_ptr<Connection>> finished;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    for (auto it = _clients.begin(); it != _clients.end();) {
      if ((*it)->_done.load()) {
        finished.splice(finished.end(), _clients, it++);
      } else {
        ++it;
      }
    }
  }
  for (const auto& client : finished)
    if (client->_thread.joinable()) client->_thread.join();
}
