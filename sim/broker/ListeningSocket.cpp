#include "sim/broker/ListeningSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

int listenPrivately(const std::string& path, int backlog, std::string& error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  // bind() makes the file with the umask's mode; nobody can connect before
  // listen(), so narrowing it in between leaves no moment of exposure.
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = "cannot listen on " + path + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  if (chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0 || listen(fd, backlog) != 0) {
    error = "cannot listen on " + path + ": " + std::strerror(errno);
    close(fd);
    unlink(path.c_str());
    return -1;
  }
  return fd;
}

bool makeWakePipe(int fds[2]) { return pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0; }

void wake(int wakeWrite) {
  const char byte = 1;
  while (write(wakeWrite, &byte, 1) < 0 && errno == EINTR) {
  }
}

namespace {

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

}  // namespace

int acceptOrWake(int listenFd, int wakeRead) {
  bool watchListener = true;
  for (;;) {
    pollfd fds[2] = {{wakeRead, POLLIN, 0}, {listenFd, POLLIN, 0}};
    const int ready = poll(fds, watchListener ? 2 : 1, watchListener ? -1 : kAcceptPauseMilliseconds);
    if (ready < 0) {
      // poll itself short of memory: pause without it.
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptPauseMilliseconds));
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
