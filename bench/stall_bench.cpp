// What tqh holds when a peer stops reading, and what a queued message
// weighs, with real processes (this program as the parent on the FIFOs and
// as the device's sync service behind tqh-devsim, as in e2e_bench):
//
//   slow_parent  the device sends typical messages while the parent does
//                not read its pipe;
//   slow_device  the parent sends while the device does not read;
//   no_device    the parent sends while no device is attached;
//   queue        no device attached: N typical messages queued, tqh's
//                resident memory per queued message beside the frame's
//                size; then the device attaches, the queue drains, and
//                the resident memory after it beside before. tqh's queue
//                bound (TQQueueLimit in its tqh.conf) is raised to
//                --queue-limit MiB for it, so that all N fit; the other
//                scenarios run with tqh's default bounds.
//
// Each of the first three sends for --seconds or until --amount MiB have
// been written, sampling tqh's resident memory (/proc/PID/status) as it
// goes, and stops early, reporting "over cap", when it passes --cap MiB
// rather than exhaust the machine. It reports tqh's peak resident memory,
// how much the sender got written and whether its writes were blocked at
// the end (no progress for a second); then the slow side reads again (the
// device attaches), and it reports whether every message sent arrived, in
// order, exactly once (each carries its number in "Session").
//
// With --one-per-write each message goes in a write of its own (a sender
// that writes as its messages come, so that each read of tqh finds one),
// and with --small the messages are small records (94 B frames) instead of
// typical ones: together the pattern that costs tqh the most memory for
// what it holds.
//
//   stall_bench [--only=slow_parent,slow_device,no_device,queue]
//               [--seconds=S] [--amount=MiB] [--cap=MiB] [--one-per-write] [--small]
//               [--queue-messages=N] [--queue-cap=MiB] [--queue-limit=MiB]
//               [--json=FILE]
//
// Defaults: 15 s, 4096 MiB, cap 1024 MiB; the queue 1,000,000 messages,
// cap 6144 MiB, limit 1024 MiB.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchCodec.h"
#include "bench/BenchMessages.h"
#include "bench/BenchProcesses.h"

namespace {

constexpr size_t kBlock = 256 * 1024;
const char* const kCommand = "SyncRecords";

struct Options {
  double seconds = 15;
  uint64_t amountBytes = 4096ull << 20;
  long capKiB = 1024l << 10;
  uint64_t queueMessages = 1000000;
  long queueCapKiB = 6144l << 10;
  uint64_t queueLimitBytes = 1024ull << 20;
  std::string prefs;  // tqh's preferences folder
  bool onePerWrite = false;
  bool small = false;
};

// The message the senders send: typical, or a small record.
BenchFrame senderFrame(bool small) {
  if (!small) return benchFrame(benchShape("typical"));
  return benchFrame(benchMessage(
      kCommand, 42, BenchValue::dictionary({{"Item", BenchValue::string("record-0000001")}}),
      false));
}

// Waits a little (at most 10 ms) until the reader has taken what was
// written to `fd` (a pipe's write end or a socket), so that each write
// meets a read of its own.
void waitUntilTaken(int fd) {
  const auto until = BenchClock::now() + std::chrono::milliseconds(10);
  int left = 0;
  while (BenchClock::now() < until) {
    if (ioctl(fd, SIOCOUTQ, &left) != 0 && ioctl(fd, FIONREAD, &left) != 0) return;
    if (left == 0) return;
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
}

// Writes numbered typical frames (Session 0, 1, 2, ...) in blocks, on a
// thread of its own, until stopped, a limit, or a failed write.
class Sender {
 public:
  Sender(int fd, uint64_t maxFrames, bool small = false, bool onePerWrite = false)
      : _fd(fd), _maxFrames(maxFrames), _onePerWrite(onePerWrite) {
    const BenchFrame frame = senderFrame(small);
    _frame = frame;
    _block = benchBlockOf(frame.bytes, kBlock, &_framesInBlock);
    _progressAt.store(BenchClock::now().time_since_epoch().count());
    _thread = std::thread([this] { _run(); });
  }
  ~Sender() { join(); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  size_t frameBytes() const { return _frame.bytes.size(); }
  uint64_t frames() const { return _frames.load(); }  // written whole
  bool done() const { return _done.load(); }
  // No write has completed for `quiet` while there was more to send.
  bool blocked(std::chrono::milliseconds quiet) const {
    const BenchClock::time_point at{BenchClock::duration(_progressAt.load())};
    return !_done.load() && BenchClock::now() - at >= quiet;
  }
  void stop() { _stop.store(true); }
  void join() {
    if (_thread.joinable()) _thread.join();
  }

 private:
  void _run() {
    const size_t size = _frame.bytes.size();
    while (!_stop.load() && _frames.load() < _maxFrames) {
      const uint64_t first = _frames.load();
      const uint64_t count = std::min<uint64_t>(_framesInBlock, _maxFrames - first);
      for (uint64_t i = 0; i < count; ++i)
        benchPutSession(_block.data() + i * size + _frame.sessionAt,
                        static_cast<int64_t>(first + i));
      bool written = true;
      if (_onePerWrite) {
        for (uint64_t i = 0; i < count && written && !_stop.load(); ++i) {
          written = benchWriteAll(_fd, _block.data() + i * size, size);
          if (written) _frames.fetch_add(1);
          if (written) waitUntilTaken(_fd);
          _progressAt.store(BenchClock::now().time_since_epoch().count());
        }
        if (!written || _stop.load()) break;
        continue;
      }
      if (!benchWriteAll(_fd, _block.data(), count * size)) break;
      _frames.fetch_add(count);
      _progressAt.store(BenchClock::now().time_since_epoch().count());
    }
    _done.store(true);
  }

  const int _fd;
  const uint64_t _maxFrames;
  const bool _onePerWrite;
  BenchFrame _frame;
  std::vector<uint8_t> _block;
  size_t _framesInBlock = 0;
  std::atomic<uint64_t> _frames{0};
  std::atomic<BenchClock::rep> _progressAt{0};
  std::atomic<bool> _stop{false}, _done{false};
  std::thread _thread;
};

// Reads frames from `fd` and checks that they carry Session 0, 1, 2, ...
// in order, exactly once; frames of other commands are counted apart.
struct Receiver {
  uint64_t received = 0, next = 0, wrong = 0, others = 0;

  // Reads until `target()` numbered frames arrived (it is asked again
  // after each read), or nothing came for the patience; true when all came.
  bool readUntil(int fd, const std::function<uint64_t()>& target) {
    BenchFrameCounter counter;
    counter.setOnFrame([this](const std::vector<uint8_t>& body) {
      const BenchDecoded message = benchDecode(body);
      if (benchString(message, "Command") != std::string(kCommand)) {
        ++others;
        return;
      }
      const auto session = benchInteger(message, "Session");
      ++received;
      if (!session || static_cast<uint64_t>(*session) != next) ++wrong;
      next = session ? static_cast<uint64_t>(*session) + 1 : next + 1;
    });
    std::vector<uint8_t> buffer(kBlock);
    auto lastData = BenchClock::now();
    while (received < target()) {
      bool timedOut = false;
      const ssize_t n = benchReadSome(fd, buffer.data(), buffer.size(), 100, &timedOut);
      if (timedOut && BenchClock::now() - lastData < kBenchPatience) continue;
      if (n <= 0) return false;
      lastData = BenchClock::now();
      counter.feed(buffer.data(), static_cast<size_t>(n));
    }
    return true;
  }
  bool inOrder(uint64_t sent) const { return received == sent && wrong == 0; }
};

struct Outcome {
  std::string name;
  long peakKiB = 0;
  uint64_t sentFrames = 0;
  size_t frameBytes = 0;
  double seconds = 0;
  bool overCap = false, died = false, blocked = false;
  uint64_t delivered = 0;
  bool inOrder = false;
  // queue only
  long beforeKiB = 0, queuedKiB = 0, afterKiB = 0;
  uint64_t queued = 0;
};

struct World {
  std::string tqh, devsim;
  std::unique_ptr<BenchServiceSocket> serviceSocket;
  BenchDevsim devsim_;
  BenchParentLink parent;
  int device = -1;

  void start(bool attached) {
    const std::string folder = BenchScratch::shared().folder();
    unlink((folder + "/device.sock").c_str());
    serviceSocket = std::make_unique<BenchServiceSocket>(folder + "/device.sock");
    devsim_.start(devsim, attached ? std::vector<std::string>{"dev-1"} : std::vector<std::string>{},
                  serviceSocket->path());
    setenv("KESTRANE_SOCKET", devsim_.brokerSocket.c_str(), 1);
    parent = benchStartBehindPipes(tqh, "tqh", {"--target", "dev-1"});
    if (attached) acceptDevice();
  }
  void acceptDevice() {
    device = serviceSocket->accept();
    if (device < 0) benchFail("tqh did not start the sync service");
  }
  void attachDevice() {
    if (devsim_.control("attach dev-1").rfind("ok", 0) != 0)
      benchFail("tqh-devsim did not attach the device");
    acceptDevice();
  }
  // Ends tqh (killed when `kill`), the device's connection and tqh-devsim.
  void end(bool kill) {
    if (kill && parent.pid > 0) {
      benchKill(parent.pid);
      parent.pid = -1;
    }
    parent.end();
    if (device >= 0) close(device);
    device = -1;
    devsim_.stop();
    serviceSocket.reset();
  }
};

// Sends from one side while the other does not read, watches tqh, then
// lets the slow side read and checks what arrives.
Outcome stall(World& world, const Options& options, const std::string& name) {
  const bool fromDevice = name == "slow_parent";
  const bool attached = name != "no_device";
  std::fprintf(stderr, "stall_bench: %s\n", name.c_str());
  world.start(attached);
  const pid_t tqh = world.parent.pid;
  Outcome out;
  out.name = name;
  const int sendFd = fromDevice ? world.device : world.parent.toChild;
  const uint64_t frameBytes = senderFrame(options.small).bytes.size();
  Sender sender(sendFd, options.amountBytes / frameBytes, options.small, options.onePerWrite);
  out.frameBytes = sender.frameBytes();
  const auto start = BenchClock::now();
  while (!sender.done() &&
         std::chrono::duration<double>(BenchClock::now() - start).count() < options.seconds) {
    const long resident = benchResidentKiB(tqh);
    if (resident < 0) {
      out.died = true;
      break;
    }
    if (resident > options.capKiB) {
      out.overCap = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  out.seconds = std::chrono::duration<double>(BenchClock::now() - start).count();
  out.peakKiB = benchPeakResidentKiB(tqh);
  out.blocked = sender.blocked(std::chrono::milliseconds(1000));
  sender.stop();
  if (out.overCap || out.died) {
    out.sentFrames = sender.frames();
    world.end(true);  // the sender's write fails with the pipe or socket gone
    sender.join();
    return out;
  }
  // The slow side reads again; the sender finishes its last block.
  if (!attached) world.attachDevice();
  const int readFd = fromDevice ? world.parent.fromChild : world.device;
  // The sender finishes the block it is writing; its count is final once
  // it has ended.
  Receiver receiver;
  const bool complete =
      receiver.readUntil(readFd, [&] { return sender.done() ? sender.frames() : UINT64_MAX; });
  sender.join();
  out.sentFrames = sender.frames();
  out.delivered = receiver.received;
  out.inOrder = complete && receiver.inOrder(out.sentFrames);
  world.end(false);
  return out;
}

// No device attached: N messages queued, then drained.
Outcome queue(World& world, const Options& options) {
  std::fprintf(stderr, "stall_bench: queue of %llu messages\n",
               static_cast<unsigned long long>(options.queueMessages));
  const std::string conf = options.prefs + "/tqh.conf";
  std::ofstream(conf) << "TQQueueLimit = " << options.queueLimitBytes << "\n";
  world.start(false);
  std::remove(conf.c_str());  // read once, at tqh's start
  const pid_t tqh = world.parent.pid;
  Outcome out;
  out.name = "queue";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past start-up
  out.beforeKiB = benchResidentKiB(tqh);
  const uint64_t readBefore = benchReadChars(tqh);
  Sender sender(world.parent.toChild, options.queueMessages);
  out.frameBytes = sender.frameBytes();
  // Queued: tqh has read all that was sent (its read count), and the
  // sender has finished or is held back.
  const auto start = BenchClock::now();
  for (;;) {
    const long resident = benchResidentKiB(tqh);
    if (resident < 0 || resident > options.queueCapKiB) {
      out.died = resident < 0;
      out.overCap = !out.died;
      break;
    }
    const uint64_t read = benchReadChars(tqh) - readBefore;
    if ((sender.done() && read >= sender.frames() * out.frameBytes) ||
        sender.blocked(std::chrono::milliseconds(1000)))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  out.seconds = std::chrono::duration<double>(BenchClock::now() - start).count();
  out.queuedKiB = benchResidentKiB(tqh);
  out.peakKiB = benchPeakResidentKiB(tqh);
  out.queued =
      std::min<uint64_t>(sender.frames(), (benchReadChars(tqh) - readBefore) / out.frameBytes);
  out.blocked = !sender.done();
  if (out.overCap || out.died) {
    sender.stop();
    out.sentFrames = sender.frames();
    world.end(true);
    sender.join();
    return out;
  }
  world.attachDevice();
  Receiver receiver;
  const bool complete = receiver.readUntil(world.device, [&] { return options.queueMessages; });
  sender.join();
  out.sentFrames = sender.frames();
  out.delivered = receiver.received;
  out.inOrder = complete && receiver.inOrder(out.sentFrames);
  std::this_thread::sleep_for(
      std::chrono::milliseconds(1000));  // what tqh gives back, it has given back
  out.afterKiB = benchResidentKiB(tqh);
  world.end(false);
  return out;
}

std::string mib(long kib) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(kib) / 1024.0);
  return text;
}

void print(const Outcome& o, const Options& options) {
  const double sentMiB = static_cast<double>(o.sentFrames * o.frameBytes) / (1 << 20);
  std::printf(
      "%-12s peak resident %s%s; sender wrote %.1f MiB (%llu messages of %zu B) in %.1f s, %s; ",
      o.name.c_str(), mib(o.peakKiB).c_str(),
      o.overCap
          ? (" (over cap " + mib(o.name == "queue" ? options.queueCapKiB : options.capKiB) + ")")
                .c_str()
          : (o.died ? " (tqh died)" : ""),
      sentMiB, static_cast<unsigned long long>(o.sentFrames), o.frameBytes, o.seconds,
      o.blocked ? "its writes blocked" : "never held back");
  if (o.overCap || o.died) {
    std::printf("stopped\n");
  } else {
    std::printf("then %llu of %llu delivered%s\n", static_cast<unsigned long long>(o.delivered),
                static_cast<unsigned long long>(o.sentFrames),
                o.inOrder ? ", in order, once each" : ", NOT all in order");
  }
  if (o.name == "queue" && o.queued > 0) {
    const double perMessage =
        static_cast<double>(o.queuedKiB - o.beforeKiB) * 1024.0 / static_cast<double>(o.queued);
    std::printf(
        "%-12s %llu queued: resident %s before, %s queued (%.0f B a message, frame %zu B, %.2fx)",
        "", static_cast<unsigned long long>(o.queued), mib(o.beforeKiB).c_str(),
        mib(o.queuedKiB).c_str(), perMessage, o.frameBytes,
        perMessage / static_cast<double>(o.frameBytes));
    if (o.afterKiB > 0) std::printf(", %s after the drain", mib(o.afterKiB).c_str());
    std::printf("\n");
  }
}

void writeJson(const std::string& path, const std::vector<Outcome>& outcomes) {
  std::ofstream out(path);
  out.precision(10);
  out << "[\n";
  for (size_t i = 0; i < outcomes.size(); ++i) {
    const Outcome& o = outcomes[i];
    out << "  {\"scenario\": \"" << o.name << "\", \"peak_kib\": " << o.peakKiB
        << ", \"sent_messages\": " << o.sentFrames << ", \"frame_bytes\": " << o.frameBytes
        << ", \"seconds\": " << o.seconds << ", \"over_cap\": " << (o.overCap ? "true" : "false")
        << ", \"died\": " << (o.died ? "true" : "false")
        << ", \"sender_blocked\": " << (o.blocked ? "true" : "false")
        << ", \"delivered\": " << o.delivered
        << ", \"in_order\": " << (o.inOrder ? "true" : "false") << ", \"queued\": " << o.queued
        << ", \"before_kib\": " << o.beforeKiB << ", \"queued_kib\": " << o.queuedKiB
        << ", \"after_kib\": " << o.afterKiB << "}" << (i + 1 < outcomes.size() ? "," : "") << "\n";
  }
  out << "]\n";
  if (!out) benchFail("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string jsonPath;
  std::vector<std::string> only{"slow_parent", "slow_device", "no_device", "queue"};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&](const char* option) { return benchOption(argv[i], option); };
    if (const char* v = value("--seconds=")) {
      options.seconds = std::atof(v);
    } else if (const char* a = value("--amount=")) {
      options.amountBytes = std::strtoull(a, nullptr, 10) << 20;
    } else if (const char* c = value("--cap=")) {
      options.capKiB = std::atol(c) << 10;
    } else if (const char* q = value("--queue-messages=")) {
      options.queueMessages = std::strtoull(q, nullptr, 10);
    } else if (const char* qc = value("--queue-cap=")) {
      options.queueCapKiB = std::atol(qc) << 10;
    } else if (const char* ql = value("--queue-limit=")) {
      options.queueLimitBytes = std::strtoull(ql, nullptr, 10) << 20;
    } else if (const char* j = value("--json=")) {
      jsonPath = j;
    } else if (arg == "--one-per-write") {
      options.onePerWrite = true;
    } else if (arg == "--small") {
      options.small = true;
    } else if (const char* list = value("--only=")) {
      only = benchSplit(list);
    } else {
      std::fprintf(stderr,
                   "usage: stall_bench [--only=slow_parent,slow_device,no_device,queue] "
                   "[--seconds=S] [--amount=MiB]\n"
                   "                   [--cap=MiB] [--queue-messages=N] [--queue-cap=MiB] "
                   "[--queue-limit=MiB]\n"
                   "                   [--one-per-write] [--small]\n"
                   "                   [--json=FILE]\n");
      return arg == "--help" ? 0 : 2;
    }
  }
  BenchScratch& scratch = BenchScratch::shared();
  scratch.open("stall_bench");
  World world;
  world.tqh = benchProgram("../host/tqh");
  world.devsim = benchProgram("../tools/tqh-devsim/tqh-devsim");
  const std::string prefs = scratch.folder() + "/prefs";
  mkdir(prefs.c_str(), 0700);
  options.prefs = prefs;
  setenv("TQ_PREFERENCES_DIR", prefs.c_str(), 1);
  benchIsolate();
  // tqh's pause between attempts to reach a device that is not there.
  setenv("TQ_TEST_RETRY_MS", "100", 1);

  std::vector<Outcome> outcomes;
  for (const std::string& name : only) {
    if (name == "queue") {
      outcomes.push_back(queue(world, options));
    } else if (name == "slow_parent" || name == "slow_device" || name == "no_device") {
      outcomes.push_back(stall(world, options, name));
    } else {
      benchFail("no scenario " + name);
    }
    print(outcomes.back(), options);
    std::fflush(stdout);
  }
  if (!jsonPath.empty()) writeJson(jsonPath, outcomes);
  scratch.cleanUp();
  return 0;
}
