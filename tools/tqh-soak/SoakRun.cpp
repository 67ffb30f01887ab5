#include "tools/tqh-soak/SoakRun.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/kestrane/Kestrane.h"
#include "tools/tqh-soak/ProcessProbe.h"
#include "tools/tqh-soak/SoakDevice.h"
#include "tools/tqh-soak/SoakDevsim.h"
#include "tools/tqh-soak/SoakLedger.h"
#include "tools/tqh-soak/SoakParent.h"
#include "tools/tqh-soak/SoakRandom.h"
#include "tools/tqh-soak/SoakReport.h"
#include "tools/tqh-soak/SoakSchedule.h"
#include "tools/tqh-soak/SoakTrace.h"
#include "tools/tqh-soak/SoakWorld.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long a connection may stay open after its cause before tqh is
// judged not to have acted on it.
constexpr int kEndPatienceMs = 10000;
// How long the schedule may stand still before tqh counts as stuck.
constexpr int kStuckSeconds = 120;
// The debugger that prints a held tqh's stacks, when it is there, and how
// long it may take.
constexpr const char* kSoakDebugger = "/usr/bin/gdb";
constexpr int kDebuggerSeconds = 60;

class Run {
 public:
  explicit Run(const SoakOptions& options)
      : _options(options),
        _random(soakSeedFor(options.seed, 0, 0)),
        _library(options.library < 0 ? options.seed % 4 != 3 : options.library == 1),
        _ledger(_library) {}

  int run();

 private:
  bool _setUp(std::string& error);
  bool _baseline();
  void _chaos();
  void _recover();
  void _finish();
  int _report();
  void _abandonSetUp();

  // Causes that tqh did not act on, and the processes still there.
  void _watch();
  int _patienceMs() const { return 10000 + 4 * static_cast<int>(_options.retryMs); }
  void _monitor();
  void _tick() { _progressNs.store(Clock::now().time_since_epoch().count()); }
  size_t _stateSignals = 0;   // SIGUSR1 sent to tqh
  std::string _traceSummary;  // the trace's counts, for the report

  const SoakOptions _options;
  SoakRandom _random;
  const bool _library;
  SoakLedger _ledger;
  std::string _folder;
  std::unique_ptr<SoakDevsim> _devsim;
  std::unique_ptr<SoakDevice> _device;
  std::unique_ptr<SoakParent> _parent;
  SoakControl _control;
  SoakAttachments _attachments;
  std::unique_ptr<SoakWorld> _world;
  double _chaosSeconds = 0;

  std::vector<std::string> _baseFds, _baseThreads, _endFds, _endThreads;
  long _baseKiB = 0, _endKiB = 0;  // resident memory at the two quiet moments
  std::thread _monitorThread;
  std::atomic<bool> _monitorStop{false};
  std::atomic<long> _peakKiB{0};
  std::atomic<long> _startKiB{0};
  std::atomic<size_t> _peakThreads{0};
  // When the schedule last moved on; the monitor ends a tqh that holds it.
  std::atomic<int64_t> _progressNs{0};
  bool _memoryTold = false;
  std::optional<TQProcessLinkChildExit> _exit;
};

bool Run::_setUp(std::string& error) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tqh-soak.XXXXXX";
  if (!mkdtemp(pattern.data())) {
    error = "cannot make a folder under " + pattern;
    return false;
  }
  _folder = pattern;
  const std::string broker = _folder + "/k.sock";
  const std::string service = _folder + "/sync.sock";
  std::filesystem::create_directory(_folder + "/prefs");
  {
    std::ofstream prefs(_folder + "/prefs/tqh.conf");
    prefs << "TQOutputLevel = " << _options.outputLevel << "\n";
    if (_options.inFlightKiB > 0) prefs << "TQInFlightLimit = " << _options.inFlightKiB << "K\n";
  }

  SoakDevice::Settings settings;
  settings.runSeed = _options.seed;
  if (_library) settings.libraryIdentifier = kSoakLibrary;
  settings.targetIdentifier = kSoakTarget;
  settings.identifierOf = [this](uint64_t id) { return _attachments.identifierOf(id); };
  _devsim = std::make_unique<SoakDevsim>();
  _device = std::make_unique<SoakDevice>(_ledger, *_devsim, settings);
  if (!_device->listen(service, error)) return false;
  if (!_devsim->start(_options.devsim,
                      {"--socket", broker, "--service-socket", service, "--device", kSoakTarget},
                      _folder + "/devsim.log", 10000, error))
    return false;
  _attachments.set(1, SoakAttachment{kSoakTarget, true, true, true});
  if (!_control.connect(broker + ".ctl", error)) return false;

  setenv("KESTRANE_SOCKET", broker.c_str(), 1);
  setenv("TQ_TEST_RETRY_MS", std::to_string(_options.retryMs).c_str(), 1);
  setenv("TQ_PREFERENCES_DIR", (_folder + "/prefs").c_str(), 1);
  setenv("TQ_INTERNAL_MARKER", (_folder + "/no-marker").c_str(), 1);
  setenv("TQ_SYSLOG_SOCKET", (_folder + "/no-syslog").c_str(), 1);
  // tqh's own account of the run, checked against the ledger at the end.
  setenv("TQ_TRACE", (_folder + "/trace.jsonl").c_str(), 1);
  _parent = std::make_unique<SoakParent>(_ledger, _options.seed);
  std::vector<std::string> command{_options.tqh, "--target", kSoakTarget};
  if (_library) {
    command.push_back("--library");
    command.push_back(kSoakLibrary);
  }
  if (!_parent->start(command, _folder + "/tqh.log", error)) return false;
  // The notifier's retry pauses after a fault (two, for the attempt that
  // meets the fault's last failure and the one after), with room for its
  // search and service start.
  _world = std::make_unique<SoakWorld>(_ledger, _control, _attachments, *_device, *_parent,
                                       2 * static_cast<int>(_options.retryMs) + 500);
  _monitorThread = std::thread([this] { _monitor(); });
  return true;
}

void Run::_monitor() {
  const pid_t pid = _parent->pid();
  bool stuckTold = false;
  while (!_monitorStop.load()) {
    // A tqh that stops reading blocks the parent's or the device's writes,
    // and with them the schedule; ending it lets the run report.
    const auto still = Clock::now() - Clock::time_point(Clock::duration(_progressNs.load()));
    if (!stuckTold && _progressNs.load() != 0 && still > std::chrono::seconds(kStuckSeconds)) {
      stuckTold = true;
      // Where every thread of tqh stands, for the reader of the finding.
      const std::string stacks = _folder + "/tqh-stacks.txt";
      // The soak's own threads too (from /proc only: a debugger would stop
      // this one as well): a schedule that waits on tqh shows where.
      std::ofstream(stacks) << soakStacks(pid, kSoakDebugger, kDebuggerSeconds)
                            << "\n\nthe soak's own threads:\n"
                            << soakStacks(getpid(), "", 0);
      _ledger.finding("exit: the schedule was held for " + std::to_string(kStuckSeconds) +
                      " s (tqh took nothing more from the parent or the device); tqh was killed"
                      " (its threads' stacks are in " +
                      stacks + ")");
      kill(pid, SIGKILL);
    }
    if (const auto kib = soakResidentKiB(pid)) {
      if (_startKiB.load() == 0) _startKiB.store(*kib);
      if (*kib > _peakKiB.load()) _peakKiB.store(*kib);
      if (*kib > _options.rssLimitKiB && !_memoryTold) {
        _memoryTold = true;
        _ledger.finding("memory: tqh's resident memory reached " + soakMiB(*kib) +
                        ", above the bound of " + soakMiB(_options.rssLimitKiB));
      }
      const size_t threads = soakThreads(pid).size();
      if (threads > _peakThreads.load()) _peakThreads.store(threads);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The first link up, the notifier listening, one message each way, and a
// quiet moment: the state the end is compared with.
bool Run::_baseline() {
  _tick();
  if (!_device->waitForLiveAfter(0, _patienceMs())) {
    _ledger.finding("recovery: tqh brought up no link to the attached device");
    return false;
  }
  if (!_world->ctl("wait-observed #1 " + std::string(kKNIdleWakeNotificationName) + " 10").ok)
    _ledger.finding("recovery: tqh's notifier did not observe the idle-wake notification at start");
  const uint32_t seq = _parent->sendMessage();
  if (!seq || !_device->waitForParentMessage(seq, _patienceMs())) {
    _ledger.finding("recovery: the first parent message did not reach the device");
    return false;
  }
  const uint32_t deviceSeq = _device->sendMessages(_device->liveConnection(), 1);
  if (!deviceSeq || !_parent->waitForDeviceMessage(deviceSeq, _patienceMs())) {
    _ledger.finding("recovery: the first device message did not reach the parent");
    return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  _baseFds = soakDescriptors(_parent->pid());
  _baseThreads = soakThreads(_parent->pid());
  _baseKiB = soakResidentKiB(_parent->pid()).value_or(0);
  return true;
}

// Causes that tqh did not act on, and the processes still there.
void Run::_watch() {
  for (const auto& [connection, cause] : _device->overdue(kEndPatienceMs)) {
    _ledger.finding("link: tqh kept link " + std::to_string(connection) + " open " +
                    std::to_string(kEndPatienceMs / 1000) + " s after its end by " +
                    soakEndName(cause));
    _world->stop();
  }
  if (_parent->linkEnded()) _world->stop();
  if (!_devsim->running()) {
    _ledger.finding("soak: tqh-devsim ended during the run");
    _world->stop();
  }
}

void Run::_chaos() {
  SoakSchedule schedule(*_world, _ledger, *_device, *_parent, _random, _patienceMs(),
                        kEndPatienceMs);
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(_options.seconds));
  const double reportEvery = _options.seconds >= 200 ? 60 : 10;
  double nextReport = reportEvery;
  // SIGUSR1 at a quarter, half and three quarters of the schedule: each
  // must give one state line and change nothing the invariants judge.
  double nextSignal = _options.seconds / 4;
  while (!_world->stopped() && Clock::now() < end) {
    _tick();
    schedule.step();
    _watch();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (elapsed >= nextSignal && _stateSignals < 3) {
      nextSignal += _options.seconds / 4;
      if (kill(_parent->pid(), SIGUSR1) == 0) ++_stateSignals;
    }
    if (elapsed >= nextReport) {
      nextReport += reportEvery;
      std::printf("  %4.0f s: %zu links, parent sent %u, device has %u, RSS %s (peak %s)\n",
                  elapsed, _ledger.connectionCount(), _world->lastParentSeq(),
                  _device->highestParentMessage(),
                  soakMiB(soakResidentKiB(_parent->pid()).value_or(0)).c_str(),
                  soakMiB(_peakKiB.load()).c_str());
      std::fflush(stdout);
    }
  }
  _chaosSeconds = std::chrono::duration<double>(Clock::now() - start).count();
}

// Back to the state of the start: no fault pending, every idle exit woken,
// the target attached once by cable, the link and the notifier up, and one
// message through each way. Then the counts are compared with the start.
void Run::_recover() {
  _tick();
  if (_parent->linkEnded()) return;
  _world->clearFaults();
  // A link still ending must end first.
  const auto waitEnding = Clock::now() + std::chrono::milliseconds(kEndPatienceMs + 1000);
  while (_device->ending() > 0 && Clock::now() < waitEnding)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  _watch();

  // An idle exit that nothing woke yet: the notification must wake it.
  const uint32_t count = _device->connectionCount();
  const auto last = _ledger.connection(count);
  if (last && last->ended && last->cause == SoakEnd::IdleExit && _device->liveConnection() == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (_device->connectionCount() == count && _world->wake() &&
        !_device->waitForLiveAfter(count, _patienceMs()))
      _ledger.finding("recovery: the idle-wake notification did not bring the link back");
  }
  uint32_t seq = _parent->sendMessage();
  _world->noteParentSeq(seq);
  if (!seq || !_device->waitForParentMessage(seq, _patienceMs())) {
    _ledger.finding(
        "recovery: with no fault left, a parent message did not reach the device within " +
        std::to_string(_patienceMs() / 1000) + " s");
    return;
  }

  _tick();
  // The start's attachments: detach everything, attach the target by cable.
  for (const uint64_t id : _attachments.attached("")) _world->detach(id);
  const uint32_t before = _device->connectionCount();
  const auto id = _world->attach(kSoakTarget, true, true);
  if (!id) return;
  if (!_device->waitForLiveAfter(before, _patienceMs())) {
    _ledger.finding("recovery: no link came up after the device attached again");
    return;
  }
  if (!_world
           ->ctl("wait-observed #" + std::to_string(*id) + " " + kKNIdleWakeNotificationName +
                 " 10")
           .ok)
    _ledger.finding("recovery: tqh's notifier did not come back to the device");
  seq = _parent->sendMessage();
  _world->noteParentSeq(seq);
  const uint32_t deviceSeq = _device->sendMessages(_device->liveConnection(), 1);
  if (!seq || !_device->waitForParentMessage(seq, _patienceMs()) || !deviceSeq ||
      !_parent->waitForDeviceMessage(deviceSeq, _patienceMs())) {
    _ledger.finding("recovery: messages did not pass both ways on the new link");
    return;
  }
  _tick();
  _ledger.quietMoment();
  // Threads and descriptors of links that went away end on their own
  // time; give them a moment to match the start.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    _endFds = soakDescriptors(_parent->pid());
    _endThreads = soakThreads(_parent->pid());
    _endKiB = soakResidentKiB(_parent->pid()).value_or(0);
    if ((_endFds == _baseFds && _endThreads == _baseThreads) || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (_endFds != _baseFds)
    _ledger.finding("leak: descriptors at the start " + std::to_string(_baseFds.size()) +
                    ", at the end " + std::to_string(_endFds.size()) + " (" +
                    soakDifference(_baseFds, _endFds) + ")");
  if (_endThreads != _baseThreads)
    _ledger.finding("leak: threads at the start " + std::to_string(_baseThreads.size()) +
                    ", at the end " + std::to_string(_endThreads.size()) + " (" +
                    soakDifference(_baseThreads, _endThreads) + ")");
}

// The last burst: traffic both ways, perhaps a fault, and the parent
// closes the link at a random moment in it. tqh must exit 0.
void Run::_finish() {
  _tick();
  _ledger.closingBegins();
  _device->closingBegins();
  const uint32_t live = _device->liveConnection();
  switch (_random.below(5)) {
    case 0:
      for (const uint64_t id : _attachments.attached(kSoakTarget)) _world->detach(id);
      _world->count("close while the device is away");
      break;
    case 1:
      if (live && _device->sendIdleExit(live)) _world->count("close during an idle exit");
      break;
    case 2:
      _world->ctl("fail StartService 1000 6");
      if (live && _device->closeCleanly(live)) _world->count("close while retrying");
      break;
    default: break;
  }
  _world->parentBurst(static_cast<int>(_random.between(0, 30)), _random);
  if (const uint32_t now = _device->liveConnection())
    _device->sendMessages(now, static_cast<int>(_random.between(0, 30)));
  std::this_thread::sleep_for(std::chrono::milliseconds(_random.between(0, 200)));
  _parent->closeLink();
  _exit = _parent->waitForExit(10000);
  if (!_exit) {
    _ledger.finding("exit: tqh did not exit within 10 s of the parent closing the link");
  } else if (!_exit->exited) {
    _ledger.finding("exit: tqh was killed by signal " + std::to_string(_exit->signal));
  } else if (_exit->status != 0) {
    _ledger.finding("exit: tqh exited with status " + std::to_string(_exit->status) +
                    " when the parent closed");
  }
}

int Run::run() {
  std::printf("tqh soak: %.0f s, seed %llu, %s, retry pause %ld ms\n", _options.seconds,
              static_cast<unsigned long long>(_options.seed),
              _library ? "with a library identifier" : "without a library identifier",
              _options.retryMs);
  std::fflush(stdout);
  std::string error;
  if (!_setUp(error)) {
    std::fprintf(stderr, "tqh-soak: the soak could not start: %s\n", error.c_str());
    _abandonSetUp();
    return 2;
  }
  const bool started = _baseline();
  if (started) {
    _chaos();
    _recover();
  }
  _finish();
  _monitorStop.store(true);
  if (_monitorThread.joinable()) _monitorThread.join();
  _device->stop();
  const int devsimStatus = _devsim->stop(5000);
  if (devsimStatus != 0)
    _ledger.finding("soak: tqh-devsim ended with status " + std::to_string(devsimStatus));
  for (const std::string& f : soakCheckTrace(_folder + "/trace.jsonl", _ledger, _traceSummary))
    _ledger.finding(f);
  for (const std::string& f : soakCheckStateLines(_folder + "/tqh.log", _stateSignals))
    _ledger.finding(f);
  return _report();
}

// After a failed start: ends what was started (tqh, the device's service,
// the simulator) and removes the run's folder, unless --keep asks for it.
void Run::_abandonSetUp() {
  _parent.reset();
  if (_device) _device->stop();
  _devsim.reset();
  if (_folder.empty()) return;
  if (_options.keep) {
    std::fprintf(stderr, "tqh-soak: logs: %s\n", _folder.c_str());
    return;
  }
  std::error_code ignored;
  std::filesystem::remove_all(_folder, ignored);
}

int Run::_report() {
  SoakFigures figures;
  figures.seconds = _options.seconds;
  figures.seed = _options.seed;
  figures.library = _library;
  figures.rssLimitKiB = _options.rssLimitKiB;
  figures.chaosSeconds = _chaosSeconds;
  figures.peakKiB = _peakKiB.load();
  figures.firstKiB = _startKiB.load();
  figures.startQuietKiB = _baseKiB;
  figures.endQuietKiB = _endKiB;
  figures.peakThreads = _peakThreads.load();
  figures.startDescriptors = _baseFds.size();
  figures.endDescriptors = _endFds.size();
  figures.startThreads = _baseThreads.size();
  figures.endThreads = _endThreads.size();
  figures.faults = _world->faults();
  figures.folder = _folder;
  figures.keepFolder = _options.keep;
  figures.traceSummary = _traceSummary;
  figures.stateSignals = _stateSignals;
  const int status = soakReport(_ledger, figures);
  if (status == 0 && !_options.keep) {
    std::error_code ignored;
    std::filesystem::remove_all(_folder, ignored);
  }
  return status;
}

}  // namespace

int runSoak(const SoakOptions& options) {
  // Writes to a tqh or a simulator that has gone away fail with EPIPE.
  signal(SIGPIPE, SIG_IGN);
  Run run(options);
  return run.run();
}
