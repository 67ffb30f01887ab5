// Throughput of the parent link's child side, both ways, as the host uses it.
//
// Parent to child: a parent writes message frames into the read pipe; the
// library reads and decodes them, and the callback builds a TQMessage from
// each dictionary and appends it to a queue (the stand-in for the host's post
// to its main thread). Child to parent: one thread sends messages with the
// library as the host's main thread does, and a parent reads the write pipe
// in 1 MiB blocks and counts whole frames (it decodes nothing, so that the
// figure is the child side's). Beside them, in the same run, a plain copy of
// the same frame bytes through a FIFO, and the decoding alone from memory.
// Figures: messages/s (items_per_second) and MB/s of frame bytes
// (bytes_per_second).
//
//   link/<shape>             parent to child, frames already encoded by the
//                            parent, one callback per message
//   link_encoding/<shape>    the same, the parent encodes each message as it
//                            sends it
//   link_batches/<shape>     parent to child, one callback per block read,
//                            which queues the block's messages under one lock
//   to_parent/<shape>        child to parent, a dictionary per send
//   to_parent_bytes/<shape>  child to parent, the body already encoded (a
//                            message relayed unchanged)
//   plain_copy/<shape>       the same frame bytes through a FIFO, read into
//                            a buffer in 1 MiB blocks: what the pipe allows
//   decode_in_memory/<shape> the frames cut, decoded and queued from memory,
//                            without a pipe: the floor under link/
// Shapes: "small" (about 110 bytes), "typical" (about a dozen parameters of
// every type), "blob64k" (64 KiB of data) and "batch1000" (1,000 records of
// five fields in one message).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchCodec.h"
#include "message/TQMessage.h"
#include "platform/plist/BinaryPlist.h"
#include "platform/processlink/TQProcessLink.h"
#include "platform/wire/FrameIO.h"
#include "parentlink/TQProcessLinkParent.h"
#include "tests/support/TempDir.h"

namespace {

using P = PlistValue;

Plist message(const char* command, int64_t session, Plist params) {
  return P::dictionary({{"Command", P::string(command)},
                        {"Session", P::integer(session)},
                        {"Params", std::move(params)},
                        {"Sig", P::data(std::vector<uint8_t>{1, 2, 3, 4})}});
}

Plist smallMessage() {
  return message("Ack", 7, P::dictionary({{"Status", P::string("OK")}, {"Index", P::integer(12)}}));
}
Plist typicalMessage() { return message("SyncRecords", 42, benchDecode(benchTypicalParams())); }
Plist blobMessage() {
  std::vector<uint8_t> data(64 * 1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31);
  return message("Data", 5, P::dictionary({{"Data", P::data(std::move(data))}}));
}
Plist batchMessage() { return message("Records", 3, benchDecode(benchBatchParams())); }

// One burst of frames: what an iteration pushes through the pipe.
struct Burst {
  Plist message;
  size_t count = 0;
  std::vector<uint8_t> frames;  // `count` copies of the message's frame
};

Burst makeBurst(Plist value, size_t count) {
  Burst burst{std::move(value), count, {}};
  const auto body = writeBinaryPlist(burst.message);
  if (!body) {
    std::fprintf(stderr, "processlink_bench: the shape cannot be encoded\n");
    std::exit(1);
  }
  uint8_t header[4];
  putFrameLength(header, static_cast<uint32_t>(body->size()));
  for (size_t i = 0; i < count; ++i) {
    burst.frames.insert(burst.frames.end(), header, header + 4);
    burst.frames.insert(burst.frames.end(), body->begin(), body->end());
  }
  return burst;
}

// About 2 to 4 MB of frames per burst, so that a burst is many pipe-fulls.
const Burst& smallBurst() {
  static const Burst burst = makeBurst(smallMessage(), 20000);
  return burst;
}
const Burst& typicalBurst() {
  static const Burst burst = makeBurst(typicalMessage(), 5000);
  return burst;
}
const Burst& blobBurst() {
  static const Burst burst = makeBurst(blobMessage(), 50);
  return burst;
}
const Burst& batchBurst() {
  static const Burst burst = makeBurst(batchMessage(), 20);
  return burst;
}

// Counts up as messages or frames arrive on one thread and lets another
// wait for a count. Only the arrival that completes what is awaited wakes
// the waiter, so that the figures are the link's and not this harness's
// wake-ups.
class Arrivals {
 public:
  void add(size_t n) {
    bool complete;
    {
      std::lock_guard<std::mutex> hold(_mutex);
      _count += n;
      complete = _awaited != 0 && _count >= _awaited;
    }
    if (complete) _arrived.notify_one();
  }
  // Waits until the count reaches `count` (counted since the start).
  void waitFor(size_t count) {
    std::unique_lock<std::mutex> hold(_mutex);
    _awaited = count;
    _arrived.wait(hold, [&] { return _count >= count; });
    _awaited = 0;
  }

 private:
  std::mutex _mutex;
  std::condition_variable _arrived;
  size_t _count = 0;    // guarded by _mutex
  size_t _awaited = 0;  // guarded by _mutex
};

// The host's side: the library's callback turns each dictionary into a
// message and queues it; the benchmark's thread waits for the count. With
// batches, one callback queues a block's messages.
class QueueingChild {
 public:
  QueueingChild(const TQProcessLinkParent& parent, bool batches)
      : _thread([this, batches, r = parent.readPipe(), w = parent.writePipe()] {
          if (!batches) {
            TQProcessLinkRunChild(r.c_str(), w.c_str(), &QueueingChild::deliver, this);
            return;
          }
          TQProcessLinkChildOptions options;
          options.batch = &QueueingChild::deliverBatch;
          options.context = this;
          TQProcessLinkRunChildWithOptions(r.c_str(), w.c_str(), options);
        }) {}
  ~QueueingChild() { _thread.join(); }

  // Waits until `count` messages have arrived in all, then empties the queue.
  void waitFor(size_t count, benchmark::State& state) {
    _arrivals.waitFor(count);
    state.PauseTiming();
    {
      std::lock_guard<std::mutex> hold(_mutex);
      _queue.clear();
    }
    state.ResumeTiming();
  }

 private:
  static int32_t deliver(const Plist& dictionary, void* context) {
    auto* self = static_cast<QueueingChild*>(context);
    auto message = std::make_shared<TQMessage>(dictionary);
    {
      std::lock_guard<std::mutex> hold(self->_mutex);
      self->_queue.push_back(std::move(message));
    }
    self->_arrivals.add(1);
    return 0;
  }
  static void deliverBatch(std::vector<Plist>& dictionaries, void* context) {
    auto* self = static_cast<QueueingChild*>(context);
    std::vector<std::shared_ptr<TQMessage>> messages;
    messages.reserve(dictionaries.size());
    for (const Plist& dictionary : dictionaries)
      messages.push_back(std::make_shared<TQMessage>(dictionary));
    {
      std::lock_guard<std::mutex> hold(self->_mutex);
      self->_queue.insert(self->_queue.end(), messages.begin(), messages.end());
    }
    self->_arrivals.add(messages.size());
  }

  Arrivals _arrivals;
  std::mutex _mutex;
  std::vector<std::shared_ptr<TQMessage>> _queue;  // guarded by _mutex
  std::thread _thread;
};

// Reads `fd` in 1 MiB blocks until end of file and counts whole frames.
class FrameCounter {
 public:
  explicit FrameCounter(int fd)
      : _thread([this, fd] {
          std::vector<uint8_t> buffer(1 << 20);
          size_t start = 0;
          size_t end = 0;
          for (;;) {
            if (start == end) start = end = 0;
            if (end == buffer.size()) {
              std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(start),
                        buffer.begin() + static_cast<std::ptrdiff_t>(end), buffer.begin());
              end -= start;
              start = 0;
              if (end == buffer.size()) buffer.resize(buffer.size() * 2);
            }
            const ssize_t n = read(fd, buffer.data() + end, buffer.size() - end);
            if (n <= 0) return;
            end += static_cast<size_t>(n);
            size_t frames = 0;
            while (end - start >= 4) {
              const size_t total = 4 + size_t{getFrameLength(buffer.data() + start)};
              if (end - start < total) break;
              start += total;
              ++frames;
            }
            if (frames > 0) _arrivals.add(frames);
          }
        }) {}
  // Returns once the writer has closed its end.
  ~FrameCounter() { _thread.join(); }
  void waitFor(size_t count) { _arrivals.waitFor(count); }

 private:
  Arrivals _arrivals;
  std::thread _thread;
};

void report(benchmark::State& state, const Burst& burst) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * burst.count));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * burst.frames.size()));
  state.counters["frame_bytes"] = static_cast<double>(burst.frames.size() / burst.count);
}

enum class Feed { Frames, Encoding, FramesInBatches };

void linkBenchmark(benchmark::State& state, const Burst* burst, Feed feed) {
  TQProcessLinkParent parent;
  std::string error;
  if (!parent.createPipes(error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  {
    QueueingChild child(parent, feed == Feed::FramesInBatches);
    if (!parent.connect(10000, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    size_t expected = 0;
    for (auto _ : state) {
      if (feed == Feed::Encoding) {
        for (size_t i = 0; i < burst->count; ++i) parent.send(burst->message, error);
      } else {
        parent.sendBytes(burst->frames, error);
      }
      expected += burst->count;
      child.waitFor(expected, state);
    }
    parent.closeToChild();
  }
  report(state, *burst);
}

int32_t ignoreMessage(const Plist&, void*) { return 0; }

// Child to parent: this thread sends as the host's main thread does, each
// message as a dictionary or as its encoded body.
void toParentBenchmark(benchmark::State& state, const Burst* burst, bool encoded) {
  const std::vector<uint8_t> body(
      burst->frames.begin() + 4,
      burst->frames.begin() + static_cast<std::ptrdiff_t>(burst->frames.size() / burst->count));
  TQProcessLinkParent parent;
  std::string error;
  if (!parent.createPipes(error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::thread child([r = parent.readPipe(), w = parent.writePipe()] {
    TQProcessLinkRunChild(r.c_str(), w.c_str(), &ignoreMessage, nullptr);
  });
  if (!parent.connect(10000, error)) {
    state.SkipWithError(error.c_str());
    parent.closeToChild();
    child.join();
    return;
  }
  {
    FrameCounter counter(parent.fromChildFd());
    size_t expected = 0;
    for (auto _ : state) {
      for (size_t i = 0; i < burst->count; ++i) {
        if (encoded) {
          TQProcessLinkSendBodyToParent(body);
        } else {
          TQProcessLinkSendMessageToParent(burst->message);
        }
      }
      expected += burst->count;
      counter.waitFor(expected);
    }
    // The child closes its write pipe once its link has ended: the counter
    // reads the end of it.
    parent.closeToChild();
    child.join();
  }
  report(state, *burst);
}

// The same frame bytes through a FIFO, read into a buffer by another thread.
void plainCopyBenchmark(benchmark::State& state, const Burst* burst) {
  const testsupport::TempDir folder("tqlink-bench");
  if (!folder.ok()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string path = folder.file("fifo");
  mkfifo(path.c_str(), 0600);
  std::mutex mutex;
  std::condition_variable arrived;
  size_t received = 0;  // guarded by mutex
  size_t awaited = 0;   // guarded by mutex
  std::thread reader([&] {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<uint8_t> buffer(1 << 20);
    ssize_t n;
    while ((n = read(fd, buffer.data(), buffer.size())) > 0) {
      benchmark::DoNotOptimize(buffer.data());
      bool complete;
      {
        std::lock_guard<std::mutex> hold(mutex);
        received += static_cast<size_t>(n);
        complete = received >= awaited;
      }
      if (complete) arrived.notify_one();
    }
    close(fd);
  });
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  size_t expected = 0;
  for (auto _ : state) {
    expected += burst->frames.size();
    {
      std::lock_guard<std::mutex> hold(mutex);
      awaited = expected;
    }
    writeFully(fd, burst->frames.data(), burst->frames.size());
    std::unique_lock<std::mutex> hold(mutex);
    arrived.wait(hold, [&] { return received >= expected; });
  }
  close(fd);
  reader.join();
  report(state, *burst);
}

// No pipe at all: the same frames cut, decoded and queued from memory. What
// the link cannot go below, since it runs this work for every frame.
void decodeInMemoryBenchmark(benchmark::State& state, const Burst* burst) {
  std::vector<std::shared_ptr<TQMessage>> queue;
  for (auto _ : state) {
    size_t at = 0;
    while (at < burst->frames.size()) {
      const uint32_t length = getFrameLength(burst->frames.data() + at);
      const Plist dictionary =
          readBinaryPlist(std::span<const uint8_t>(burst->frames.data() + at + 4, length));
      queue.push_back(std::make_shared<TQMessage>(dictionary));
      at += 4 + size_t{length};
    }
    state.PauseTiming();
    queue.clear();
    state.ResumeTiming();
  }
  report(state, *burst);
}

void registerAll() {
  const std::pair<const char*, const Burst*> shapes[] = {{"small", &smallBurst()},
                                                         {"typical", &typicalBurst()},
                                                         {"blob64k", &blobBurst()},
                                                         {"batch1000", &batchBurst()}};
  for (const auto& [name, burst] : shapes) {
    const auto add = [name = std::string(name)](const std::string& kind, auto&&... args) {
      benchmark::RegisterBenchmark((kind + "/" + name).c_str(), args...)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    };
    add("link", linkBenchmark, burst, Feed::Frames);
    add("link_encoding", linkBenchmark, burst, Feed::Encoding);
    add("link_batches", linkBenchmark, burst, Feed::FramesInBatches);
    add("to_parent", toParentBenchmark, burst, false);
    add("to_parent_bytes", toParentBenchmark, burst, true);
    add("plain_copy", plainCopyBenchmark, burst);
    add("decode_in_memory", decodeInMemoryBenchmark, burst);
  }
}

[[maybe_unused]] const bool kRegistered = (registerAll(), true);

}  // namespace

BENCHMARK_MAIN();
