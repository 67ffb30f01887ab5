/*
 * Answers line commands on a Unix stream socket. start() clears a stale socket file, listens and
 * launches the accept thread, which gives each connection a Client and a thread running _serve().
 * That thread cuts its input into lines, passes them to the handler and writes the replies back in
 * order. Finishing clients and stop() wake the accept loop through the same pipe.
 */
#include "tools/tqh-devsim/ControlServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <system_error>

#include "platform/wire/FrameIO.h"
#include "sim/broker/ListeningSocket.h"

// Shared by the server's list and the client thread's own closure, so the descriptor closes when
// the last of them lets go. The thread must be joined before that, since destroying a joinable
// std::thread terminates the process.
struct ControlServer::Client {
  explicit Client(int descriptor) : fd(descriptor) {}
  ~Client() { ::close(fd); }
  const int fd;
  std::thread thread;
  std::atomic<bool> done{false};
};

namespace {

bool fillAddress(const std::string& path, sockaddr_un& address) {
  // Zeroing the address supplies the terminator after the copied path, and the size test keeps a
  // byte for it: with a 108-byte sun_path the longest path taken is 107 bytes.
  address = sockaddr_un{};
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

}  // namespace

bool unixSocketAnswers(const std::string& path) {
  sockaddr_un address;
  if (!fillAddress(path, address)) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool answers = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return answers;
}

std::unique_ptr<ControlServer> ControlServer::start(const std::string& path, Handler handler,
                                                    std::string& error) {
  sockaddr_un address;
  if (!fillAddress(path, address)) {
    error = "control socket path is empty or too long: " + path;
    return nullptr;
  }
  struct stat st {};
  // lstat does not follow links, so a symbolic link is refused even when it points at a socket.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error = path + " exists and is not a socket";
      return nullptr;
    }
    if (unixSocketAnswers(path)) {
      error = path + " is in use by a running server";
      return nullptr;
    }
    unlink(path.c_str());
  }
  const int fd = listenPrivately(path, 64, error);
  if (fd < 0) return nullptr;
  int wake[2];
  if (!makeWakePipe(wake)) {
    error = std::string("pipe: ") + std::strerror(errno);
    ::close(fd);
    unlink(path.c_str());
    return nullptr;
  }
  auto server = std::make_unique<ControlServer>(path, fd, wake[0], wake[1], std::move(handler));
  server->_acceptThread = std::thread([raw = server.get()] { raw->_acceptLoop(); });
  return server;
}

ControlServer::ControlServer(std::string path, int listenFd, int wakeRead, int wakeWrite, Handler handler)
    : _path(std::move(path)), _listenFd(listenFd), _wakeRead(wakeRead), _wakeWrite(wakeWrite),
      _handler(std::move(handler)) {}

ControlServer::~ControlServer() { stop(); }

void ControlServer::stop() {
  if (!_running.exchange(false)) return;
  // _running is already false when the wake arrives, so the loop returns instead of accepting
  // again. After the join nothing adds a client or uses the listening descriptor.
  wake(_wakeWrite);
  if (_acceptThread.joinable()) _acceptThread.join();
  ::close(_listenFd);
  unlink(_path.c_str());
  std::list<std::shared_ptr<Client>> clients;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    clients.swap(_clients);
  }
  // shutdown ends a blocked read while the descriptor stays open for its thread. The wake pipe
  // closes last because _serve() writes to it on its way out.
  for (const auto& client : clients) shutdown(client->fd, SHUT_RDWR);
  for (const auto& client : clients)
    if (client->thread.joinable()) client->thread.join();
  ::close(_wakeRead);
  ::close(_wakeWrite);
}

void ControlServer::_acceptLoop() {
  for (;;) {
    // Woken by stop(), and by each client as it finishes, so that its
    // descriptor is closed and its thread joined then, not only at the
    // next successful accept (which may never come while they hold every
    // descriptor).
    const int fd = acceptOrWake(_listenFd, _wakeRead);
    if (!_running.load()) {
      if (fd >= 0) ::close(fd);
      return;
    }
    releaseFinishedClients(_mutex, _clients);
    if (fd < 0) continue;
    auto client = std::make_shared<Client>(fd);
    std::lock_guard<std::mutex> lock(_mutex);
    // Listed before its thread starts, so that a running thread has an entry through which it can
    // be joined.
    _clients.push_back(client);
    try {
      client->thread = std::thread([this, client] { _serve(client); });
    } catch (const std::system_error&) {
      _clients.pop_back();  // no thread for it: refused (its descriptor closes with it)
    }
  }
}

void ControlServer::_serve(const std::shared_ptr<Client>& client) {
  std::string pending;
  size_t scanned = 0;  // bytes of `pending` known to hold no newline
  char chunk[64 * 1024];
  for (;;) {
    // After "list\nhel" the first line is cut off, "hel" stays and scanned becomes 3; when "p\n"
    // arrives, the search resumes at 3 and finds the newline at 4.
    const size_t newline = pending.find('\n', scanned);
    if (newline == std::string::npos) {
      if (pending.size() > kMaxLine) {
        const std::string reply = "error a command line may not be longer than " +
                                  std::to_string(kMaxLine) + " bytes; closing\n";
        writeFully(client->fd, reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
        break;
      }
      scanned = pending.size();
      const ssize_t n = read(client->fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // At the end of the stream an unterminated last line is dropped without being run.
      if (n <= 0) break;
      pending.append(chunk, static_cast<size_t>(n));
      continue;
    }
    std::string line = pending.substr(0, newline);
    pending.erase(0, newline + 1);
    scanned = 0;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string reply = _handler(line);
    if (!writeFully(client->fd, reinterpret_cast<const uint8_t*>(reply.data()), reply.size())) break;
  }
  shutdown(client->fd, SHUT_RDWR);  // the client sees the end now
  client->done.store(true);
  wake(_wakeWrite);  // the accept loop frees the descriptor and the thread now
}
