// The child side's flow through real FIFOs: batches from the parent, the
// host's hold on reading, and the bound on what waits for a slow parent.
// The test plays the parent with TQProcessLinkParent and runs
// TQProcessLinkRunChildWithOptions on a thread of its own.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ProcessLinkFixtures.h"
#include "platform/processlink/TQProcessLink.h"
#include "parentlink/TQProcessLinkParent.h"

namespace {

using namespace processlink_test;
using namespace std::chrono_literals;

constexpr auto kTimeout = 20s;

// Lets go of the process's hold on reading when a test ends, however it ends.
struct ReleaseHoldAtEnd {
  ~ReleaseHoldAtEnd() { TQProcessLinkHoldReading(false); }
};

// TQProcessLinkRunChildWithOptions on a thread of the test, recording each
// batch and each call of the room callback. `onBatch` runs on the link's
// thread after a batch is recorded, with the count of batches so far.
class BatchChild {
 public:
  BatchChild(const TQProcessLinkParent& parent, size_t sendBound,
             std::function<void(size_t)> onBatch = {})
      : _onBatch(std::move(onBatch)) {
    TQProcessLinkChildOptions options;
    options.batch = &BatchChild::deliver;
    options.context = this;
    options.sendBound = sendBound;
    options.room = &BatchChild::room;
    _thread = std::thread([this, options, r = parent.readPipe(), w = parent.writePipe()] {
      _result = TQProcessLinkRunChildWithOptions(r.c_str(), w.c_str(), options);
    });
  }
  ~BatchChild() {
    if (_thread.joinable()) _thread.join();
  }
  BatchChild(const BatchChild&) = delete;
  BatchChild& operator=(const BatchChild&) = delete;

  int join() {
    if (_thread.joinable()) _thread.join();
    return _result;
  }
  // Joins in the background: the future is ready when the link has returned.
  std::future<int> joinLater() {
    return std::async(std::launch::async, [this] { return join(); });
  }

  std::vector<Plist> messages() {
    std::lock_guard<std::mutex> hold(_mutex);
    return _messages;
  }
  size_t batches() {
    std::lock_guard<std::mutex> hold(_mutex);
    return _batches;
  }
  int roomCalls() {
    std::lock_guard<std::mutex> hold(_mutex);
    return _roomCalls;
  }
  bool waitForMessages(size_t count) {
    std::unique_lock<std::mutex> hold(_mutex);
    return _changed.wait_for(hold, kTimeout, [&] { return _messages.size() >= count; });
  }
  bool waitForRoomCalls(int count) {
    std::unique_lock<std::mutex> hold(_mutex);
    return _changed.wait_for(hold, kTimeout, [&] { return _roomCalls >= count; });
  }
  // The reading thread's voluntary context switches so far: how often it
  // went to sleep and was woken.
  long readerWakeUps() {
    std::ifstream status("/proc/self/task/" + std::to_string(_readerTid.load()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        return std::stol(line.substr(line.find(':') + 1));
    }
    return -1;
  }

 private:
  static void deliver(std::vector<Plist>& messages, void* context) {
    auto* self = static_cast<BatchChild*>(context);
    self->_readerTid = static_cast<pid_t>(syscall(SYS_gettid));
    size_t batches;
    {
      std::lock_guard<std::mutex> hold(self->_mutex);
      self->_messages.insert(self->_messages.end(), messages.begin(), messages.end());
      batches = ++self->_batches;
    }
    self->_changed.notify_all();
    if (self->_onBatch) self->_onBatch(batches);
  }
  static void room(void* context) {
    auto* self = static_cast<BatchChild*>(context);
    {
      std::lock_guard<std::mutex> hold(self->_mutex);
      ++self->_roomCalls;
    }
    self->_changed.notify_all();
  }

  const std::function<void(size_t)> _onBatch;
  std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<Plist> _messages;  // guarded by _mutex
  size_t _batches = 0;           // guarded by _mutex
  int _roomCalls = 0;            // guarded by _mutex
  std::atomic<pid_t> _readerTid{0};
  int _result = -1;  // written by the thread, read after join
  std::thread _thread;
};

Bytes framesOf(int64_t first, int64_t count) {
  Bytes out;
  for (int64_t session = first; session < first + count; ++session) {
    const Bytes frame = frameOf(sampleMessage(session));
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

void expectSessions(const std::vector<Plist>& messages, int64_t count) {
  ASSERT_EQ(messages.size(), static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) EXPECT_EQ(sessionOf(messages[static_cast<size_t>(i)]), i);
}

// A hold asked for from the batch callback stops the reading before the
// next block: the parent's writes block once the pipe is full, the reader
// sleeps without waking, and letting go delivers every message once, in order.
TEST(ChildSideFlow, HeldReaderBlocksTheParentAndLettingGoDeliversEverythingOnceInOrder) {
  TQProcessLinkParent parent;
  std::string error;
  ASSERT_TRUE(parent.createPipes(error)) << error;
  BatchChild child(parent, kTQProcessLinkDefaultSendBound, [](size_t batches) {
    if (batches == 1) TQProcessLinkHoldReading(true);
  });
  ReleaseHoldAtEnd releaseHold;  // before the child is joined
  ASSERT_TRUE(parent.connect(20000, error)) << error;
  ASSERT_TRUE(parent.send(sampleMessage(0), error)) << error;
  ASSERT_TRUE(child.waitForMessages(1));

  // Far more than a pipe holds (the child widens its pipes to 1 MiB);
  // written without blocking until the pipe is full.
  constexpr int64_t kCount = 30000;
  const Bytes stream = framesOf(1, kCount - 1);
  const int toChild = parent.toChildFd();
  ASSERT_EQ(fcntl(toChild, F_SETFL, O_NONBLOCK), 0);
  size_t written = 0;
  for (;;) {
    const ssize_t n = write(toChild, stream.data() + written, stream.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  EXPECT_EQ(errno, EAGAIN);
  ASSERT_LT(written, stream.size())
      << "the parent's writes should block while the child does not read";
  const long wakeUpsBefore = child.readerWakeUps();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(child.messages().size(), 1u);
  EXPECT_EQ(child.readerWakeUps(), wakeUpsBefore) << "a held reader must not wake";

  ASSERT_EQ(fcntl(toChild, F_SETFL, 0), 0);
  std::thread writer([&] {
    EXPECT_TRUE(parent.sendBytes(std::span<const uint8_t>(stream).subspan(written), error));
    parent.closeToChild();
  });
  TQProcessLinkHoldReading(false);
  writer.join();
  EXPECT_EQ(child.join(), kTQProcessLinkEnded);
  expectSessions(child.messages(), kCount);
  EXPECT_LT(child.batches(), static_cast<size_t>(kCount))
      << "each block's dictionaries come in one call";
}

// The parent closing its end is seen at once while the reading is held:
// what the pipe still holds is the parent's last words, read past the hold
// to the end of the stream. Here that ends inside a frame, which is still
// a truncation; the whole frames before it are delivered, in order.
TEST(ChildSideFlow, ParentClosingWhileHeldStillDeliversWhatThePipeHeld) {
  TQProcessLinkHoldReading(true);
  TQProcessLinkParent parent;
  std::string error;
  ASSERT_TRUE(parent.createPipes(error)) << error;
  BatchChild child(parent, kTQProcessLinkDefaultSendBound);
  ReleaseHoldAtEnd releaseHold;  // before the child is joined
  ASSERT_TRUE(parent.connect(20000, error)) << error;
  const Bytes stream = framesOf(0, 20);
  ASSERT_TRUE(parent.sendBytes(stream, error));
  ASSERT_TRUE(parent.sendBytes(std::span<const uint8_t>(stream).first(100), error));
  parent.closeToChild();
  std::future<int> ended = child.joinLater();
  ASSERT_EQ(ended.wait_for(kTimeout), std::future_status::ready);
  EXPECT_EQ(ended.get(), kTQProcessLinkBroken);
  expectSessions(child.messages(), 20);
}

// A parent that stops reading: sends answer above the bound once the bytes
// waiting reach it (and are taken all the same, a frame larger than the
// bound too); no room call comes while nothing drains; when the parent
// reads again every frame arrives in order and the room callback comes once.
TEST(ChildSideFlow, SlowParentIsToldByTheBoundAndRoomComesOnceWhenItReadsAgain) {
  constexpr size_t kBound =
      4 << 20;  // far above what a pipe holds (the child widens its pipes to 1 MiB)
  TQProcessLinkParent parent;
  std::string error;
  ASSERT_TRUE(parent.createPipes(error)) << error;
  BatchChild child(parent, kBound);
  ASSERT_TRUE(parent.connect(20000, error)) << error;

  std::vector<size_t> sizes;
  int answer = kTQProcessLinkSent;
  while (answer == kTQProcessLinkSent && sizes.size() < 200) {
    sizes.push_back(64 * 1024);
    answer = TQProcessLinkSendMessageToParent(
        sampleMessage(static_cast<int64_t>(sizes.size() - 1), sizes.back()));
  }
  ASSERT_EQ(answer, kTQProcessLinkSentAboveBound);
  EXPECT_GE(sizes.size() * 64 * 1024, kBound) << "above the bound before it was reached";
  for (const size_t size : {size_t{100}, 2 * kBound}) {
    sizes.push_back(size);
    EXPECT_EQ(TQProcessLinkSendMessageToParent(
                  sampleMessage(static_cast<int64_t>(sizes.size() - 1), size)),
              kTQProcessLinkSentAboveBound);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(child.roomCalls(), 0);

  for (size_t i = 0; i < sizes.size(); ++i) {
    Plist message;
    ASSERT_EQ(parent.receive(message, 20000, error), TQProcessLinkParent::Receive::Message) << i;
    EXPECT_EQ(sessionOf(message), static_cast<int64_t>(i));
    EXPECT_EQ(message->get("Params")->get("Blob")->dataValue()->size(), sizes[i]) << i;
  }
  ASSERT_TRUE(child.waitForRoomCalls(1));
  EXPECT_EQ(TQProcessLinkFlushToParent(), kTQProcessLinkSent);
  EXPECT_EQ(child.roomCalls(), 1);
  EXPECT_EQ(TQProcessLinkSendMessageToParent(sampleMessage(500)), kTQProcessLinkSent);
  Plist last;
  ASSERT_EQ(parent.receive(last, 20000, error), TQProcessLinkParent::Receive::Message);
  EXPECT_EQ(sessionOf(last), 500);
  parent.closeToChild();
  EXPECT_EQ(child.join(), kTQProcessLinkEnded);
}

// The end of the parent's stream ends the link at once even while the
// writer is stuck on a full pipe; the writer loses its frames when the
// parent's other end closes too.
TEST(ChildSideFlow, WriterStuckOnAFullPipeDoesNotDelayTheEnd) {
  TQProcessLinkParent parent;
  std::string error;
  ASSERT_TRUE(parent.createPipes(error)) << error;
  BatchChild child(parent, kTQProcessLinkDefaultSendBound);
  ASSERT_TRUE(parent.connect(20000, error)) << error;
  for (int64_t i = 0; i < 32; ++i) {
    EXPECT_EQ(TQProcessLinkSendMessageToParent(sampleMessage(i, 64 * 1024)), kTQProcessLinkSent);
  }
  parent.closeToChild();
  std::future<int> ended = child.joinLater();
  ASSERT_EQ(ended.wait_for(kTimeout), std::future_status::ready);
  EXPECT_EQ(ended.get(), kTQProcessLinkEnded);
  StderrCapture errors;
  EXPECT_EQ(TQProcessLinkSendMessageToParent(sampleMessage(99)), kTQProcessLinkNotConnected);
  parent.closeFromChild();
  EXPECT_EQ(TQProcessLinkFlushToParent(), kTQProcessLinkWriteFailed);
  const std::vector<std::string> lines = errors.lines();
  ASSERT_EQ(lines.size(), 2u) << errors.text();
  EXPECT_NE(lines[0].find("no parent link is open"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("a message for the parent was lost: Broken pipe"), std::string::npos)
      << lines[1];
}

}  // namespace
