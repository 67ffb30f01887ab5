#include "tools/tqh-devsim/ControlServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/wire/FrameIO.h"
#include "sim/broker/AcceptLoop.h"
#include "sim/broker/ListeningSocket.h"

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
  const bool answers =
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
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
  auto server = std::make_unique<ControlServer>(path, std::move(handler));
  server->_accept = AcceptLoop::start(
      fd, [raw = server.get()](AcceptLoop::Connection& client) { raw->_serve(client.fd()); },
      error);
  if (!server->_accept) {
    unlink(path.c_str());
    return nullptr;
  }
  return server;
}

ControlServer::ControlServer(std::string path, Handler handler)
    : _path(std::move(path)), _handler(std::move(handler)) {}

ControlServer::~ControlServer() { stop(); }

void ControlServer::stop() {
  if (!_accept || _stopped.exchange(true)) return;
  _accept->stopAccepting();
  unlink(_path.c_str());
  _accept->stop();
}

void ControlServer::_serve(int fd) {
  std::string pending;
  size_t scanned = 0;  // bytes of `pending` known to hold no newline
  char chunk[64 * 1024];
  for (;;) {
    const size_t newline = pending.find('\n', scanned);
    if (newline == std::string::npos) {
      if (pending.size() > kMaxLine) {
        const std::string reply = "error a command line may not be longer than " +
                                  std::to_string(kMaxLine) + " bytes; closing\n";
        writeFully(fd, reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
        break;
      }
      scanned = pending.size();
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(chunk, static_cast<size_t>(n));
      continue;
    }
    std::string line = pending.substr(0, newline);
    pending.erase(0, newline + 1);
    scanned = 0;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string reply = _handler(line);
    if (!writeFully(fd, reinterpret_cast<const uint8_t*>(reply.data()), reply.size())) break;
  }
  // The accept loop closes the socket now: the client sees the end.
}
