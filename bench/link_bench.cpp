// Throughput of the device link over a real service connection of the
// in-process broker, through the link's own threads, beside the same bytes
// moved over a bare socket by two plain threads, in one run:
//
//   device_to_host/<shape>  the device writes frames; the receive thread
//                           cuts and decodes them and posts each message to
//                           the main thread, whose delegate counts them
//   host_to_device/<shape>  the main thread hands messages to sendMessage
//                           (encoded there) outside any task, so each is
//                           handed over at once; the send thread writes
//                           what it holds; the device reads them
//   host_to_device_in_tasks/<shape>
//                           the same messages sent from main-thread tasks
//                           of 64 messages each (as the host sends the
//                           messages of one parent read): one hand-over a
//                           task
//   bare_socket/<shape>     the same frame bytes over a socketpair: one
//                           thread writes, another reads into a buffer
//   bare_socket_decoding/<shape>, bare_socket_decoding_posted/<shape>
//                           two plain threads doing the receive side's work:
//                           the reader decodes each frame and lets it go
//                           itself, or posts it to the main thread
//   decode_in_memory/<shape>, encode_in_memory/<shape>
//                           the per-frame work of each direction without a
//                           socket or a thread: the floor under the link
// Shapes: "typical" (a message with about a dozen parameters of every type)
// and "batch1000" (1,000 records of five fields in one message).
//
// Before the figures it prints a link's memory at rest (both threads
// started, no traffic), the CPU time that idle links use, and how often an
// idle receive thread wakes while its link sends; after them,
// the link's figures as fractions of the bare socket's, of plain threads
// doing the same work, and of the codec alone.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchCodec.h"
#include "link/TQHostLink.h"
#include "message/TQMessage.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/ThreadUsage.h"
#include "platform/wire/FrameIO.h"
#include "sim/broker/Broker.h"
#include "tests/support/TempDir.h"

namespace {

using P = PlistValue;
using Bytes = std::vector<uint8_t>;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "link_bench: %s\n", what);
  std::exit(1);
}

Plist message(const char* command, int64_t session, Plist params) {
  return P::dictionary({{"Command", P::string(command)},
                        {"Session", P::integer(session)},
                        {"Params", std::move(params)},
                        {"Sig", P::data(std::vector<uint8_t>{1, 2, 3, 4})}});
}

Plist typicalMessage() { return message("SyncRecords", 42, benchDecode(benchTypicalParams())); }

Plist batchMessage() { return message("Records", 3, benchDecode(benchBatchParams())); }

// One burst: what an iteration moves.
struct Burst {
  std::shared_ptr<TQMessage> message;
  size_t count = 0;
  Bytes frames;  // `count` copies of the message's frame
};

Burst makeBurst(const Plist& value, size_t count) {
  Burst burst{TQMessage::messageFromDictionary(value), count, {}};
  const auto body = burst.message->data();
  if (!body) die("a shape cannot be encoded");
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

// A thread that writes what it is given to a descriptor, in order.
class Pump {
 public:
  explicit Pump(int fd) : _fd(fd), _thread([this] { run(); }) {}
  ~Pump() {
    {
      std::lock_guard<std::mutex> hold(_mutex);
      _stop = true;
    }
    _wake.notify_one();
    _thread.join();
  }
  void write(const Bytes* bytes) {
    {
      std::lock_guard<std::mutex> hold(_mutex);
      _jobs.push_back(bytes);
    }
    _wake.notify_one();
  }

 private:
  void run() {
    for (;;) {
      const Bytes* job;
      {
        std::unique_lock<std::mutex> hold(_mutex);
        _wake.wait(hold, [&] { return _stop || !_jobs.empty(); });
        if (_jobs.empty()) return;
        job = _jobs.front();
        _jobs.pop_front();
      }
      if (!writeFully(_fd, job->data(), job->size())) die("a write failed");
    }
  }

  const int _fd;
  std::mutex _mutex;
  std::condition_variable _wake;
  std::deque<const Bytes*> _jobs;  // guarded by _mutex
  bool _stop = false;              // guarded by _mutex
  std::thread _thread;
};

// A thread that reads a descriptor until it ends, counting the bytes.
class Drain {
 public:
  explicit Drain(int fd) : _fd(fd), _thread([this] { run(); }) {}
  ~Drain() { _thread.join(); }  // REQUIRES: the descriptor's other end is closed
  void waitFor(size_t total) {
    std::unique_lock<std::mutex> hold(_mutex);
    _awaited = total;
    _arrived.wait(hold, [&] { return _received >= total; });
  }

 private:
  void run() {
    Bytes buffer(1 << 20);
    ssize_t n;
    while ((n = read(_fd, buffer.data(), buffer.size())) > 0) {
      benchmark::DoNotOptimize(buffer.data());
      bool complete;
      {
        std::lock_guard<std::mutex> hold(_mutex);
        _received += static_cast<size_t>(n);
        complete = _awaited != 0 && _received >= _awaited;
      }
      if (complete) _arrived.notify_one();
    }
  }

  const int _fd;
  std::mutex _mutex;
  std::condition_variable _arrived;
  size_t _received = 0;  // guarded by _mutex
  size_t _awaited = 0;   // guarded by _mutex
  std::thread _thread;
};

class CountingDelegate : public TQHostDeviceLinkDelegate {
 public:
  TQHostLinkDelegateFlags respondsTo() const override { return {true, false, true}; }
  void linkDidReceiveMessage(const std::shared_ptr<TQHostDeviceLink>&,
                             const std::shared_ptr<TQMessage>& m, size_t) override {
    if (!m) die("a frame did not decode");
    ++received;
  }
  void linkDidCancel(const std::shared_ptr<TQHostDeviceLink>&, const TQHostLinkEnding&) override {
    die("the link closed");
  }
  size_t received = 0;
};

// The broker and one device whose sync-service connections come to us as
// raw descriptors, so that the device's end is plain reads and writes.
class BenchDevice {
 public:
  BenchDevice() {
    if (!_folder->ok()) die("no temporary folder");
    std::string error;
    _broker = Broker::start(_folder->file("broker.sock"), &error);
    if (!_broker) die(error.c_str());
    setenv("KESTRANE_SOCKET", _broker->socketPath().c_str(), 1);
    _broker->setServiceHandler(
        [this](const std::shared_ptr<BrokerAttachment>&, const std::string& service, int fd) {
          if (service != kKNSyncServiceName) return false;
          std::lock_guard<std::mutex> hold(_mutex);
          _fds.push_back(fd);
          _changed.notify_all();
          return true;
        });
    _broker->attach("bench-device", kKNInterfaceCable);
  }
  ~BenchDevice() {
    _broker->stop();
    removeFolder();
  }
  // The broker's folder and socket; the broker may go on serving the
  // connections it has.
  void removeFolder() { _folder.reset(); }

  struct Connected {
    std::shared_ptr<TQHostLink> link;
    int fd = -1;  // the device's end
  };
  Connected connect(const std::shared_ptr<TQHostDeviceLinkDelegate>& delegate) {
    Connected c{TQHostLink::init(), -1};
    if (!c.link->connectToDevice("bench-device")) die("no link");
    {
      std::unique_lock<std::mutex> hold(_mutex);
      _changed.wait(hold, [&] { return !_fds.empty(); });
      c.fd = _fds.front();
      _fds.pop_front();
    }
    // The subscription's stopped record.
    while (RunLoop::main()->runOnce(0.05) == RunLoop::RunResult::Handled) {
    }
    c.link->setDelegate(delegate);
    c.link->startReceiving();
    return c;
  }

 private:
  std::optional<testsupport::TempDir> _folder{std::in_place, "tqlink-bench"};
  std::shared_ptr<Broker> _broker;
  std::mutex _mutex;
  std::condition_variable _changed;
  std::deque<int> _fds;  // guarded by _mutex
};

BenchDevice& device() {
  // Outlives the benchmarks (the broker ends with the process); its folder
  // goes at any exit.
  static BenchDevice* const shared = [] {
    auto* made = new BenchDevice();
    std::atexit([] { device().removeFolder(); });
    return made;
  }();
  return *shared;
}

void report(benchmark::State& state, const Burst& burst) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * burst.count));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * burst.frames.size()));
  state.counters["frame_bytes"] = static_cast<double>(burst.frames.size() / burst.count);
}

void deviceToHost(benchmark::State& state, const Burst* burst) {
  auto delegate = std::make_shared<CountingDelegate>();
  auto c = device().connect(delegate);
  {
    Pump pump(c.fd);
    size_t expected = 0;
    for (auto _ : state) {
      expected += burst->count;
      pump.write(&burst->frames);
      while (delegate->received < expected) RunLoop::main()->runOnce();
    }
  }
  c.link->setDelegate({});
  c.link->shutdown();
  close(c.fd);
  report(state, *burst);
}

// The host's side sending: from outside any task (`perTask` 0: each
// message handed over at once), or from main-thread tasks of `perTask`
// messages each.
void sendToDevice(benchmark::State& state, const Burst* burst, size_t perTask) {
  auto delegate = std::make_shared<CountingDelegate>();
  auto c = device().connect(delegate);
  {
    Drain drain(c.fd);
    size_t expected = 0;
    for (auto _ : state) {
      expected += burst->frames.size();
      if (perTask == 0) {
        for (size_t i = 0; i < burst->count; ++i) c.link->sendMessage(burst->message);
      } else {
        for (size_t first = 0; first < burst->count; first += perTask) {
          const size_t count = std::min(perTask, burst->count - first);
          RunLoop::main()->post([&c, burst, count] {
            for (size_t i = 0; i < count; ++i) c.link->sendMessage(burst->message);
          });
        }
        while (RunLoop::main()->runOnce(0) == RunLoop::RunResult::Handled) {
        }
      }
      drain.waitFor(expected);
    }
    c.link->setDelegate({});
    c.link->shutdown();  // the device's end then reads the end of the stream
  }
  close(c.fd);
  report(state, *burst);
}

void hostToDevice(benchmark::State& state, const Burst* burst) { sendToDevice(state, burst, 0); }
void hostToDeviceInTasks(benchmark::State& state, const Burst* burst) {
  sendToDevice(state, burst, 64);
}

void bareSocket(benchmark::State& state, const Burst* burst) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) die("no socketpair");
  {
    Pump pump(fds[0]);
    Bytes buffer(1 << 20);
    for (auto _ : state) {
      pump.write(&burst->frames);
      size_t got = 0;
      while (got < burst->frames.size()) {
        const ssize_t n =
            read(fds[1], buffer.data(), std::min(buffer.size(), burst->frames.size() - got));
        if (n <= 0) die("a read failed");
        benchmark::DoNotOptimize(buffer.data());
        got += static_cast<size_t>(n);
      }
    }
  }
  close(fds[0]);
  close(fds[1]);
  report(state, *burst);
}

// The receive side's work done by two plain threads, without the link's
// run loops: one thread writes the frames, the other reads, cuts and decodes
// them (and lets each message go where it was made).
void bareSocketDecoding(benchmark::State& state, const Burst* burst) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) die("no socketpair");
  {
    Pump pump(fds[0]);
    for (auto _ : state) {
      pump.write(&burst->frames);
      for (size_t i = 0; i < burst->count; ++i) {
        Bytes body;
        if (readFrame(fds[1], body) != FrameRead::Frame) die("a read failed");
        auto m = TQMessage::messageFromData(body);
        benchmark::DoNotOptimize(m.get());
      }
    }
  }
  close(fds[0]);
  close(fds[1]);
  report(state, *burst);
}

// The same, but each decoded message goes to the main thread's run loop
// and is let go there, as the link's design has it: what handing messages
// between threads costs (the allocator's cross-thread frees among it),
// without the link.
void bareSocketDecodingPosted(benchmark::State& state, const Burst* burst) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) die("no socketpair");
  size_t handled = 0;  // main thread only
  std::thread reader([&] {
    Bytes body;
    while (readFrame(fds[1], body) == FrameRead::Frame) {
      auto m = TQMessage::messageFromData(body);
      RunLoop::main()->post([m = std::move(m), &handled] {
        benchmark::DoNotOptimize(m.get());
        ++handled;
      });
    }
  });
  {
    Pump pump(fds[0]);
    size_t expected = 0;
    for (auto _ : state) {
      expected += burst->count;
      pump.write(&burst->frames);
      while (handled < expected) RunLoop::main()->runOnce();
    }
  }
  shutdown(fds[0], SHUT_RDWR);
  reader.join();
  while (RunLoop::main()->runOnce(0) == RunLoop::RunResult::Handled) {
  }
  close(fds[0]);
  close(fds[1]);
  report(state, *burst);
}

void decodeInMemory(benchmark::State& state, const Burst* burst) {
  for (auto _ : state) {
    size_t at = 0;
    while (at < burst->frames.size()) {
      const uint32_t length = getFrameLength(burst->frames.data() + at);
      auto m = TQMessage::messageFromData(
          std::span<const uint8_t>(burst->frames.data() + at + 4, length));
      benchmark::DoNotOptimize(m.get());
      at += 4 + size_t{length};
    }
  }
  report(state, *burst);
}

void encodeInMemory(benchmark::State& state, const Burst* burst) {
  for (auto _ : state) {
    for (size_t i = 0; i < burst->count; ++i) {
      auto body = burst->message->data();
      Bytes frame(4 + body->size());
      putFrameLength(frame.data(), static_cast<uint32_t>(body->size()));
      std::copy(body->begin(), body->end(), frame.begin() + 4);
      benchmark::DoNotOptimize(frame.data());
    }
  }
  report(state, *burst);
}

// ---- At rest ----

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// One link sends while the device reads and sends nothing: how often its
// receive thread, with nothing to read, wakes up.
void reportIdleReceiveWakeUps() {
  constexpr size_t kMessages = 200000;
  auto delegate = std::make_shared<CountingDelegate>();
  auto c = device().connect(delegate);
  const Burst& burst = typicalBurst();
  const size_t frameSize = burst.frames.size() / burst.count;
  timespec start{}, end{};
  long woke = 0;
  {
    Drain drain(c.fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const long before = threadUsage("tqh-link-recv").voluntarySwitches;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (size_t i = 0; i < kMessages; ++i) c.link->sendMessage(burst.message);
    drain.waitFor(kMessages * frameSize);
    clock_gettime(CLOCK_MONOTONIC, &end);
    woke = threadUsage("tqh-link-recv").voluntarySwitches - before;
    c.link->setDelegate({});
    c.link->shutdown();
  }
  close(c.fd);
  const double seconds = static_cast<double>(end.tv_sec - start.tv_sec) +
                         static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
  std::printf(
      "sending %zu typical frames in %.2f s: the idle receive thread woke %ld times (%.0f a "
      "second)\n",
      kMessages, seconds, woke, static_cast<double>(woke) / seconds);
  std::fflush(stdout);
  while (RunLoop::main()->runOnce(0.05) == RunLoop::RunResult::Handled) {
  }
}

void reportAtRest() {
  constexpr int kLinks = 32;
  auto delegate = std::make_shared<CountingDelegate>();
  device();  // the broker first, so that its own memory is not counted
  std::vector<BenchDevice::Connected> links;
  links.reserve(kLinks);
  const long before = residentKiB();
  for (int i = 0; i < kLinks; ++i) {
    links.push_back(device().connect(delegate));
    // One message starts the send thread; the device takes it.
    links.back().link->sendMessage(TQMessage::messageWithName("Ping", nullptr));
    Bytes body;
    if (readFrame(links.back().fd, body) != FrameRead::Frame) die("the ping did not arrive");
  }
  const long after = residentKiB();

  const ThreadUsage linkThreadsBefore = threadUsage("tqh-link-", true);
  const double cpuBefore = processCpuSeconds();
  // Idle: the main thread waits in its run loop, nothing is posted.
  RunLoop::main()->runOnce(2.0);
  const double cpuAfter = processCpuSeconds();
  const long ticksAfter = threadUsage("tqh-link-", true).clockTicks;

  std::printf(
      "link at rest: %d links, %d link threads; resident memory %.1f KiB a link "
      "(both threads started, no traffic; sizeof(TQHostLink) %zu bytes, receive area %zu bytes "
      "on the receive thread's stack)\n",
      kLinks, linkThreadsBefore.threads, static_cast<double>(after - before) / kLinks,
      sizeof(TQHostLink), static_cast<size_t>(10240));
  std::printf("idle for 2 s: link threads used %ld clock ticks; the whole process %.3f ms of CPU\n",
              ticksAfter - linkThreadsBefore.clockTicks, (cpuAfter - cpuBefore) * 1000.0);
  std::fflush(stdout);

  for (auto& c : links) {
    c.link->setDelegate({});
    c.link->shutdown();
    close(c.fd);
  }
  links.clear();
  while (RunLoop::main()->runOnce(0.05) == RunLoop::RunResult::Handled) {
  }
}

// ---- Figures side by side ----

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration && run.aggregate_name != "median") continue;
      const auto items = run.counters.find("items_per_second");
      const auto bytes = run.counters.find("bytes_per_second");
      if (items == run.counters.end() || bytes == run.counters.end()) continue;
      std::string name = run.benchmark_name();
      if (const auto cut = name.find("/real_time"); cut != std::string::npos) name.erase(cut);
      figures[name] = {items->second.value, bytes->second.value};
    }
  }
  std::map<std::string, std::pair<double, double>> figures;  // name -> frames/s, bytes/s
};

// The link's figures against three references: the bare socket (the same
// bytes, nothing decoded), two plain threads doing the same work with the
// same hand-over to the main thread (receiving only), and the codec alone.
void printRatios(const CollectingReporter& reporter) {
  auto bytesPerSecond = [&](const std::string& name) {
    const auto it = reporter.figures.find(name);
    return it == reporter.figures.end() ? 0.0 : it->second.second;
  };
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("\n%-34s %10s %8s %8s %14s %12s %14s\n", "link", "frames/s", "MB/s", "/ bare",
              "/ same work", "/ codec", "bare MB/s");
  for (const char* shape : {"typical", "batch1000"}) {
    const double bare = bytesPerSecond(std::string("bare_socket/") + shape);
    for (const char* direction : {"device_to_host", "host_to_device", "host_to_device_in_tasks"}) {
      const std::string name = std::string(direction) + "/" + shape;
      const auto link = reporter.figures.find(name);
      if (link == reporter.figures.end()) continue;
      const bool receiving = direction[0] == 'd';
      const double sameWork =
          receiving ? bytesPerSecond(std::string("bare_socket_decoding_posted/") + shape) : 0.0;
      const double codec = bytesPerSecond(
          std::string(receiving ? "decode_in_memory/" : "encode_in_memory/") + shape);
      char sameWorkText[32] = "-";
      if (sameWork > 0)
        std::snprintf(sameWorkText, sizeof sameWorkText, "%.3f",
                      ratio(link->second.second, sameWork));
      std::printf("%-34s %10.0f %8.1f %8.3f %14s %12.3f %14.1f\n", name.c_str(), link->second.first,
                  link->second.second / 1e6, ratio(link->second.second, bare), sameWorkText,
                  ratio(link->second.second, codec), bare / 1e6);
    }
  }
}

void registerAll() {
  const std::pair<const char*, const Burst*> shapes[] = {{"typical", &typicalBurst()},
                                                         {"batch1000", &batchBurst()}};
  for (const auto& [name, burst] : shapes) {
    const std::pair<const char*, void (*)(benchmark::State&, const Burst*)> kinds[] = {
        {"device_to_host/", deviceToHost},
        {"host_to_device/", hostToDevice},
        {"host_to_device_in_tasks/", hostToDeviceInTasks},
        {"bare_socket/", bareSocket},
        {"bare_socket_decoding/", bareSocketDecoding},
        {"bare_socket_decoding_posted/", bareSocketDecodingPosted},
        {"decode_in_memory/", decodeInMemory},
        {"encode_in_memory/", encodeInMemory}};
    for (const auto& [prefix, run] : kinds) {
      benchmark::RegisterBenchmark((std::string(prefix) + name).c_str(), run, burst)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  reportAtRest();
  reportIdleReceiveWakeUps();
  registerAll();
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printRatios(reporter);
  benchmark::Shutdown();
  return 0;
}
