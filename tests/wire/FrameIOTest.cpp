// Frames over pipes and sockets: whole frames, ends of stream at and
// inside a frame, lying lengths, and a reader that has gone away.
#include "platform/wire/FrameIO.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

struct Pipe {
  int fds[2] = {-1, -1};
  explicit Pipe(bool socket) {
    if (socket) {
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    } else {
      EXPECT_EQ(pipe(fds), 0);
    }
  }
  ~Pipe() { closeRead(), closeWrite(); }
  int r() const { return fds[0]; }
  int w() const { return fds[1]; }
  void closeRead() {
    if (fds[0] >= 0) close(fds[0]);
    fds[0] = -1;
  }
  void closeWrite() {
    if (fds[1] >= 0) close(fds[1]);
    fds[1] = -1;
  }
};

void writeRaw(int fd, std::vector<uint8_t> bytes) {
  ASSERT_TRUE(writeFully(fd, bytes.data(), bytes.size()));
}

class FrameIOTest : public ::testing::TestWithParam<bool> {};

TEST_P(FrameIOTest, FramesArriveWholeAndInOrderIncludingEmptyOnes) {
  Pipe p(GetParam());
  std::vector<uint8_t> big(300000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  std::thread writer([&] {
    EXPECT_TRUE(writeFrame(p.w(), std::vector<uint8_t>{1, 2, 3}));
    EXPECT_TRUE(writeFrame(p.w(), {}));
    EXPECT_TRUE(writeFrame(p.w(), big));
    p.closeWrite();
  });
  std::vector<uint8_t> body;
  ASSERT_EQ(readFrame(p.r(), body), FrameRead::Frame);
  EXPECT_EQ(body, (std::vector<uint8_t>{1, 2, 3}));
  ASSERT_EQ(readFrame(p.r(), body), FrameRead::Frame);
  EXPECT_TRUE(body.empty());
  ASSERT_EQ(readFrame(p.r(), body), FrameRead::Frame);
  EXPECT_EQ(body, big);
  EXPECT_EQ(readFrame(p.r(), body), FrameRead::End);
  writer.join();
}

TEST_P(FrameIOTest, EndInsideAFrameIsTruncated) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"inside the length", {5, 0}},
      {"inside the body", {5, 0, 0, 0, 'a', 'b'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pipe p(GetParam());
    writeRaw(p.w(), c.bytes);
    p.closeWrite();
    std::vector<uint8_t> body;
    EXPECT_EQ(readFrame(p.r(), body), FrameRead::Truncated);
  }
}

// readFully tells how it ended in its answer, not in errno: a stale errno
// left by an earlier call changes nothing, and a failed read says so.
TEST_P(FrameIOTest, ReadFullyAnswersHowItEndedAndHowMuchItRead) {
  using End = FullRead::End;
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;  // written before the writer's end closes
    size_t asked;
    End end;
    size_t read;
  };
  const Case cases[] = {
      {"all there", {1, 2, 3, 4, 5}, 5, End::Complete, 5},
      {"more there than asked", {1, 2, 3, 4, 5}, 3, End::Complete, 3},
      {"stream ends midway", {1, 2, 3}, 5, End::Stream, 3},
      {"stream ends at once", {}, 5, End::Stream, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pipe p(GetParam());
    if (!c.bytes.empty()) writeRaw(p.w(), c.bytes);
    p.closeWrite();
    std::vector<uint8_t> got(c.asked);
    errno = EIO;  // left by something earlier
    const FullRead answer = readFully(p.r(), got.data(), got.size());
    EXPECT_EQ(answer.end, c.end);
    EXPECT_EQ(answer.bytes, c.read);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(c.read),
                           c.bytes.begin()));
  }
  // A read that fails: the answer says Error, errno why.
  Pipe p(GetParam());
  uint8_t byte = 0;
  errno = 0;
  const FullRead failed = readFully(-1, &byte, 1);
  EXPECT_EQ(failed.end, End::Error);
  EXPECT_EQ(failed.bytes, 0u);
  EXPECT_EQ(errno, EBADF);
  std::vector<uint8_t> body;
  EXPECT_EQ(readFrame(-1, body), FrameRead::Error);
  // A clean end stays a clean end whatever errno held before.
  p.closeWrite();
  errno = EIO;
  EXPECT_EQ(readFrame(p.r(), body), FrameRead::End);
}

TEST_P(FrameIOTest, LyingLengthReservesNothingAndIsRefused) {
  Pipe p(GetParam());
  writeRaw(p.w(), {0xff, 0xff, 0xff, 0xff});
  std::vector<uint8_t> body;
  EXPECT_EQ(readFrame(p.r(), body), FrameRead::Oversize);
  EXPECT_LT(body.capacity(), 1024u);
  // A length within the bound whose bytes never come reserves no more than
  // a step of what was announced.
  Pipe q(GetParam());
  writeRaw(q.w(), {0, 0, 0, 0x03, 'x'});  // 48 MiB announced, 1 byte sent
  q.closeWrite();
  EXPECT_EQ(readFrame(q.r(), body), FrameRead::Truncated);
  EXPECT_LE(body.capacity(), 2u << 20);
}

TEST_P(FrameIOTest, WriteToAVanishedReaderFailsWithEpipeAndTheProcessLives) {
  // The default SIGPIPE action would end the test binary here.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  struct sigaction old {};
  sigaction(SIGPIPE, &dfl, &old);
  Pipe p(GetParam());
  p.closeRead();
  errno = 0;
  EXPECT_FALSE(writeFrame(p.w(), std::vector<uint8_t>{1}));
  EXPECT_EQ(errno, EPIPE);
  sigaction(SIGPIPE, &old, nullptr);
}

// Parts of every size, empty ones among them, and more of them than one
// system call takes, arrive as one stream in order; the kind of each
// descriptor is told apart.
TEST_P(FrameIOTest, ManyPartsArriveAsOneStreamInOrder) {
  Pipe p(GetParam());
  EXPECT_EQ(wireKindOf(p.w()), GetParam() ? WireKind::Socket : WireKind::Stream);
  std::vector<uint8_t> bytes(200000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13 + (i >> 9));
  std::vector<iovec> parts;
  for (size_t at = 0, size = 0; at < bytes.size(); at += size, size = (size + 7) % 97) {
    size = std::min(size, bytes.size() - at);
    parts.push_back({bytes.data() + at, size});
  }
  ASSERT_GT(parts.size(), 2u * IOV_MAX);
  std::vector<uint8_t> got(bytes.size());
  std::thread reader(
      [&] { EXPECT_EQ(readFully(p.r(), got.data(), got.size()).bytes, got.size()); });
  EXPECT_TRUE(writeVectorFully(p.w(), wireKindOf(p.w()), parts.data(), parts.size()));
  reader.join();
  EXPECT_EQ(got, bytes);
}

// A write that fails halfway leaves the parts that went out whole empty,
// so that the caller can tell which of its frames the peer has.
TEST_P(FrameIOTest, AFailedWriteLeavesThePartsWrittenWholeEmpty) {
  Pipe p(GetParam());
  // Non-blocking and nobody reading: the first call takes what fits, the
  // next one fails with EAGAIN.
  ASSERT_EQ(fcntl(p.w(), F_SETFL, fcntl(p.w(), F_GETFL) | O_NONBLOCK), 0);
  std::vector<uint8_t> small(100, 1);
  std::vector<uint8_t> large(8u << 20, 2);
  std::vector<iovec> parts = {
      {small.data(), small.size()}, {large.data(), large.size()}, {small.data(), small.size()}};
  EXPECT_FALSE(writeVectorFully(p.w(), wireKindOf(p.w()), parts.data(), parts.size()));
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(parts[0].iov_len, 0u);
  EXPECT_GT(parts[1].iov_len, 0u);
  EXPECT_LT(parts[1].iov_len, large.size());
  EXPECT_EQ(parts[2].iov_len, small.size());
}

TEST_P(FrameIOTest, OversizeBodyIsNotWritten) {
  Pipe p(GetParam());
  std::vector<uint8_t> huge(kMaxFrameBody + 1);
  errno = 0;
  EXPECT_FALSE(writeFrame(p.w(), huge));
  EXPECT_EQ(errno, EMSGSIZE);
}

// A body's buffer holds every byte of its size; a large one starts at a huge
// page, so that the system can back it with huge pages.
TEST(FrameBodyBuffer, ALargeOneIsAlignedToAHugePageAndEveryByteIsUsable) {
  for (const size_t size : {size_t{1}, size_t{4096}, kLargeFrameBody - 1, kLargeFrameBody,
                            kLargeFrameBody + 1, size_t{5} << 20}) {
    SCOPED_TRACE(size);
    const std::shared_ptr<uint8_t[]> buffer = makeFrameBodyBuffer(size);
    ASSERT_TRUE(buffer);
    if (size >= kLargeFrameBody) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.get()) % kLargeFrameBody, 0u);
    }
    std::memset(buffer.get(), 0x5A, size);
    EXPECT_EQ(buffer[size - 1], 0x5A);
    EXPECT_EQ(buffer[0], 0x5A);
  }
}

// The buffer of a large body let go is kept for the next large body of
// about its size, and given back by release(); small bodies are never
// kept; a buffer may outlive its pool.
TEST(FrameBodyBuffers, TheLastLargeBufferIsKeptForTheNextUntilReleased) {
  FrameBodyBuffers bodies;
  EXPECT_FALSE(bodies.keeping()) << "nothing to keep before a large body";
  const size_t large = size_t{5} << 20;
  std::shared_ptr<uint8_t[]> first = bodies.make(large);
  EXPECT_TRUE(bodies.keeping());
  std::memset(first.get(), 1, large);
  const uint8_t* firstBytes = first.get();
  std::shared_ptr<uint8_t[]> second = bodies.make(large);  // the first is still in use
  EXPECT_NE(second.get(), firstBytes);
  first.reset();
  // Of about the same size (the same huge pages): the kept one.
  std::shared_ptr<uint8_t[]> third = bodies.make(large - 1000);
  EXPECT_EQ(third.get(), firstBytes);
  std::memset(third.get(), 3, large - 1000);
  third.reset();
  // Much smaller: not the kept one (which is freed).
  std::shared_ptr<uint8_t[]> fourth = bodies.make(kLargeFrameBody);
  EXPECT_NE(fourth.get(), firstBytes);
  // Small bodies come from the heap as any other block.
  EXPECT_TRUE(bodies.make(100));
  {
    // Two let go one after the other (a burst) are both kept.
    std::shared_ptr<uint8_t[]> a = bodies.make(large), b = bodies.make(large);
    const std::set<const uint8_t*> both{a.get(), b.get()};
    a.reset();
    b.reset();
    std::shared_ptr<uint8_t[]> c = bodies.make(large), d = bodies.make(large);
    EXPECT_EQ((std::set<const uint8_t*>{c.get(), d.get()}), both);
  }
  bodies.release();
  EXPECT_FALSE(bodies.keeping());
  second.reset();  // freed, not kept
  fourth.reset();
  {
    // Let go after the pool has gone.
    std::shared_ptr<uint8_t[]> last;
    {
      FrameBodyBuffers gone;
      last = gone.make(large);
    }
    std::memset(last.get(), 4, large);
  }
}

// The reader makes large bodies and another thread lets them go, while the
// reader now and then releases what is kept (a stream that pauses): every
// buffer handed out holds its bytes untouched until it is let go, whichever
// thread keeps or frees it.
TEST(FrameBodyBuffers, BuffersLetGoOnAnotherThreadAreKeptOrFreedSafely) {
  FrameBodyBuffers bodies;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::shared_ptr<uint8_t[]>> handed;
  bool done = false;
  std::atomic<int> damaged{0};
  const size_t size = kLargeFrameBody + 4096;
  std::thread writer([&] {
    for (;;) {
      std::vector<std::shared_ptr<uint8_t[]>> taken;
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return done || !handed.empty(); });
        if (handed.empty() && done) return;
        taken.swap(handed);
      }
      for (const auto& body : taken) {
        const uint8_t mark = body[0];
        for (size_t i = 0; i < size; i += 4096)
          if (body[i] != mark) ++damaged;
      }
    }
  });
  for (int i = 0; i < 200; ++i) {
    std::shared_ptr<uint8_t[]> body = bodies.make(size);
    std::memset(body.get(), i & 0xFF, size);
    if (i % 17 == 0) bodies.release();
    std::lock_guard<std::mutex> lock(mutex);
    handed.push_back(std::move(body));
    changed.notify_one();
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    changed.notify_one();
  }
  writer.join();
  EXPECT_EQ(damaged.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(PipeAndSocket, FrameIOTest, ::testing::Values(false, true),
                         [](const auto& param) { return param.param ? "socket" : "pipe"; });

}  // namespace
