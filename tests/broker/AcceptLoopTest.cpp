// The simulators' accept loop: what it does with a client's descriptor. A
// finished client's socket is closed at once (its peer sees the end without
// waiting for stop()), stop() ends the clients still being served, and a
// socket that a server released (handed on) is neither shut down nor
// closed by the loop.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "broker/BrokerFixture.h"
#include "sim/broker/AcceptLoop.h"
#include "sim/broker/ListeningSocket.h"

namespace {

int connectTo(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True once the peer of `fd` has closed or shut down its end (a read
// answers 0), waiting at most the patience.
bool seesTheEnd(int fd) {
  timeval timeout{static_cast<time_t>(testsupport::kWaitPatienceSeconds), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char byte;
  return read(fd, &byte, 1) == 0;
}

TEST(AcceptLoop, ClosesAFinishedClientAtOnceEndsTheOthersAtStopAndLeavesAReleasedSocketAlone) {
  BrokerTempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.path() + "/loop.sock";
  std::string error;
  const int listenFd = listenPrivately(path, 8, error);
  ASSERT_GE(listenFd, 0) << error;

  // The first byte a client sends says what its serving function does:
  // 'f' returns at once, 'r' releases the socket and returns, 'w' reads
  // until the socket ends.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> released;
  int waiting = 0;
  auto loop = AcceptLoop::start(
      listenFd,
      [&](AcceptLoop::Connection& connection) {
        char what = 0;
        if (read(connection.fd(), &what, 1) != 1) return;
        if (what == 'r') {
          const int fd = connection.release();
          std::lock_guard<std::mutex> hold(mutex);
          released.push_back(fd);
          changed.notify_all();
        } else if (what == 'w') {
          {
            std::lock_guard<std::mutex> hold(mutex);
            ++waiting;
            changed.notify_all();
          }
          char byte;
          while (read(connection.fd(), &byte, 1) > 0) {
          }
        }
      },
      error);
  ASSERT_TRUE(loop) << error;

  const int finished = connectTo(path);
  const int handedOn = connectTo(path);
  const int served = connectTo(path);
  ASSERT_GE(finished, 0);
  ASSERT_GE(handedOn, 0);
  ASSERT_GE(served, 0);
  ASSERT_EQ(write(finished, "f", 1), 1);
  ASSERT_EQ(write(handedOn, "r", 1), 1);
  ASSERT_EQ(write(served, "w", 1), 1);
  EXPECT_TRUE(seesTheEnd(finished)) << "a finished client's socket stays open";
  {
    std::unique_lock<std::mutex> hold(mutex);
    ASSERT_TRUE(changed.wait_for(hold,
                                 std::chrono::duration<double>(testsupport::kWaitPatienceSeconds),
                                 [&] { return released.size() == 1 && waiting == 1; }));
  }

  loop->stop();
  EXPECT_TRUE(seesTheEnd(served)) << "stop() left a client being served";
  // The released socket still carries bytes both ways.
  ASSERT_EQ(write(handedOn, "x", 1), 1);
  char byte = 0;
  EXPECT_EQ(read(released[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
  ASSERT_EQ(write(released[0], "y", 1), 1);
  EXPECT_EQ(read(handedOn, &byte, 1), 1);
  EXPECT_EQ(byte, 'y');
  EXPECT_EQ(connectTo(path), -1) << "still accepting after stop()";

  close(released[0]);
  close(finished);
  close(handedOn);
  close(served);
}

}  // namespace
