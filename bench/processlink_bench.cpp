// Throughput of the parent link's child side, as the host uses it: a parent
// writes message frames into the read pipe; the library reads and decodes
// them, and its callback builds a TQMessage from each dictionary and appends
// it to a queue (the stand-in for the host's post to its main thread).
// Beside it, in the same run, a plain copy of the same frames through a
// FIFO: written, then read into a buffer, nothing decoded. Figures: messages/s
// (items_per_second) and MB/s of frame bytes (bytes_per_second).
//
//   link/<shape>          frames already encoded, written by the parent
//   link_encoding/<shape> the parent encodes each message as it sends it
//   plain_copy/<shape>    the same frame bytes, read into a buffer
//   decode_in_memory/<shape> the same frames cut, decoded and queued from
//                        memory, without a pipe: the floor under link/
// Shapes: "typical" (a message with about a dozen parameters of every type)
// and "batch1000" (1,000 records of five fields in one message).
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

#include "message/TQMessage.h"
#include "platform/plist/BinaryPlist.h"
#include "platform/processlink/TQProcessLink.h"
#include "platform/wire/FrameIO.h"
#include "bench/BenchCodec.h"

namespace {

using P = PlistValue;

Plist message(const char* command, int64_t session, Plist params) {
  return P::dictionary({{"Command", P::string(command)}, {"Session", P::integer(session)},
                        {"Params", std::move(params)}, {"Sig", P::data(std::vector<uint8_t>{1, 2, 3, 4})}});
}

Plist typicalMessage() { return message("SyncRecords", 42, benchDecode(benchTypicalParams())); }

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

const Burst& typicalBurst() {
  static const Burst burst = makeBurst(typicalMessage(), 2000);
  return burst;
}
const Burst& batchBurst() {
  static const Burst burst = makeBurst(batchMessage(), 20);
  return burst;
}

// The host's side: the library's callback turns each dictionary into a
// message and queues it; the benchmark's thread waits for the queue.
class QueueingChild {
 public:
  explicit QueueingChild(const TQProcessLinkParent& parent)
      : _thread([this, r = parent.readPipe(), w = parent.writePipe()] {
          TQProcessLinkRunChild(r.c_str(), w.c_str(), &QueueingChild::deliver, this);
        }) {}
  ~QueueingChild() { _thread.join(); }

  // Waits until `count` messages are queued, then empties the queue.
  void waitFor(size_t count, benchmark::State& state) {
    std::unique_lock<std::mutex> hold(_mutex);
    _awaited = count;
    _arrived.wait(hold, [&] { return _queue.size() >= count; });
    _awaited = 0;
    state.PauseTiming();
    _queue.clear();
    state.ResumeTiming();
  }

 private:
  static int32_t deliver(const Plist& dictionary, void* context) {
    auto* self = static_cast<QueueingChild*>(context);
    auto message = std::make_shared<TQMessage>(dictionary);
    bool complete;
    {
      std::lock_guard<std::mutex> hold(self->_mutex);
      self->_queue.push_back(std::move(message));
      complete = self->_awaited != 0 && self->_queue.size() >= self->_awaited;
    }
    // Only the last message of a burst wakes the waiter, so that the figures
    // are the link's and not this harness's wake-ups.
    if (complete) self->_arrived.notify_one();
    return 0;
  }

  std::mutex _mutex;
  std::condition_variable _arrived;
  std::vector<std::shared_ptr<TQMessage>> _queue;  // guarded by _mutex
  size_t _awaited = 0;                              // guarded by _mutex
  std::thread _thread;
};

void report(benchmark::State& state, const Burst& burst) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * burst.count));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * burst.frames.size()));
  state.counters["frame_bytes"] = static_cast<double>(burst.frames.size() / burst.count);
}

void linkBenchmark(benchmark::State& state, const Burst* burst, bool encodeEach) {
  TQProcessLinkParent parent;
  std::string error;
  if (!parent.createPipes(error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  {
    QueueingChild child(parent);
    if (!parent.connect(10000, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    for (auto _ : state) {
      if (encodeEach) {
        for (size_t i = 0; i < burst->count; ++i) parent.send(burst->message, error);
      } else {
        parent.sendBytes(burst->frames);
      }
      child.waitFor(burst->count, state);
    }
    parent.closeToChild();
  }
  report(state, *burst);
}

// The same frame bytes through a FIFO, read into a buffer by another thread.
void plainCopyBenchmark(benchmark::State& state, const Burst* burst) {
  char folder[] = "/tmp/tqlink-bench.XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string path = std::string(folder) + "/fifo";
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
  unlink(path.c_str());
  rmdir(folder);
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
      const Plist dictionary = readBinaryPlist(std::span<const uint8_t>(burst->frames.data() + at + 4, length));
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
  const std::pair<const char*, const Burst*> shapes[] = {{"typical", &typicalBurst()},
                                                         {"batch1000", &batchBurst()}};
  for (const auto& [name, burst] : shapes) {
    benchmark::RegisterBenchmark((std::string("link/") + name).c_str(), linkBenchmark, burst, false)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("link_encoding/") + name).c_str(), linkBenchmark, burst, true)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("plain_copy/") + name).c_str(), plainCopyBenchmark, burst)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("decode_in_memory/") + name).c_str(), decodeInMemoryBenchmark, burst)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
}

[[maybe_unused]] const bool kRegistered = (registerAll(), true);

}  // namespace

BENCHMARK_MAIN();
