#include "tools/tqh-devsim/HandedOffSyncService.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/wire/FrameIO.h"
#include "tools/tqh-devsim/DevsimLog.h"

namespace {

// A connected Unix stream socket to `path`, or -1 with `error` set.
int connectTo(const std::string& path, std::string& error) {
  sockaddr_un address{};
  // Refusing an exact fit keeps room for the terminating zero, which the zeroed `address` supplies
  // after the copy.
  if (path.size() >= sizeof address.sun_path) {
    error = "the path is too long for a Unix socket";
    return -1;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return -1;
  }
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    error = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

void joinUnlessSelf(std::thread& thread) {
  if (!thread.joinable()) return;
  // The closures of the copying threads hold the session, so the last reference can go away on one
  // of them and run the destructor there; a thread that joined itself would deadlock.
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

}  // namespace

std::shared_ptr<HandedOffSyncService> HandedOffSyncService::start(
    int hostFd, uint64_t deviceID, const std::string& servicePath,
    const std::shared_ptr<AttachmentState>& state) {
  const std::string who = "sync #" + std::to_string(deviceID) + ": ";
  std::string error;
  const int serviceFd = connectTo(servicePath, error);
  auto session = std::make_shared<HandedOffSyncService>(hostFd, serviceFd, deviceID, state);
  if (serviceFd < 0) {
    devsimLog(who + "cannot reach the service socket " + servicePath + ": " + error +
              "; closing the host's connection");
    shutdown(hostFd, SHUT_RDWR);
    session->_ended.store(true);
    state->addSession(session);
    return session;
  }
  devsimLog(who + "handed to " + servicePath);
  // Kept by the state before any byte is relayed: whoever sees the relayed
  // bytes must find the session live.
  state->addSession(session);
  session->_running.store(2);
  session->_toService =
      std::thread([session] { session->_copy(session->_hostFd, session->_serviceFd); });
  session->_toHost =
      std::thread([session] { session->_copy(session->_serviceFd, session->_hostFd); });
  return session;
}

HandedOffSyncService::HandedOffSyncService(int hostFd, int serviceFd, uint64_t deviceID,
                                           const std::shared_ptr<AttachmentState>& state)
    : _hostFd(hostFd), _serviceFd(serviceFd), _deviceID(deviceID), _state(state) {}

HandedOffSyncService::~HandedOffSyncService() {
  close();
  joinUnlessSelf(_toService);
  joinUnlessSelf(_toHost);
  ::close(_hostFd);
  if (_serviceFd >= 0) ::close(_serviceFd);
}

bool HandedOffSyncService::sendBytes(std::span<const uint8_t>, std::string& error) {
  error = "the sync service of #" + std::to_string(_deviceID) + " is handed to --service-socket";
  return false;
}

void HandedOffSyncService::close() {
  // The descriptors stay open until destruction, so a shutdown here never
  // meets a reused number.
  _closed.store(true);
  shutdown(_hostFd, SHUT_RDWR);
  if (_serviceFd >= 0) shutdown(_serviceFd, SHUT_RDWR);
}

void HandedOffSyncService::join() {
  for (std::thread* thread : {&_toService, &_toHost})
    if (thread->joinable() && thread->get_id() != std::this_thread::get_id()) thread->join();
}

void HandedOffSyncService::_copy(int from, int to) {
  uint8_t buffer[64 * 1024];
  for (;;) {
    const ssize_t n = read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !writeFully(to, buffer, static_cast<size_t>(n))) break;
  }
  close();
  // fetch_sub() answers the value before the subtraction: 2 for the first thread to finish, 1 for
  // the last.
  if (_running.fetch_sub(1) == 1) {
    devsimLog("sync #" + std::to_string(_deviceID) + ": handed-off connection ended");
    // Set before sessionChanged(), so that code reacting to it finds ended() true.
    _ended.store(true);
    if (const auto state = _state.lock()) state->sessionChanged();
  }
}
