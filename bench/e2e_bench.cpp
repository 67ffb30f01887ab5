// End-to-end figures of tqh with real processes: this program plays the
// parent (on the two FIFOs) and the device's sync service (tqh-devsim
// hands each sync-service connection to a socket this program listens
// on); tqh sits in the middle and tqh-devsim is the broker. Beside tqh, in
// the same run and between the same endpoints (through the same tqh-devsim
// hop):
//
//   relay         e2e_relay, a plain relay of 64 KiB reads and writes;
//   decode_relay  e2e_relay --decode, the same relay decoding every frame
//                 with our codec and encoding it again (the floor of a
//                 relay that looks at each message);
//   tqh_trace     tqh again, with its message trace on (TQ_TRACE, a file in
//                 the bench's scratch folder): the trace's cost;
//   direct        no middle at all: the harness's parent writes a FIFO that
//                 its device reads, and its device writes a socket that its
//                 parent reads (both with 1 MiB of buffer, so that what is
//                 measured is the harness's own ends). Set beside the
//                 relay, it shows whether the harness bounds a figure: a
//                 figure whose direct rate is not at least twice the
//                 relay's (a round trip not at most half its time) is
//                 printed as "harness-bound" and not as a ratio.
//
// The harness writes many frames with each call (blocks of about 256 KiB)
// and reads in blocks of 256 KiB, counting frames by their headers without
// copying or decoding them. Each figure is the median of interleaved rounds
// (every middle in turn, the order turned each round), after a round that
// sizes each run to about --seconds; a machine that other work slows down
// slows every middle of a round alike, so the ratios stay fair.
//
// Figures: messages/s parent to device and device to parent for the shapes
// small, typical, records1000 (1,000 records with international text),
// blob4KiB, blob64KiB, blob1MiB, blob16MiB and blob64MiB (one frame of the
// largest size a link carries) of bench/BenchMessages.h (batch1000, the
// older ASCII batch, on request); the round trip of a typical message (the
// parent sends, the device answers) at p50 and p99; the time from start to
// "Link to device established"; an idle linked tqh's CPU time, wake-ups
// (context switches) and resident memory; tqh's resident memory after the
// runs. Each ratio is printed beside the project's target (tqh / relay at
// least 0.5 small, 0.6 typical and the record batches, 0.9 from 4 KiB up;
// round trip at most 1.15 times the relay's; trace on / trace off at least
// 0.9).
//
//   e2e_bench [--rounds=N] [--seconds=S] [--shapes=a,b,...]
//             [--ways=both|parent_to_device|device_to_parent|none]
//             [--roundtrip=on|off] [--before=PATH] [--json=FILE]
//
// --before=PATH adds one more middle, "tqh_before": the tqh program at PATH
// (an earlier build), measured in the same interleaved rounds, so that a
// change to tqh is measured against what it changed in one run; a table of
// both beside the relay and the peak resident memory of each follow.
//
// --ways=none leaves the rates out (only the round trips), --roundtrip=off
// the round trips: so that a profile of tqh sees one kind of load alone.
//
// Environment: TQ_BENCH_IDLE_SECONDS (default 10), TQ_BENCH_STARTS (the
// start-up runs, default 5), TQ_BENCH_OTHER_TQH (another build's tqh: it
// runs in the same rounds as two more middles, "other" and "other_trace",
// and its trace on / trace off is printed beside this build's, so that a
// change is measured before and after in one run). --json writes the figures for scripts/bench.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchCodec.h"
#include "bench/BenchMessages.h"
#include "bench/BenchProcesses.h"

namespace {

constexpr size_t kBlock = 256 * 1024;  // what the harness writes and reads with one call
// A body with at least this much still to come is taken unread (BenchDiscarder).
constexpr uint64_t kDiscardFrom = 256 * 1024;
const char* const kProbe = "BenchProbe";

struct Shape {
  std::string name;
  std::vector<uint8_t> frame;
  std::vector<uint8_t> block;  // frames laid one after another (empty: a block is one frame)
  size_t framesInBlock = 1;
  const uint8_t* blockData() const { return block.empty() ? frame.data() : block.data(); }
};

Shape makeShape(const std::string& name, const BenchValue& message) {
  Shape shape{name, benchFrame(message).bytes, {}, 1};
  if (shape.frame.size() < kBlock / 2)
    shape.block = benchBlockOf(shape.frame, kBlock, &shape.framesInBlock);
  return shape;
}

// Writes `count` frames of `shape` to `fd` in blocks.
bool writeFrames(int fd, const Shape& shape, uint64_t count) {
  while (count > 0) {
    const uint64_t now = std::min<uint64_t>(count, shape.framesInBlock);
    if (!benchWriteAll(fd, shape.blockData(), now * shape.frame.size())) return false;
    count -= now;
  }
  return true;
}

// The project's target for tqh / relay on a shape, each way.
double rateTarget(const std::string& shape) {
  if (shape == "small") return 0.5;
  if (shape == "typical" || shape == "records1000" || shape == "batch1000") return 0.6;
  return 0.9;
}
constexpr double kRoundTripTarget = 1.15;  // tqh's time / the relay's, p50 and p99
constexpr double kTraceTarget = 0.9;       // trace on / trace off
constexpr double kHarnessMargin = 2.0;     // direct / relay below it: the harness bounds the figure

bool isProbe(const std::vector<uint8_t>& body) {
  return benchString(benchDecode(body), "Command") == std::string(kProbe);
}

// The device's end of one sync-service connection (or of the direct
// pipes): a reader thread that counts the frames it receives, recognises
// probes while asked to look, and in echo mode answers each frame with
// the reply frame.
class Device {
 public:
  Device(int readFd, int writeFd, const std::vector<uint8_t>& reply)
      : _readFd(readFd), _writeFd(writeFd), _reply(reply), _reader([this] { _read(); }) {}
  ~Device() {
    shutdown(_readFd, SHUT_RDWR);
    shutdown(_writeFd, SHUT_RDWR);
    if (_readFd != _writeFd) close(_writeFd);  // a FIFO's reader wakes when its writer goes
    _reader.join();
    close(_readFd);
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  int writeFd() const { return _writeFd; }
  void setEcho(bool echo) { _echo.store(echo); }
  // REQUIRES: nothing flows when it changes (a probe's set-up).
  void setLooking(bool looking) { _looking.store(looking); }
  uint64_t received() const { return _received.load(); }
  uint64_t probes() const { return _probes.load(); }
  // Waits until `count` frames (or probes) have arrived in all; `who` names
  // the middle when they do not.
  void waitFor(const std::string& who, uint64_t count, bool probes = false) {
    _notifyAt.store(count);
    std::unique_lock<std::mutex> lock(_mutex);
    const auto reached = [&] {
      return (probes ? _probes.load() : _received.load()) >= count || _ended;
    };
    if (!_changed.wait_for(lock, kBenchPatience, reached) ||
        !(probes ? _probes.load() >= count : _received >= count))
      benchFail(who + ": the device did not receive what was sent (" +
                std::to_string(probes ? _probes.load() : _received.load()) + " of " +
                std::to_string(count) + (probes ? " probes" : " frames") +
                (_ended ? ", its connection ended)" : ")"));
  }

 private:
  void _read() {
    BenchFrameCounter counter;
    counter.setOnFrame([this](const std::vector<uint8_t>& body) {
      if (_looking.load() && isProbe(body)) _probes.fetch_add(1);
    });
    std::vector<uint8_t> buffer(kBlock);
    BenchDiscarder discarder;
    for (;;) {
      // Probes are looked for only while nothing else flows, at a frame
      // boundary: a large body is never gathered meanwhile.
      uint64_t completed;
      if (const uint64_t left = counter.bodyLeft(); left >= kDiscardFrom && !_looking.load()) {
        const ssize_t n = discarder.discard(_readFd, left);
        if (n <= 0) break;
        completed = counter.skip(static_cast<size_t>(n));
      } else {
        const ssize_t n = benchReadSome(_readFd, buffer.data(), buffer.size());
        if (n <= 0) break;
        counter.setGathering(_looking.load());
        completed = counter.feed(buffer.data(), static_cast<size_t>(n));
      }
      if (_echo.load())
        for (uint64_t i = 0; i < completed; ++i)
          if (!benchWriteAll(_writeFd, _reply.data(), _reply.size())) break;
      const uint64_t now = _received.fetch_add(completed) + completed;
      if (now >= _notifyAt.load() || _probes.load() >= _notifyAt.load()) {
        std::lock_guard<std::mutex> lock(_mutex);
        _changed.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(_mutex);
    _ended = true;
    _changed.notify_all();
  }

  const int _readFd, _writeFd;
  const std::vector<uint8_t>& _reply;
  std::atomic<uint64_t> _notifyAt{UINT64_MAX};
  std::atomic<bool> _echo{false};
  std::atomic<bool> _looking{false};
  std::atomic<uint64_t> _received{0};
  std::atomic<uint64_t> _probes{0};
  std::mutex _mutex;
  std::condition_variable _changed;
  bool _ended = false;
  std::thread _reader;
};

// One middle (tqh, a relay, or none) with its parent and its device end.
struct Middle {
  std::string name;
  BenchParentLink link;  // pid -1 for the direct middle
  int toChild = -1, fromChild = -1;
  std::unique_ptr<Device> device;
  BenchFrameCounter parentCounter;    // what the parent has read
  uint64_t sentDown = 0, sentUp = 0;  // frames written by the parent, by the device
  uint64_t parentProbes = 0;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(kBlock);
  BenchDiscarder discarder;

  Middle() {
    parentCounter.setOnFrame([this](const std::vector<uint8_t>& body) {
      if (isProbe(body)) ++parentProbes;
    });
  }
  // Reads on the parent's side until `count` frames (or probes) have arrived in all.
  void parentWaitFor(uint64_t count, bool probes = false) {
    parentCounter.setGathering(probes);
    while ((probes ? parentProbes : parentCounter.frames()) < count) {
      bool timedOut = false;
      const uint64_t left = parentCounter.bodyLeft();
      const bool discard = left >= kDiscardFrom;
      if (discard) {
        // Wait as the plain read does, then take the body unread.
        pollfd p{fromChild, POLLIN, 0};
        int r;
        while ((r = poll(&p, 1, static_cast<int>(kBenchPatience.count() * 1000))) < 0 &&
               errno == EINTR) {
        }
        timedOut = r == 0;
      }
      const ssize_t n =
          discard ? (timedOut ? 0 : discarder.discard(fromChild, left))
                  : benchReadSome(fromChild, buffer.data(), buffer.size(),
                                  static_cast<int>(kBenchPatience.count() * 1000), &timedOut);
      if (n <= 0) benchFail(name + ": the parent's pipe " + (timedOut ? "stayed silent" : "ended"));
      if (discard) {
        parentCounter.skip(static_cast<size_t>(n));
      } else {
        parentCounter.feed(buffer.data(), static_cast<size_t>(n));
      }
    }
    parentCounter.setGathering(false);
  }
};

struct Environment {
  std::string tqh, relay, devsim;
  std::string quietPrefs, loudPrefs;
  BenchDevsim devsim_;
  std::unique_ptr<BenchServiceSocket> serviceSocket;
  std::vector<uint8_t> reply;  // the device's answer in round trips
  std::vector<uint8_t> probe;  // a typical message with the probe's command
};

// Sends a probe each way and waits for it: what was in flight has arrived.
void settle(Environment& env, Middle& m) {
  m.device->setLooking(true);
  if (!benchWriteAll(m.toChild, env.probe.data(), env.probe.size()))
    benchFail(m.name + ": cannot write a probe");
  ++m.sentDown;
  ++m.sentUp;
  m.device->waitFor(m.name, m.device->probes() + 1, true);
  m.device->setLooking(false);
  if (!benchWriteAll(m.device->writeFd(), env.probe.data(), env.probe.size()))
    benchFail(m.name + ": the device cannot write a probe");
  m.parentWaitFor(m.parentProbes + 1, true);
}

void startMiddle(Environment& env, Middle& m, const std::string& name,
                 const std::vector<std::string>& argv) {
  m.name = name;
  if (argv.empty()) {
    // Direct: a FIFO from the parent to the device, a socket back. Their
    // buffers are as large as the system lets them be (1 MiB), so that a
    // writer and a reader of the harness trade few wake-ups per byte: with
    // the default 64 KiB FIFO they took turns at every 64 KiB and the
    // direct path could fall below a relay (which buffers in both its FIFO
    // and its socket).
    const std::string fifo = BenchScratch::shared().folder() + "/direct.fifo";
    int sockets[2];
    if (mkfifo(fifo.c_str(), 0600) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
      benchFail("cannot make the direct pipes");
    const int readEnd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    m.toChild = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    fcntl(readEnd, F_SETFL, fcntl(readEnd, F_GETFL) & ~O_NONBLOCK);
    fcntl(m.toChild, F_SETPIPE_SZ, 1 << 20);  // best effort: a smaller limit keeps the default
    const int socketBuffer = 1 << 20;
    for (int fd : sockets) {
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &socketBuffer, sizeof socketBuffer);
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &socketBuffer, sizeof socketBuffer);
    }
    unlink(fifo.c_str());
    m.fromChild = sockets[1];
    m.device = std::make_unique<Device>(readEnd, sockets[0], env.reply);
  } else {
    m.link = benchStartBehindPipes(argv[0], name,
                                   std::vector<std::string>(argv.begin() + 1, argv.end()));
    m.toChild = m.link.toChild;
    m.fromChild = m.link.fromChild;
    const int fd = env.serviceSocket->accept();
    if (fd < 0) benchFail(name + " did not start the sync service");
    m.device = std::make_unique<Device>(fd, fd, env.reply);
  }
  settle(env, m);
}

void endMiddle(Middle& m) {
  if (m.link.pid < 0) {
    close(m.toChild);
    close(m.fromChild);
    m.device.reset();
    return;
  }
  const bool clean = m.link.end();
  m.device.reset();
  if (!clean) benchFail(m.name + " did not end with status 0");
}

double seconds(BenchClock::time_point since) {
  return std::chrono::duration<double>(BenchClock::now() - since).count();
}

// Messages per second of one run of `count` frames.
double parentToDevice(Middle& m, const Shape& shape, uint64_t count) {
  const uint64_t target = m.device->received() + count;
  const auto start = BenchClock::now();
  if (!writeFrames(m.toChild, shape, count))
    benchFail(m.name + ": writing to the parent pipe failed");
  m.sentDown += count;
  m.device->waitFor(m.name, target);
  return static_cast<double>(count) / seconds(start);
}

double deviceToParent(Middle& m, const Shape& shape, uint64_t count) {
  const uint64_t target = m.parentCounter.frames() + count;
  const auto start = BenchClock::now();
  std::thread writer([&] {
    if (!writeFrames(m.device->writeFd(), shape, count))
      benchFail(m.name + ": writing to the middle failed");
  });
  m.parentWaitFor(target);
  writer.join();
  m.sentUp += count;
  return static_cast<double>(count) / seconds(start);
}

// Round trips for about `budget` seconds (at least 200); their times in µs.
void roundTrips(Middle& m, const Shape& request, double budget, std::vector<double>& micros) {
  m.device->setEcho(true);
  const auto start = BenchClock::now();
  for (int i = 0; i < 200 || seconds(start) < budget; ++i) {
    const auto sent = BenchClock::now();
    if (!benchWriteAll(m.toChild, request.frame.data(), request.frame.size()))
      benchFail(m.name + ": writing to the parent pipe failed");
    m.parentWaitFor(m.parentCounter.frames() + 1);
    ++m.sentDown;
    ++m.sentUp;
    micros.push_back(std::chrono::duration<double, std::micro>(BenchClock::now() - sent).count());
  }
  m.device->setEcho(false);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// Standard-output threshold 6 (so "Link to device established" shows), or
// nothing logged at all.
std::string writePrefs(const std::string& folder, bool loud) {
  mkdir(folder.c_str(), 0700);
  std::ofstream(folder + "/global.conf") << (loud ? "TQOutputLevel = 6\n" : "# nothing logged\n");
  return folder;
}

// Milliseconds from start to "Link to device established", for `runs` tqh.
std::vector<double> startUpTimes(Environment& env, int runs) {
  setenv("TQ_PREFERENCES_DIR", env.loudPrefs.c_str(), 1);
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) benchFail("pipe failed");
    const auto start = BenchClock::now();
    BenchParentLink link = benchStartBehindPipes(env.tqh, "start", {"--target", "dev-1"}, fds[1]);
    close(fds[1]);
    if (!benchWaitForLine(fds[0], "Link to device established")) benchFail("tqh did not link");
    times.push_back(std::chrono::duration<double, std::milli>(BenchClock::now() - start).count());
    const int deviceFd = env.serviceSocket->accept();
    if (!link.end()) benchFail("tqh did not end with status 0");
    if (deviceFd >= 0) close(deviceFd);
    close(fds[0]);
  }
  setenv("TQ_PREFERENCES_DIR", env.quietPrefs.c_str(), 1);
  std::sort(times.begin(), times.end());
  return times;
}

struct Figure {
  std::string figure, unit;
  size_t frameBytes = 0;
  std::map<std::string, double> values;  // by middle
};

void writeJson(const std::string& path, const std::vector<Figure>& figures) {
  std::ofstream out(path);
  out.precision(10);
  out << "[\n";
  for (size_t i = 0; i < figures.size(); ++i) {
    const Figure& f = figures[i];
    out << "  {\"figure\": \"" << f.figure << "\", \"unit\": \"" << f.unit
        << "\", \"frame_bytes\": " << f.frameBytes << ", \"values\": {";
    size_t j = 0;
    for (const auto& [middle, value] : f.values)
      out << (j++ ? ", " : "") << '"' << middle << "\": " << value;
    out << "}}" << (i + 1 < figures.size() ? "," : "") << "\n";
  }
  out << "]\n";
  if (!out) benchFail("cannot write " + path);
}

// The load averages of /proc/loadavg (the first three fields and a newline).
std::string benchLoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen + "\n";
}

std::string rate(double v) {
  char text[32];
  if (v >= 1e6) {
    std::snprintf(text, sizeof text, "%.2f M", v / 1e6);
  } else if (v >= 1e3) {
    std::snprintf(text, sizeof text, "%.1f k", v / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.0f", v);
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  double perRun = 0.4;
  std::string jsonPath;
  std::vector<std::string> shapeNames{"small",     "typical",  "records1000", "blob4KiB",
                                      "blob64KiB", "blob1MiB", "blob16MiB",   "blob64MiB"};
  std::string wayNames = "both";
  bool withRoundTrips = true;
  std::string beforePath;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&](const char* option) { return benchOption(argv[i], option); };
    if (const char* v = value("--rounds=")) {
      rounds = std::max(1, std::atoi(v));
    } else if (const char* s = value("--seconds=")) {
      perRun = std::max(0.01, std::atof(s));
    } else if (const char* j = value("--json=")) {
      jsonPath = j;
    } else if (const char* list = value("--shapes=")) {
      shapeNames = benchSplit(list);
    } else if (const char* w = value("--ways=")) {
      wayNames = w;
    } else if (const char* t = value("--roundtrip=")) {
      withRoundTrips = std::strcmp(t, "off") != 0;
    } else if (const char* b = value("--before=")) {
      beforePath = b;
    } else {
      std::fprintf(stderr,
                   "usage: e2e_bench [--rounds=N] [--seconds=S] [--shapes=a,b,...] "
                   "[--ways=both|parent_to_device|device_to_parent|none] [--roundtrip=on|off] "
                   "[--before=PATH] [--json=FILE]\n");
      return arg == "--help" ? 0 : 2;
    }
  }
  std::vector<Shape> shapes;
  for (const std::string& name : shapeNames) {
    const BenchValue message = benchShape(name);
    if (message.kind != BenchValue::Kind::Dictionary) {
      std::fprintf(stderr, "e2e_bench: no shape %s\n", name.c_str());
      return 2;
    }
    shapes.push_back(makeShape(name, message));
  }

  BenchScratch& scratch = BenchScratch::shared();
  scratch.open("e2e_bench");
  Environment env;
  env.tqh = benchProgram("../host/tqh");
  env.devsim = benchProgram("../tools/tqh-devsim/tqh-devsim");
  env.relay = benchProgram("e2e_relay");
  env.reply = benchFrame(benchMessage("SyncRecordsReply", 42, benchTypicalParams())).bytes;
  env.probe = benchFrame(benchMessage(kProbe, 0, benchTypicalParams())).bytes;
  const Shape typical = makeShape("typical", benchShape("typical"));

  env.quietPrefs = writePrefs(scratch.folder() + "/quiet", false);
  env.loudPrefs = writePrefs(scratch.folder() + "/loud", true);
  env.serviceSocket = std::make_unique<BenchServiceSocket>(scratch.folder() + "/device.sock");
  env.devsim_.start(env.devsim, {"dev-1"}, env.serviceSocket->path());
  setenv("KESTRANE_SOCKET", env.devsim_.brokerSocket.c_str(), 1);
  setenv("TQ_PREFERENCES_DIR", env.quietPrefs.c_str(), 1);
  benchIsolate();
  unsetenv("TQ_TEST_RETRY_MS");

  // Every middle, each with its own sync-service connection.
  std::vector<std::unique_ptr<Middle>> middles;
  std::vector<std::pair<std::string, std::vector<std::string>>> kinds{
      {"tqh", {env.tqh, "--target", "dev-1"}},
      {"tqh_trace", {env.tqh, "--target", "dev-1"}},
      {"relay", {env.relay, "--target", "dev-1"}},
      {"decode_relay", {env.relay, "--target", "dev-1", "--decode"}},
      {"direct", {}},
  };
  if (!beforePath.empty()) {
    if (access(beforePath.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "e2e_bench: --before=%s is not a program\n", beforePath.c_str());
      scratch.cleanUp();
      return 2;
    }
    kinds.push_back({"tqh_before", {beforePath, "--target", "dev-1"}});
  }
  const char* otherTqh = std::getenv("TQ_BENCH_OTHER_TQH");
  if (otherTqh && *otherTqh) {
    kinds.push_back({"other", {otherTqh, "--target", "dev-1"}});
    kinds.push_back({"other_trace", {otherTqh, "--target", "dev-1"}});
  }
  for (const auto& [name, command] : kinds) {
    middles.push_back(std::make_unique<Middle>());
    if (name == "tqh_trace") setenv("TQ_TRACE", (scratch.folder() + "/trace.jsonl").c_str(), 1);
    if (name == "other_trace")
      setenv("TQ_TRACE", (scratch.folder() + "/other-trace.jsonl").c_str(), 1);
    startMiddle(env, *middles.back(), name, command);
    unsetenv("TQ_TRACE");
  }
  Middle& tqh = *middles.front();

  // Sizing: one short run of each, then each run is sized to about perRun.
  enum Way { kParentToDevice, kDeviceToParent };
  std::vector<Way> ways;
  if (wayNames == "both" || wayNames == "parent_to_device") ways.push_back(kParentToDevice);
  if (wayNames == "both" || wayNames == "device_to_parent") ways.push_back(kDeviceToParent);
  const auto run = [](Middle& m, const Shape& s, Way way, uint64_t n) {
    return way == kParentToDevice ? parentToDevice(m, s, n) : deviceToParent(m, s, n);
  };
  std::map<std::string, uint64_t> counts;
  std::map<std::string, std::vector<double>> rates;
  const auto key = [](const Middle& m, const Shape& s, Way way) {
    return std::string(way == kParentToDevice ? "parent_to_device/" : "device_to_parent/") +
           s.name + "/" + m.name;
  };
  for (const Shape& s : shapes)
    for (Way way : ways)
      for (auto& m : middles) {
        const uint64_t probe = std::max<uint64_t>(4, (4u << 20) / s.frame.size());
        const double r = run(*m, s, way, probe);
        counts[key(*m, s, way)] = std::max<uint64_t>(probe, static_cast<uint64_t>(r * perRun));
      }
  std::vector<std::vector<double>> trips(middles.size());
  for (int round = 0; round < rounds; ++round) {
    std::fprintf(stderr, "e2e_bench: round %d of %d\n", round + 1, rounds);
    for (const Shape& s : shapes)
      for (Way way : ways)
        for (size_t i = 0; i < middles.size(); ++i) {
          Middle& m = *middles[(i + static_cast<size_t>(round)) % middles.size()];
          rates[key(m, s, way)].push_back(run(m, s, way, counts[key(m, s, way)]));
        }
    for (size_t i = 0; i < middles.size() && withRoundTrips; ++i) {
      const size_t at = (i + static_cast<size_t>(round)) % middles.size();
      roundTrips(*middles[at], typical, perRun, trips[at]);
    }
  }
  // Every frame arrived once: nothing lost, nothing added.
  for (auto& m : middles) {
    settle(env, *m);
    if (m->device->received() != m->sentDown || m->parentCounter.frames() != m->sentUp)
      benchFail(m->name + ": the device received " + std::to_string(m->device->received()) +
                " frames of " + std::to_string(m->sentDown) + ", the parent " +
                std::to_string(m->parentCounter.frames()) + " of " + std::to_string(m->sentUp));
  }
  const long busyResident = benchResidentKiB(tqh.link.pid);
  const long busyPeak = benchPeakResidentKiB(tqh.link.pid);
  Middle* const before = beforePath.empty() ? nullptr : middles.back().get();
  const long beforeResident = before ? benchResidentKiB(before->link.pid) : 0;
  const long beforePeak = before ? benchPeakResidentKiB(before->link.pid) : 0;
  for (auto& m : middles) endMiddle(*m);

  const std::vector<double> starts =
      startUpTimes(env, std::max(1, benchEnvInt("TQ_BENCH_STARTS", 5)));

  // An idle tqh: linked, a parent connected, nothing sent.
  const int idleSeconds = std::max(1, benchEnvInt("TQ_BENCH_IDLE_SECONDS", 10));
  BenchParentLink idle =
      benchStartBehindPipes(env.tqh, "idle", {"--target", "dev-1", "--library", "library-7"});
  const int idleDevice = env.serviceSocket->accept();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // past start-up
  const uint64_t cpuBefore = benchCpuNanoseconds(idle.pid);
  const uint64_t switchesBefore = benchContextSwitches(idle.pid);
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  const uint64_t idleCpu = benchCpuNanoseconds(idle.pid) - cpuBefore;
  const uint64_t idleSwitches = benchContextSwitches(idle.pid) - switchesBefore;
  const long idleResident = benchResidentKiB(idle.pid);
  const size_t idleThreads = benchThreadCount(idle.pid);
  if (!idle.end()) benchFail("the idle tqh did not end with status 0");
  if (idleDevice >= 0) close(idleDevice);
  env.devsim_.stop();

  // The figures: each ratio beside its target, and the harness's direct
  // figure beside the relay's. A figure whose direct path is not at least
  // twice the relay's says nothing of tqh: it is printed as harness-bound.
  std::vector<Figure> figures;
  std::printf("\nmachine: %u cores, load average %s", std::thread::hardware_concurrency(),
              benchLoadAverage().c_str());
  std::printf(
      "medians of %d interleaved rounds; tqh/relay beside its target, direct/relay at least %.0f "
      "or the figure "
      "is harness-bound\n",
      rounds, kHarnessMargin);
  std::printf("\n%-28s %9s %10s %10s %15s %6s %10s %8s %10s %8s %10s %13s\n", "figure (msg/s)",
              "frame B", "tqh", "relay", "tqh/relay", "target", "direct", "dir/rel", "dec_relay",
              "tqh/dec", "tqh_trace", "trace/tqh");
  for (const std::string& name : shapeNames)
    if (name == "records1000" || name == "batch1000")
      std::printf(
          "%s: one message of 1,000 records, %zu B frame, %.0f%% of its text's characters outside "
          "ASCII\n",
          name.c_str(), benchFrame(benchShape(name)).bytes.size(),
          100 * benchNonAsciiShare(benchShape(name)));
  std::vector<std::string> missed;
  for (const Shape& s : shapes)
    for (Way way : ways) {
      Figure f{
          std::string(way == kParentToDevice ? "parent_to_device/" : "device_to_parent/") + s.name,
          "msg/s",
          s.frame.size(),
          {}};
      for (auto& m : middles) f.values[m->name] = median(rates[key(*m, s, way)]);
      const double ratio = f.values["tqh"] / f.values["relay"];
      const double harness = f.values["direct"] / f.values["relay"];
      const double trace = f.values["tqh_trace"] / f.values["tqh"];
      const double target = rateTarget(s.name);
      char ratioText[32], traceText[32];
      if (harness < kHarnessMargin) {
        std::snprintf(ratioText, sizeof ratioText, "harness-bound");
        missed.push_back(f.figure + " harness-bound (direct/relay " + std::to_string(harness) +
                         ")");
      } else {
        std::snprintf(ratioText, sizeof ratioText, "%.3f %s", ratio,
                      ratio >= target ? "ok" : "MISS");
        if (ratio < target) missed.push_back(f.figure + " tqh/relay " + std::to_string(ratio));
      }
      std::snprintf(traceText, sizeof traceText, "%.3f %s", trace,
                    trace >= kTraceTarget ? "ok" : "MISS");
      if (trace < kTraceTarget) missed.push_back(f.figure + " trace/tqh " + std::to_string(trace));
      std::printf("%-28s %9zu %10s %10s %15s %6s %10s %8.2f %10s %8.3f %10s %13s\n",
                  f.figure.c_str(), s.frame.size(), rate(f.values["tqh"]).c_str(),
                  rate(f.values["relay"]).c_str(), ratioText,
                  (">=" + std::to_string(target).substr(0, 4)).c_str(),
                  rate(f.values["direct"]).c_str(), harness, rate(f.values["decode_relay"]).c_str(),
                  f.values["tqh"] / f.values["decode_relay"], rate(f.values["tqh_trace"]).c_str(),
                  traceText);
      figures.push_back(std::move(f));
    }
  std::printf("\n%-28s %9s %10s %10s %15s %6s %10s %8s %10s %8s %10s %13s\n", "round trip (us)",
              "frame B", "tqh", "relay", "tqh/relay", "target", "direct", "rel/dir", "dec_relay",
              "tqh/dec", "tqh_trace", "trace/tqh");
  for (const auto& [q, label] : {std::pair{0.50, "p50"}, std::pair{0.99, "p99"}}) {
    if (!withRoundTrips) break;
    Figure f{std::string("roundtrip/typical/") + label, "us", typical.frame.size(), {}};
    for (size_t i = 0; i < middles.size(); ++i) f.values[middles[i]->name] = quantile(trips[i], q);
    const double ratio = f.values["tqh"] / f.values["relay"];
    const double harness =
        f.values["relay"] / f.values["direct"];  // times: the relay's over no middle's
    const double trace =
        f.values["tqh"] / f.values["tqh_trace"];  // below 1 when the trace slows it
    char ratioText[32], traceText[32];
    if (harness < kHarnessMargin) {
      std::snprintf(ratioText, sizeof ratioText, "harness-bound");
      missed.push_back(f.figure + " harness-bound");
    } else {
      std::snprintf(ratioText, sizeof ratioText, "%.3f %s", ratio,
                    ratio <= kRoundTripTarget ? "ok" : "MISS");
      if (ratio > kRoundTripTarget)
        missed.push_back(f.figure + " tqh/relay " + std::to_string(ratio));
    }
    std::snprintf(traceText, sizeof traceText, "%.3f %s", trace,
                  trace >= kTraceTarget ? "ok" : "MISS");
    if (trace < kTraceTarget) missed.push_back(f.figure + " trace off/on " + std::to_string(trace));
    std::printf("%-28s %9zu %10.1f %10.1f %15s %6s %10.1f %8.2f %10.1f %8.3f %10.1f %13s\n",
                f.figure.c_str(), typical.frame.size(), f.values["tqh"], f.values["relay"],
                ratioText, "<=1.15", f.values["direct"], harness, f.values["decode_relay"],
                f.values["tqh"] / f.values["decode_relay"], f.values["tqh_trace"], traceText);
    figures.push_back(std::move(f));
  }
  std::printf(
      "(round trips: times, so tqh/relay at most 1.15; rel/dir is relay over direct, at least 2; "
      "trace/tqh "
      "is trace off over trace on)\n");
  if (before != nullptr) {
    // The same figures of the earlier build, from the same rounds.
    std::printf("\n%-28s %9s %10s %10s %10s %11s %10s %10s %6s\n", "before / after", "frame B",
                "tqh_before", "tqh", "relay", "after/bef.", "before/rel", "after/rel", "target");
    for (const Figure& f : figures) {
      const bool time = f.unit == "us";
      const double b = f.values.at("tqh_before"), a = f.values.at("tqh"), r = f.values.at("relay");
      const std::string target =
          time ? "<=1.15"
               : ">=" + std::to_string(rateTarget(f.figure.substr(f.figure.find('/') + 1)))
                            .substr(0, 4);
      std::printf("%-28s %9zu %10s %10s %10s %11.3f %10.3f %10.3f %6s\n", f.figure.c_str(),
                  f.frameBytes, time ? std::to_string(b).substr(0, 6).c_str() : rate(b).c_str(),
                  time ? std::to_string(a).substr(0, 6).c_str() : rate(a).c_str(),
                  time ? std::to_string(r).substr(0, 6).c_str() : rate(r).c_str(),
                  time ? b / a : a / b, b / r, a / r, target.c_str());
    }
    std::printf(
        "(after/bef. above 1 is better for rates and for times alike; resident memory of "
        "tqh_before "
        "after the runs: %ld KiB, peak %ld KiB)\n",
        beforeResident, beforePeak);
  }
  if (otherTqh && *otherTqh) {
    std::printf("\ntrace on / trace off, this build and the other (%s), in the same rounds\n",
                otherTqh);
    std::printf("%-28s %10s %10s %10s %10s %10s %10s\n", "figure", "tqh", "tqh_trace", "trace/tqh",
                "other", "other_trace", "trace/other");
    for (const Figure& f : figures) {
      const bool time = f.unit == std::string("us");
      const auto value = [&](const char* name) { return f.values.at(name); };
      const double mine =
          time ? value("tqh") / value("tqh_trace") : value("tqh_trace") / value("tqh");
      const double other =
          time ? value("other") / value("other_trace") : value("other_trace") / value("other");
      std::printf("%-28s %10.1f %10.1f %10.3f %10.1f %10.1f %10.3f\n", f.figure.c_str(),
                  value("tqh"), value("tqh_trace"), mine, value("other"), value("other_trace"),
                  other);
    }
  }
  std::printf("\ntargets missed: %s\n", missed.empty() ? "none" : "");
  for (const std::string& m : missed) std::printf("  %s\n", m.c_str());
  const double idleWakeups = static_cast<double>(idleSwitches) / idleSeconds;
  figures.push_back({"startup/link_established", "ms", 0, {{"tqh", median(starts)}}});
  figures.push_back({"idle/cpu_per_second",
                     "us",
                     0,
                     {{"tqh", static_cast<double>(idleCpu) / 1000.0 / idleSeconds}}});
  figures.push_back({"idle/wakeups_per_second", "1/s", 0, {{"tqh", idleWakeups}}});
  figures.push_back({"idle/resident", "KiB", 0, {{"tqh", static_cast<double>(idleResident)}}});
  figures.push_back(
      {"busy/resident_after", "KiB", 0, {{"tqh", static_cast<double>(busyResident)}}});
  figures.push_back({"busy/resident_peak", "KiB", 0, {{"tqh", static_cast<double>(busyPeak)}}});
  std::printf(
      "start to \"Link to device established\" (device attached): median %.1f ms, best %.1f ms of "
      "%zu\n",
      median(starts), starts.front(), starts.size());
  std::printf("resident memory of the busy tqh after the runs: %ld KiB (peak %ld KiB)\n",
              busyResident, busyPeak);
  std::printf(
      "idle for %d s: linked tqh (%zu threads) used %.0f us of CPU, %.1f wake-ups/s; resident %ld "
      "KiB\n",
      idleSeconds, idleThreads, static_cast<double>(idleCpu) / 1000.0, idleWakeups, idleResident);
  if (!jsonPath.empty()) writeJson(jsonPath, figures);
  scratch.cleanUp();
  return 0;
}
