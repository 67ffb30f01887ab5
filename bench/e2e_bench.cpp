// End-to-end figures of tqh with three processes: this program as the
// parent (on the two FIFOs, through TQProcessLinkParent) and as the device's
// sync service (tqh-devsim hands each sync-service connection to a socket
// this program listens on), tqh in the middle, and tqh-devsim as the broker.
// Beside each figure, the same bytes through e2e_relay, a plain byte relay
// between the same kinds of endpoints (the FIFOs, and the sync service
// started through the device-access library). Both middles run at once and
// are measured in turn, so that a busy spell of the machine falls on both.
//
// Figures: messages/s parent to device and device to parent for a typical
// message; round trips (the parent sends, the device answers) with their
// p50 and p99 latency; the time from start to "Link to device
// established" with the device attached; an idle linked tqh's CPU time and
// its resident memory. Targets: throughput at least 0.5 of the relay's,
// round-trip p50 at most 3 times the relay's.
//
// Environment: TQ_BENCH_IDLE_SECONDS (default 10), TQ_BENCH_STARTS (the
// start-up runs, default 5). Google Benchmark's own flags apply.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/kestrane/KestraneProtocol.h"
#include "platform/plist/PlistValue.h"
#include "platform/processlink/TQProcessLinkParent.h"
#include "platform/wire/FrameIO.h"

extern char** environ;

namespace {

using P = PlistValue;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Messages a throughput iteration moves.
constexpr int kBurst = 2000;
// Patience for anything that should happen soon.
constexpr auto kPatience = std::chrono::seconds(20);

std::vector<pid_t> gChildren;  // killed on a failure
std::string gFolder;

void cleanUp() {
  for (pid_t pid : gChildren) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  gChildren.clear();
  if (!gFolder.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(gFolder, ignored);
  }
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "e2e_bench: %s\n", what.c_str());
  cleanUp();
  std::exit(1);
}

std::string selfFolder() {
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) die("cannot find this program's folder");
  std::string self(buffer, static_cast<size_t>(n));
  return self.substr(0, self.rfind('/'));
}

// A message of the kind a sync session carries most: a dozen parameters.
Plist typicalMessage(const char* command) {
  Bytes digest(32);
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(i * 7);
  return P::dictionary({{"Command", P::string(command)},
                        {"Session", P::integer(42)},
                        {"Params", P::dictionary({
                                       {"Library", P::string("5F2A9C1E-7D44-4B1A-9E0C-3A6B8D2F1C77")},
                                       {"Entity", P::string("contacts")},
                                       {"Anchor", P::string("a9f3")},
                                       {"Count", P::integer(17)},
                                       {"Progress", P::real(0.75)},
                                       {"Complete", P::boolean(false)},
                                       {"Modified", P::date(730989296.0)},
                                       {"Digest", P::data(std::move(digest))},
                                       {"Fields", P::array({P::string("name"), P::string("phone")})},
                                   })}});
}

Bytes frameOf(const Plist& dictionary) {
  const Bytes body = encodeWireDictionary(dictionary);
  Bytes frame(4 + body.size());
  putFrameLength(frame.data(), static_cast<uint32_t>(body.size()));
  std::copy(body.begin(), body.end(), frame.begin() + 4);
  return frame;
}

const Bytes& requestFrame() {
  static const Bytes frame = frameOf(typicalMessage("SyncRecords"));
  return frame;
}
const Bytes& replyFrame() {
  static const Bytes frame = frameOf(typicalMessage("SyncRecordsReply"));
  return frame;
}

// Reads one frame's bytes (length and body) without decoding; false at the end.
bool skipFrame(int fd, Bytes& scratch) { return readFrame(fd, scratch) == FrameRead::Frame; }

// The device's end of one sync-service connection: a reader thread that
// counts the frames it receives and, in echo mode, answers each with the
// reply frame.
class Device {
 public:
  explicit Device(int fd) : _fd(fd), _reader([this] { _read(); }) {}
  ~Device() {
    shutdown(_fd, SHUT_RDWR);
    _reader.join();
    close(_fd);
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  int fd() const { return _fd; }
  void setEcho(bool echo) { _echo.store(echo); }
  uint64_t received() const { return _received.load(); }
  // The reader wakes waitForReceived once `count` frames have arrived in
  // all. REQUIRES: before the frames that make up the count are sent.
  void expect(uint64_t count) { _notifyAt.store(count); }
  // Waits until `count` frames have arrived in all.
  void waitForReceived(uint64_t count) {
    std::unique_lock<std::mutex> lock(_mutex);
    if (!_changed.wait_for(lock, kPatience, [&] { return _received.load() >= count || _ended; }) || _ended)
      die("the device did not receive what was sent");
  }

 private:
  void _read() {
    Bytes body;
    while (readFrame(_fd, body) == FrameRead::Frame) {
      if (_echo.load() && !writeFully(_fd, replyFrame().data(), replyFrame().size())) break;
      if (_received.fetch_add(1) + 1 >= _notifyAt.load()) {
        std::lock_guard<std::mutex> lock(_mutex);
        _changed.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(_mutex);
    _ended = true;
    _changed.notify_all();
  }

  const int _fd;
  std::atomic<uint64_t> _notifyAt{0};  // wake the waiter from this count on
  std::atomic<bool> _echo{false};
  std::atomic<uint64_t> _received{0};
  std::mutex _mutex;
  std::condition_variable _changed;
  bool _ended = false;
  std::thread _reader;
};

// The socket that tqh-devsim hands sync-service connections to.
class ServiceSocket {
 public:
  explicit ServiceSocket(const std::string& path) {
    _fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (_fd < 0 || bind(_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(_fd, 8) != 0)
      die("cannot listen on " + path);
  }
  ~ServiceSocket() { close(_fd); }
  // The next connection, waiting at most the patience.
  int accept() {
    pollfd p{_fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0)
      die("no sync-service connection came");
    const int fd = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) die("accept failed");
    return fd;
  }

 private:
  int _fd = -1;
};

// Starts `argv` with standard input from /dev/null, standard error to
// /dev/null and standard output on a pipe (answered); registers the child.
pid_t spawnWithOutput(std::vector<std::string> argv, int* out) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) die("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) die("cannot start " + argv[0]);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  gChildren.push_back(pid);
  *out = fds[0];
  return pid;
}

// Reads standard output of a child until a line contains `text`; false
// when it ends or the patience runs out first.
bool waitForLine(int fd, const std::string& text) {
  std::string buffer;
  const auto deadline = Clock::now() + kPatience;
  while (buffer.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[4096];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

// One middle (tqh or the relay) with its parent and its device end.
struct Middle {
  std::string name;
  std::unique_ptr<TQProcessLinkParent> parent;
  std::unique_ptr<Device> device;
};

// Starts `argv` behind a new parent link; `stdoutFd` >= 0 becomes the
// child's standard output, else it inherits /dev/null.
std::unique_ptr<TQProcessLinkParent> startBehindParent(const std::vector<std::string>& argv, int stdoutFd = -1) {
  auto parent = std::make_unique<TQProcessLinkParent>();
  std::string error;
  if (!parent->createPipes(error)) die(error);
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int out = stdoutFd >= 0 ? stdoutFd : open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(out, STDOUT_FILENO);
  const bool spawned = parent->spawn(argv, error);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  if (stdoutFd < 0) close(out);
  if (!spawned) die(error);
  if (!parent->connect(static_cast<int>(std::chrono::milliseconds(kPatience).count()), error)) die(error);
  return parent;
}

void endBehindParent(TQProcessLinkParent& parent) {
  parent.closeToChild();
  const auto exit = parent.waitForExit(static_cast<int>(std::chrono::milliseconds(kPatience).count()));
  if (!exit || !exit->exited || exit->status != 0) die("a middle did not end with status 0");
}

struct Environment {
  std::string tqh, relay, devsim;
  std::string brokerSocket, serviceSocketPath, quietPrefs, loudPrefs;
  pid_t devsimPid = -1;
  std::unique_ptr<ServiceSocket> serviceSocket;
  Middle relayMiddle, tqhMiddle;
};

// Figures kept for the summary, from the measured runs: Google Benchmark
// first runs a function briefly to size the real run, and that run, the
// one with the most messages, is what the summary shows (the best of them
// with repetitions).
struct Kept {
  uint64_t count = 0;  // messages or round trips of the run
  double rate = 0;     // messages (round trips) per second
  double p50 = 0, p99 = 0;  // microseconds, round trips only
};
std::mutex gFiguresMutex;
std::map<std::string, Kept> gKept;

void keep(const std::string& name, const Kept& run) {
  std::lock_guard<std::mutex> lock(gFiguresMutex);
  Kept& kept = gKept[name];
  if (run.count > kept.count) {
    kept = run;
  } else if (run.count == kept.count && run.rate > kept.rate) {
    kept = run;
  }
}

void ParentToDevice(benchmark::State& state, Middle* middle) {
  const Bytes& frame = requestFrame();
  const int toChild = middle->parent->toChildFd();
  const auto start = Clock::now();
  uint64_t moved = 0;
  for (auto _ : state) {
    const uint64_t target = middle->device->received() + kBurst;
    middle->device->expect(target);
    for (int i = 0; i < kBurst; ++i)
      if (!writeFully(toChild, frame.data(), frame.size())) die("writing to the parent pipe failed");
    middle->device->waitForReceived(target);
    moved += kBurst;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  state.SetItemsProcessed(static_cast<int64_t>(moved));
  state.SetBytesProcessed(static_cast<int64_t>(moved * frame.size()));
  keep(middle->name + "/parent_to_device", {moved, static_cast<double>(moved) / seconds});
}

void DeviceToParent(benchmark::State& state, Middle* middle) {
  const Bytes& frame = requestFrame();
  const int fromChild = middle->parent->fromChildFd();
  const int device = middle->device->fd();
  Bytes scratch;
  const auto start = Clock::now();
  uint64_t moved = 0;
  for (auto _ : state) {
    std::thread writer([&] {
      for (int i = 0; i < kBurst; ++i)
        if (!writeFully(device, frame.data(), frame.size())) die("writing to the middle failed");
    });
    for (int i = 0; i < kBurst; ++i)
      if (!skipFrame(fromChild, scratch)) die("the parent's pipe ended");
    writer.join();
    moved += kBurst;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  state.SetItemsProcessed(static_cast<int64_t>(moved));
  state.SetBytesProcessed(static_cast<int64_t>(moved * frame.size()));
  keep(middle->name + "/device_to_parent", {moved, static_cast<double>(moved) / seconds});
}

void RoundTrip(benchmark::State& state, Middle* middle) {
  const Bytes& frame = requestFrame();
  const int toChild = middle->parent->toChildFd();
  const int fromChild = middle->parent->fromChildFd();
  middle->device->setEcho(true);
  Bytes scratch;
  std::vector<double> micros;
  micros.reserve(100000);
  const auto start = Clock::now();
  for (auto _ : state) {
    const auto sent = Clock::now();
    if (!writeFully(toChild, frame.data(), frame.size())) die("writing to the parent pipe failed");
    if (!skipFrame(fromChild, scratch)) die("the parent's pipe ended");
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  middle->device->setEcho(false);
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<size_t>(q * micros.size()))]; };
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  keep(middle->name + "/roundtrip",
       {micros.size(), static_cast<double>(micros.size()) / seconds, at(0.50), at(0.99)});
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
    if (pipe2(fds, O_CLOEXEC) != 0) die("pipe failed");
    const auto start = Clock::now();
    auto parent = startBehindParent({env.tqh, "--target", "dev-1"}, fds[1]);
    close(fds[1]);
    if (!waitForLine(fds[0], "Link to device established")) die("tqh did not link");
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    const int deviceFd = env.serviceSocket->accept();
    endBehindParent(*parent);
    close(deviceFd);
    close(fds[0]);
  }
  setenv("TQ_PREFERENCES_DIR", env.quietPrefs.c_str(), 1);
  std::sort(times.begin(), times.end());
  return times;
}

uint64_t cpuNanoseconds(pid_t pid) {
  uint64_t total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream in(task.path() / "schedstat");
    uint64_t run = 0;
    if (in >> run) total += run;
  }
  return total;
}

long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

size_t threadCount(pid_t pid) {
  size_t n = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error);
       it != std::filesystem::directory_iterator(); ++it)
    ++n;
  return n;
}

int envInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::atoi(text) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  Environment env;
  const std::string here = selfFolder();
  env.tqh = here + "/../host/tqh";
  env.devsim = here + "/../tools/tqh-devsim/tqh-devsim";
  env.relay = here + "/e2e_relay";
  for (const std::string* path : {&env.tqh, &env.devsim, &env.relay})
    if (access(path->c_str(), X_OK) != 0) die("missing " + *path + " (build the e2e_bench target)");

  char folder[] = "/tmp/tq-e2e-bench-XXXXXX";
  if (!mkdtemp(folder)) die("cannot make a folder");
  gFolder = folder;
  env.brokerSocket = gFolder + "/broker.sock";
  env.serviceSocketPath = gFolder + "/device.sock";
  env.quietPrefs = writePrefs(gFolder + "/quiet", false);
  env.loudPrefs = writePrefs(gFolder + "/loud", true);
  setenv("KESTRANE_SOCKET", env.brokerSocket.c_str(), 1);
  setenv("TQ_PREFERENCES_DIR", env.quietPrefs.c_str(), 1);
  setenv("TQ_INTERNAL_MARKER", (gFolder + "/no-marker").c_str(), 1);
  setenv("TQ_SYSLOG_SOCKET", (gFolder + "/no-syslog").c_str(), 1);
  unsetenv("TQ_TEST_RETRY_MS");

  env.serviceSocket = std::make_unique<ServiceSocket>(env.serviceSocketPath);
  int devsimOut = -1;
  env.devsimPid = spawnWithOutput({env.devsim, "--socket", env.brokerSocket, "--device", "dev-1",
                                   "--service-socket", env.serviceSocketPath},
                                  &devsimOut);
  if (!waitForLine(devsimOut, "ready")) die("tqh-devsim did not start");

  // Both middles, each with its own sync-service connection.
  env.relayMiddle.name = "relay";
  env.relayMiddle.parent = startBehindParent({env.relay, "--target", "dev-1"});
  env.relayMiddle.device = std::make_unique<Device>(env.serviceSocket->accept());
  env.tqhMiddle.name = "tqh";
  env.tqhMiddle.parent = startBehindParent({env.tqh, "--target", "dev-1"});
  env.tqhMiddle.device = std::make_unique<Device>(env.serviceSocket->accept());
  const pid_t busyTqh = env.tqhMiddle.parent->childPid();

  for (Middle* m : {&env.relayMiddle, &env.tqhMiddle})
    benchmark::RegisterBenchmark(("parent_to_device/" + m->name + "/typical").c_str(), ParentToDevice, m)
        ->UseRealTime();
  for (Middle* m : {&env.relayMiddle, &env.tqhMiddle})
    benchmark::RegisterBenchmark(("device_to_parent/" + m->name + "/typical").c_str(), DeviceToParent, m)
        ->UseRealTime();
  for (Middle* m : {&env.relayMiddle, &env.tqhMiddle})
    benchmark::RegisterBenchmark(("roundtrip/" + m->name + "/typical").c_str(), RoundTrip, m)->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  const long busyResident = residentKiB(busyTqh);

  for (Middle* m : {&env.relayMiddle, &env.tqhMiddle}) {
    endBehindParent(*m->parent);
    m->device.reset();
    m->parent.reset();
  }

  const std::vector<double> starts = startUpTimes(env, std::max(1, envInt("TQ_BENCH_STARTS", 5)));

  // An idle tqh: linked, a parent connected, nothing sent.
  const int idleSeconds = std::max(1, envInt("TQ_BENCH_IDLE_SECONDS", 10));
  auto idleParent = startBehindParent({env.tqh, "--target", "dev-1", "--library", "library-7"});
  const int idleDevice = env.serviceSocket->accept();
  const pid_t idlePid = idleParent->childPid();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // past start-up
  const uint64_t before = cpuNanoseconds(idlePid);
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  const uint64_t idleTotal = cpuNanoseconds(idlePid);
  const uint64_t idleCpu = idleTotal - before;
  const long idleResident = residentKiB(idlePid);
  const size_t idleThreads = threadCount(idlePid);
  endBehindParent(*idleParent);
  close(idleDevice);

  kill(env.devsimPid, SIGTERM);
  int status = 0;
  waitpid(env.devsimPid, &status, 0);
  gChildren.clear();
  close(devsimOut);

  // The summary, one line a figure.
  const auto ratioLine = [](const char* what, const std::string& key) {
    const double ours = gKept["tqh/" + key].rate;
    const double theirs = gKept["relay/" + key].rate;
    const double ratio = theirs > 0 ? ours / theirs : 0;
    std::printf("e2e: %s: tqh %.0f msg/s, plain relay %.0f msg/s, ratio %.3f (target >= 0.50: %s)\n", what, ours,
                theirs, ratio, ratio >= 0.5 ? "ok" : "MISS");
  };
  std::printf("\n");
  ratioLine("parent to device", "parent_to_device");
  ratioLine("device to parent", "device_to_parent");
  const double tqhP50 = gKept["tqh/roundtrip"].p50, tqhP99 = gKept["tqh/roundtrip"].p99;
  const double relayP50 = gKept["relay/roundtrip"].p50, relayP99 = gKept["relay/roundtrip"].p99;
  const double latencyRatio = relayP50 > 0 ? tqhP50 / relayP50 : 0;
  std::printf("e2e: round trip p50: tqh %.1f us, plain relay %.1f us, ratio %.3f (target <= 3.00: %s)\n", tqhP50,
              relayP50, latencyRatio, latencyRatio > 0 && latencyRatio <= 3.0 ? "ok" : "MISS");
  std::printf("e2e: round trip p99: tqh %.1f us, plain relay %.1f us\n", tqhP99, relayP99);
  std::printf("e2e: start to \"Link to device established\" (device attached): median %.1f ms, best %.1f ms of %zu\n",
              starts[starts.size() / 2], starts.front(), starts.size());
  std::printf("e2e: resident memory of the tqh after the runs above: %ld KiB\n", busyResident);
  std::printf(
      "idle for %d s: linked tqh (%zu threads) used %.0f us of CPU (%.0f us since it started); resident memory %ld "
      "KiB\n",
      idleSeconds, idleThreads, static_cast<double>(idleCpu) / 1000.0, static_cast<double>(idleTotal) / 1000.0,
      idleResident);
  cleanUp();
  benchmark::Shutdown();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
