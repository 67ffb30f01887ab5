// A service connection once it is up: the broker is off the message path,
// and the host's sends and receives through the device-access library move
// bytes on a plain socket stream. Beside each figure, in the same run, a
// bare socketpair moves the same bytes with read() and write(); the last
// table prints both and their ratio (target: the library within 1.2 times
// of the bare socketpair).
//
//   roundtrip/<transport>/<shape>  the host sends one frame and receives
//                                  the device's echo of it (Ping and Pong)
//   send/<transport>/<shape>       the host sends frames; the device drains
//   receive/<transport>/<shape>    the device streams frames; the host cuts
//                                  them out of what it receives
// Transports: "library" (an in-process broker, a device with the sync
// service, KNDServiceConnectionSend/Receive) and "socketpair". Shapes:
// "ping" (a message without parameters), "typical" (a dozen parameters of
// every kind) and "blob64k" (64 KiB of data). Figures: real time per frame
// and MB/s of frame bytes. By default every benchmark runs five times,
// interleaved with the others, and the table takes the medians.
#include <benchmark/benchmark.h>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kestrane/Kestrane.h"
#include "platform/kestrane/KestraneProtocol.h"
#include "platform/runtime/RunLoop.h"
#include "platform/wire/FrameIO.h"
#include "sim/broker/Broker.h"
#include "tests/support/TempDir.h"

namespace {

using P = PlistValue;

struct Shape {
  const char* name;
  std::vector<uint8_t> frame;  // length and body
};

std::vector<uint8_t> frameOf(const Plist& message) {
  const std::vector<uint8_t> body = encodeWireDictionary(message);
  std::vector<uint8_t> frame(4 + body.size());
  putFrameLength(frame.data(), static_cast<uint32_t>(body.size()));
  std::copy(body.begin(), body.end(), frame.begin() + 4);
  return frame;
}

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> kShapes = [] {
    MutablePlist ping = P::dictionary({{"Session", P::integer(7)}, {"Command", P::string("Ping")}});
    MutablePlist typical = P::dictionary(
        {{"Session", P::integer(41)},
         {"Command", P::string("SyncRecords")},
         {"Params",
          P::dictionary(
              {{"LibraryID", P::string("3F2504E0-4F89-11D3-9A0C-0305E82C3301")},
               {"Anchor", P::integer(1735000000123)},
               {"Count", P::integer(12)},
               {"Complete", P::boolean(false)},
               {"Ratio", P::real(0.75)},
               {"Modified", P::date(788000000.5)},
               {"Title", P::string("Morning playlist, shuffled")},
               {"Token", P::data(std::vector<uint8_t>(32, 0xa5))},
               {"Kinds", P::array({P::string("track"), P::string("album"), P::string("artist")})},
               {"Range", P::dictionary({{"From", P::integer(0)}, {"To", P::integer(499)}})},
               {"Flags", P::integer(0x1f)},
               {"Owner", P::string("caf\xc3\xa9")}})},
         {"Sig", P::data(std::vector<uint8_t>(20, 0x3c))}});
    MutablePlist blob = P::dictionary(
        {{"Session", P::integer(42)},
         {"Command", P::string("Artwork")},
         {"Params", P::dictionary({{"Image", P::data(std::vector<uint8_t>(64 * 1024, 0x5a))}})}});
    return std::vector<Shape>{
        {"ping", frameOf(ping)}, {"typical", frameOf(typical)}, {"blob64k", frameOf(blob)}};
  }();
  return kShapes;
}

// How the host's end moves bytes.
struct HostEnd {
  virtual ~HostEnd() = default;
  virtual ssize_t send(const void* bytes, size_t length) = 0;
  virtual ssize_t receive(void* buffer, size_t capacity) = 0;
};

struct SocketEnd : HostEnd {
  explicit SocketEnd(int descriptor) : fd(descriptor) {}
  ~SocketEnd() override { close(fd); }
  ssize_t send(const void* bytes, size_t length) override {
    return writeFully(fd, static_cast<const uint8_t*>(bytes), length) ? static_cast<ssize_t>(length)
                                                                      : -1;
  }
  ssize_t receive(void* buffer, size_t capacity) override { return read(fd, buffer, capacity); }
  const int fd;
};

struct LibraryEnd : HostEnd {
  explicit LibraryEnd(std::shared_ptr<_KNDServiceConnection> c) : connection(std::move(c)) {}
  ~LibraryEnd() override { KNDServiceConnectionInvalidate(connection); }
  ssize_t send(const void* bytes, size_t length) override {
    return KNDServiceConnectionSend(connection, bytes, length);
  }
  ssize_t receive(void* buffer, size_t capacity) override {
    return KNDServiceConnectionReceive(connection, buffer, capacity);
  }
  const std::shared_ptr<_KNDServiceConnection> connection;
};

// Cuts frames out of what the host end receives, as a link's reader does.
class FrameCutter {
 public:
  explicit FrameCutter(HostEnd& end) : _end(end), _buffer(256 * 1024) {}
  // Answers the next frame's total length; false when the stream ends.
  bool next(size_t* frameLength) {
    for (;;) {
      const size_t have = _filled - _start;
      if (have >= 4) {
        const size_t total = 4 + getFrameLength(_buffer.data() + _start);
        if (have >= total) {
          _start += total;
          *frameLength = total;
          return true;
        }
        if (_start + total > _buffer.size()) _compact();
      } else if (_start + 4 > _buffer.size()) {
        _compact();
      }
      if (_filled == _buffer.size()) _compact();
      const ssize_t n = _end.receive(_buffer.data() + _filled, _buffer.size() - _filled);
      if (n <= 0) return false;
      _filled += static_cast<size_t>(n);
    }
  }

 private:
  void _compact() {
    std::copy(_buffer.begin() + static_cast<std::ptrdiff_t>(_start),
              _buffer.begin() + static_cast<std::ptrdiff_t>(_filled), _buffer.begin());
    _filled -= _start;
    _start = 0;
  }
  HostEnd& _end;
  std::vector<uint8_t> _buffer;
  size_t _start = 0;
  size_t _filled = 0;
};

// The device's end: a thread that echoes, drains, or streams one frame
// over and over, on a plain descriptor, until the connection is shut down.
class DeviceEnd {
 public:
  enum class Mode { Echo, Drain, Stream };
  DeviceEnd(int fd, Mode mode, const std::vector<uint8_t>& frame) : _fd(fd) {
    _thread = std::thread([this, mode, &frame] {
      std::vector<uint8_t> chunk(256 * 1024);
      if (mode == Mode::Stream) {
        while (writeFully(_fd, frame.data(), frame.size())) {
        }
        return;
      }
      for (;;) {
        const ssize_t n = read(_fd, chunk.data(), chunk.size());
        if (n <= 0) return;
        if (mode == Mode::Echo && !writeFully(_fd, chunk.data(), static_cast<size_t>(n))) return;
        _drained.fetch_add(static_cast<size_t>(n));
      }
    });
  }
  ~DeviceEnd() {
    shutdown(_fd, SHUT_RDWR);
    _thread.join();
    close(_fd);
  }
  size_t drained() const { return _drained.load(); }

 private:
  const int _fd;
  std::atomic<size_t> _drained{0};
  std::thread _thread;
};

// The in-process broker with one device offering the sync service; the
// device's end of each started sync connection is handed to the benchmark.
class Rig {
 public:
  static Rig& get() {
    static Rig rig;
    return rig;
  }
  bool ready() const { return _device != nullptr; }

  // A new sync connection: the host's end through the library, and the
  // device's raw descriptor.
  std::unique_ptr<HostEnd> connect(int* deviceFd) {
    if (KNDeviceConnect(_device) != 0 || KNDeviceStartSession(_device) != 0) return nullptr;
    std::shared_ptr<_KNDServiceConnection> connection;
    const KNError started =
        KNDeviceSecureStartService(_device, kKNSyncServiceName, nullptr, &connection);
    KNDeviceStopSession(_device);
    KNDeviceDisconnect(_device);
    if (started != 0) return nullptr;
    std::unique_lock<std::mutex> lock(_mutex);
    if (!_handed.wait_for(lock, std::chrono::seconds(5), [&] { return !_fds.empty(); }))
      return nullptr;
    *deviceFd = _fds.front();
    _fds.pop_front();
    return std::make_unique<LibraryEnd>(connection);
  }

 private:
  Rig() {
    if (!_folder.ok()) return;
    const std::string path = _folder.file("broker.sock");
    setenv("KESTRANE_SOCKET", path.c_str(), 1);
    _broker = Broker::start(path);
    if (!_broker) return;
    _broker->setServiceHandler(
        [this](const std::shared_ptr<BrokerAttachment>&, const std::string&, int fd) {
          std::lock_guard<std::mutex> lock(_mutex);
          _fds.push_back(fd);
          _handed.notify_all();
          return true;
        });
    _broker->attach("bench-device", kKNInterfaceCable);
    std::shared_ptr<_KNDeviceNotificationContext> subscription;
    if (KNDeviceNotificationSubscribe(&Rig::_record, 0, 0, this, &subscription) != 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!_device && std::chrono::steady_clock::now() < deadline)
      RunLoop::current()->runOnce(0.1);
    KNDeviceNotificationUnsubscribe(subscription);
    while (!_stopped && std::chrono::steady_clock::now() < deadline)
      RunLoop::current()->runOnce(0.1);
  }
  ~Rig() {
    _device.reset();
    if (_broker) _broker->stop();
  }
  static void _record(KNDeviceNotificationRecord* record, void* context) {
    auto* rig = static_cast<Rig*>(context);
    if (record->message == kKNDeviceAttached && !rig->_device)
      rig->_device = std::move(record->device);
    if (record->message == kKNDeviceNotificationsStopped) rig->_stopped = true;
  }

  testsupport::TempDir _folder{"tq-service-bench"};  // goes after the broker has stopped
  std::shared_ptr<Broker> _broker;
  std::shared_ptr<_KNDevice> _device;
  bool _stopped = false;
  std::mutex _mutex;
  std::condition_variable _handed;
  std::deque<int> _fds;
};

// The host's end and the device's descriptor of a fresh connection.
std::unique_ptr<HostEnd> openConnection(bool library, int* deviceFd) {
  if (library) return Rig::get().connect(deviceFd);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
  *deviceFd = pair[1];
  return std::make_unique<SocketEnd>(pair[0]);
}

void roundTrip(benchmark::State& state, bool library, const Shape& shape) {
  int deviceFd = -1;
  auto host = openConnection(library, &deviceFd);
  if (!host) return state.SkipWithError("no connection");
  {
    DeviceEnd device(deviceFd, DeviceEnd::Mode::Echo, shape.frame);
    FrameCutter cutter(*host);
    size_t length = 0;
    for (auto _ : state) {
      if (host->send(shape.frame.data(), shape.frame.size()) !=
              static_cast<ssize_t>(shape.frame.size()) ||
          !cutter.next(&length) || length != shape.frame.size())
        return state.SkipWithError("the echo did not come back whole");
    }
    host.reset();  // ends the device's thread
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * shape.frame.size() * 2));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void sendFrames(benchmark::State& state, bool library, const Shape& shape) {
  int deviceFd = -1;
  auto host = openConnection(library, &deviceFd);
  if (!host) return state.SkipWithError("no connection");
  {
    DeviceEnd device(deviceFd, DeviceEnd::Mode::Drain, shape.frame);
    for (auto _ : state) {
      if (host->send(shape.frame.data(), shape.frame.size()) !=
          static_cast<ssize_t>(shape.frame.size()))
        return state.SkipWithError("send failed");
    }
    // Untimed: the device drains the rest before the connection goes.
    const size_t total = state.iterations() * shape.frame.size();
    while (device.drained() < total) std::this_thread::yield();
    host.reset();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * shape.frame.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void receiveFrames(benchmark::State& state, bool library, const Shape& shape) {
  int deviceFd = -1;
  auto host = openConnection(library, &deviceFd);
  if (!host) return state.SkipWithError("no connection");
  {
    DeviceEnd device(deviceFd, DeviceEnd::Mode::Stream, shape.frame);
    FrameCutter cutter(*host);
    size_t length = 0;
    for (auto _ : state) {
      if (!cutter.next(&length) || length != shape.frame.size())
        return state.SkipWithError("stream broke");
    }
    host.reset();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * shape.frame.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Prints the runs as usual and keeps each one's time per frame, for the
// table of ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // With repetitions, the median stands for the benchmark.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      const std::string name = run.run_name.function_name;
      if (run.run_type == Run::RT_Iteration && _times.count(name) && _fromAggregate[name]) continue;
      _times[name] = run.GetAdjustedRealTime();
      _fromAggregate[name] = run.run_type == Run::RT_Aggregate;
    }
  }
  void printRatios() const {
    std::printf("\n%-22s %14s %14s %8s\n", "frames (ns/frame)", "library", "socketpair", "ratio");
    for (const char* kind : {"roundtrip", "send", "receive"}) {
      for (const Shape& shape : shapes()) {
        const std::string tail = std::string("/") + shape.name;
        const auto lib = _times.find(std::string(kind) + "/library" + tail);
        const auto bare = _times.find(std::string(kind) + "/socketpair" + tail);
        if (lib == _times.end() || bare == _times.end() || bare->second <= 0) continue;
        const double ratio = lib->second / bare->second;
        std::printf("%-22s %14.0f %14.0f %8.2f%s\n", (std::string(kind) + tail).c_str(),
                    lib->second, bare->second, ratio, ratio <= 1.2 ? "" : "  (above 1.2)");
      }
    }
    std::fflush(stdout);
  }

 private:
  std::map<std::string, double> _times;
  std::map<std::string, bool> _fromAggregate;
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a connection shut down under a writer fails with EPIPE
  // Two transports timed one after the other on a busy machine drift
  // apart; by default each runs five times, interleaved at random with the
  // others, and the ratios use the medians. Flags given override these.
  std::vector<char*> args{argv[0]};
  std::string defaults[] = {"--benchmark_repetitions=5",
                            "--benchmark_enable_random_interleaving=true",
                            "--benchmark_report_aggregates_only=true"};
  for (std::string& flag : defaults) args.push_back(flag.data());
  args.insert(args.end(), argv + 1, argv + argc);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  if (!Rig::get().ready()) {
    std::fprintf(stderr, "service_connection_bench: the in-process broker did not come up\n");
    return 1;
  }
  using Body = void (*)(benchmark::State&, bool, const Shape&);
  const std::pair<const char*, Body> kinds[] = {
      {"roundtrip", roundTrip}, {"send", sendFrames}, {"receive", receiveFrames}};
  for (const auto& [kind, body] : kinds) {
    for (const Shape& shape : shapes()) {
      for (const bool library : {true, false}) {
        const std::string name =
            std::string(kind) + (library ? "/library/" : "/socketpair/") + shape.name;
        benchmark::RegisterBenchmark(name.c_str(), [body = body, library,
                                                    &shape](benchmark::State& state) {
          body(state, library, shape);
        })->UseRealTime();
      }
    }
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
