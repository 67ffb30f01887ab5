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

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = "soak-dev";
constexpr const char* kOther = "other-dev";
constexpr const char* kLibrary = "org.tenquil.soak-library";
constexpr const char* kRequests[] = {"Listen",       "Connect",     "ValidatePairing", "StartSession",
                                     "StopSession",  "Disconnect",  "StartService"};
// Codes an injected failure answers with; never 0, which would make a
// failed request look carried out.
constexpr int32_t kCodes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 42, -5};
// How long a connection may stay open after its cause before tqh is
// judged not to have acted on it.
constexpr int kEndPatienceMs = 10000;
// How long the schedule may stand still before tqh counts as stuck.
constexpr int kStuckSeconds = 120;

struct Attachment {
  std::string identifier;
  bool cable = true;
  bool paired = true;
  bool attached = true;
};

std::string mib(long kib) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(kib) / 1024.0);
  return text;
}

class Run {
 public:
  explicit Run(const SoakOptions& options)
      : _options(options),
        _random(soakSeedFor(options.seed, 0, 0)),
        _library(options.library < 0 ? options.seed % 4 != 3 : options.library == 1),
        _ledger(_library) {}

  int run();

 private:
  enum class Action {
    ParentBurst, DeviceBurst, DevicePong, ParentJunk, DeviceUndecodable, DeviceClose, MidFrame, Oversize,
    IdleExit, Wake, QuietIdle, Detach, Attach, Pairing, Fail, Break, Pause, Settle,
  };

  bool _setUp(std::string& error);
  bool _baseline();
  void _chaos();
  void _step(Action action);
  void _recover();
  void _finish();
  int _report();

  // Actions.
  void _parentBurst(int count);
  void _detach(uint64_t id);
  std::optional<uint64_t> _attach(const std::string& identifier, bool cable, bool paired);
  bool _wake();
  void _clearFaults();
  void _quietIdle();
  void _watch();

  // The control socket; a lost reply ends the run.
  SoakControl::Reply _ctl(const std::string& line);
  std::vector<uint64_t> _attached(const std::string& identifier);
  std::string _identifierOf(uint64_t id);
  void _count(const std::string& fault) { ++_faults[fault]; }
  int _patienceMs() const { return 10000 + 4 * static_cast<int>(_options.retryMs); }
  void _monitor();
  void _tick() { _progressNs.store(Clock::now().time_since_epoch().count()); }

  const SoakOptions _options;
  SoakRandom _random;
  const bool _library;
  SoakLedger _ledger;
  std::string _folder;
  std::unique_ptr<SoakDevsim> _devsim;
  std::unique_ptr<SoakDevice> _device;
  std::unique_ptr<SoakParent> _parent;
  SoakControl _control;

  std::mutex _tableMutex;
  std::map<uint64_t, Attachment> _table;  // guarded by _tableMutex

  std::map<std::string, uint64_t> _faults;
  uint32_t _lastParentSeq = 0;
  Clock::time_point _lastWake{};
  bool _stopChaos = false;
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

SoakControl::Reply Run::_ctl(const std::string& line) {
  SoakControl::Reply reply = _control.command(line);
  if (reply.lost && !_stopChaos) {
    _ledger.finding("soak: tqh-devsim gave no whole reply to \"" + line + "\"");
    _stopChaos = true;
  }
  return reply;
}

std::string Run::_identifierOf(uint64_t id) {
  std::lock_guard<std::mutex> hold(_tableMutex);
  auto found = _table.find(id);
  return found == _table.end() ? std::string() : found->second.identifier;
}

std::vector<uint64_t> Run::_attached(const std::string& identifier) {
  std::lock_guard<std::mutex> hold(_tableMutex);
  std::vector<uint64_t> ids;
  for (const auto& [id, a] : _table)
    if (a.attached && (identifier.empty() || a.identifier == identifier)) ids.push_back(id);
  return ids;
}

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
  std::ofstream(_folder + "/prefs/tqh.conf") << "TQOutputLevel = " << _options.outputLevel << "\n";

  SoakDevice::Settings settings;
  settings.runSeed = _options.seed;
  if (_library) settings.libraryIdentifier = kLibrary;
  settings.targetIdentifier = kTarget;
  settings.identifierOf = [this](uint64_t id) { return _identifierOf(id); };
  _devsim = std::make_unique<SoakDevsim>();
  _device = std::make_unique<SoakDevice>(_ledger, *_devsim, settings);
  if (!_device->listen(service, error)) return false;
  if (!_devsim->start(_options.devsim,
                      {"--socket", broker, "--service-socket", service, "--device", kTarget},
                      _folder + "/devsim.log", 10000, error))
    return false;
  {
    std::lock_guard<std::mutex> hold(_tableMutex);
    _table[1] = Attachment{kTarget, true, true, true};
  }
  if (!_control.connect(broker + ".ctl", error)) return false;

  setenv("KESTRANE_SOCKET", broker.c_str(), 1);
  setenv("TQ_TEST_RETRY_MS", std::to_string(_options.retryMs).c_str(), 1);
  setenv("TQ_PREFERENCES_DIR", (_folder + "/prefs").c_str(), 1);
  setenv("TQ_INTERNAL_MARKER", (_folder + "/no-marker").c_str(), 1);
  setenv("TQ_SYSLOG_SOCKET", (_folder + "/no-syslog").c_str(), 1);
  _parent = std::make_unique<SoakParent>(_ledger, _options.seed);
  std::vector<std::string> command{_options.tqh, "--target", kTarget};
  if (_library) {
    command.push_back("--library");
    command.push_back(kLibrary);
  }
  if (!_parent->start(command, _folder + "/tqh.log", error)) return false;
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
      _ledger.finding("exit: the schedule was held for " + std::to_string(kStuckSeconds) +
                      " s (tqh took nothing more from the parent or the device); tqh was killed");
      kill(pid, SIGKILL);
    }
    if (const auto kib = soakResidentKiB(pid)) {
      if (_startKiB.load() == 0) _startKiB.store(*kib);
      if (*kib > _peakKiB.load()) _peakKiB.store(*kib);
      if (*kib > _options.rssLimitKiB && !_memoryTold) {
        _memoryTold = true;
        _ledger.finding("memory: tqh's resident memory reached " + mib(*kib) + ", above the bound of " +
                        mib(_options.rssLimitKiB));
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
  if (!_ctl("wait-observed #1 " + std::string(kKNIdleWakeNotificationName) + " 10").ok)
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

void Run::_parentBurst(int count) {
  for (int i = 0; i < count; ++i) {
    if (const uint32_t seq = _parent->sendMessage()) _lastParentSeq = seq;
    if (_random.chance(50)) std::this_thread::sleep_for(std::chrono::microseconds(_random.below(2000)));
  }
}

void Run::_detach(uint64_t id) {
  _device->deviceGoing(id);
  const auto reply = _ctl("detach #" + std::to_string(id));
  std::lock_guard<std::mutex> hold(_tableMutex);
  if (reply.ok) _table[id].attached = false;
}

std::optional<uint64_t> Run::_attach(const std::string& identifier, bool cable, bool paired) {
  // The table learns the attachment under its lock, so that the device side
  // (which looks it up when tqh connects) never misses it for long.
  std::lock_guard<std::mutex> hold(_tableMutex);
  const auto reply = _control.command("attach " + identifier + (cable ? " cable" : " wifi") +
                                      (paired ? "" : " unpaired"));
  if (!reply.ok) {
    if (reply.lost && !_stopChaos) {
      _ledger.finding("soak: tqh-devsim gave no whole reply to attach");
      _stopChaos = true;
    }
    return std::nullopt;
  }
  const uint64_t id = std::stoull(reply.text);
  _table[id] = Attachment{identifier, cable, paired, true};
  return id;
}

// An idle-wake notification on each attachment of the target; true when
// one reached a notification connection of tqh's.
bool Run::_wake() {
  _lastWake = Clock::now();
  bool reached = false;
  for (const uint64_t id : _attached(kTarget))
    reached |= _ctl("notify #" + std::to_string(id) + " " + kKNIdleWakeNotificationName).ok;
  _count(reached ? "idle-wake notification" : "idle-wake notification (nobody listening)");
  return reached;
}

void Run::_clearFaults() {
  for (const char* request : kRequests) {
    _ctl(std::string("fail ") + request + " 0 1");
    _ctl(std::string("break ") + request + " 0 close");
  }
  std::vector<uint64_t> ids = _attached(kTarget);
  for (const uint64_t id : ids) {
    bool paired;
    {
      std::lock_guard<std::mutex> hold(_tableMutex);
      paired = _table[id].paired;
    }
    if (!paired && _ctl("pair #" + std::to_string(id)).ok) {
      std::lock_guard<std::mutex> hold(_tableMutex);
      _table[id].paired = true;
    }
  }
  if (ids.empty()) _attach(kTarget, true, true);
}

// An idle exit with nothing to wake tqh: it must stay away from the device
// until the wake, and come back after it.
void Run::_quietIdle() {
  _clearFaults();
  // Every message the parent sent must be through: one still on its way
  // would find no link and wake tqh by right.
  if (_lastParentSeq && !_device->waitForParentMessage(_lastParentSeq, 3000)) return;
  const auto sinceWake = Clock::now() - _lastWake;
  if (sinceWake < std::chrono::seconds(1)) std::this_thread::sleep_for(std::chrono::seconds(1) - sinceWake);
  const uint32_t connection = _device->liveConnection();
  if (!connection || !_device->sendIdleExit(connection)) return;
  _count("idle exit, then quiet");
  if (!_device->waitForEnd(connection, kEndPatienceMs)) return;  // the watch reports it
  const uint32_t before = _device->connectionCount();
  const auto quiet = std::chrono::milliseconds(_random.between(300, 1200));
  if (_random.chance(300) && _attached(kOther).empty()) {
    _attach(kOther, _random.chance(500), true);
    _count("attach other device");
  }
  std::this_thread::sleep_for(quiet);
  if (_device->connectionCount() != before)
    _ledger.finding("link: tqh brought up link " + std::to_string(_device->connectionCount()) +
                    " during an idle exit, with nothing to wake it");
  const bool byNotification = _random.chance(500) && _wake();
  if (!byNotification) {
    _parentBurst(1);
    _count("parent message during an idle exit");
  }
  if (!_device->waitForLiveAfter(before, _patienceMs()))
    _ledger.finding(std::string("link: the wake by ") + (byNotification ? "notification" : "parent message") +
                    " did not bring the link back after an idle exit");
}

void Run::_step(Action action) {
  const uint32_t live = _device->liveConnection();
  switch (action) {
    case Action::ParentBurst:
      _parentBurst(static_cast<int>(_random.between(1, 60)));
      break;
    case Action::DeviceBurst:
      if (live) _device->sendMessages(live, static_cast<int>(_random.between(1, 40)));
      break;
    case Action::DevicePong:
      if (live && _device->sendPongs(live, static_cast<int>(_random.between(1, 3)))) _count("device Pong");
      break;
    case Action::ParentJunk: {
      std::vector<uint8_t> frame{0, 0, 0, 0};
      if (_random.chance(500)) {
        frame = {6, 0, 0, 0, 'j', 'u', 'n', 'k', '!', '!'};
        _count("parent undecodable frame");
      } else {
        _count("parent zero-length frame");
      }
      _parent->sendBytes(frame);
      break;
    }
    case Action::DeviceUndecodable:
      if (!live) break;
      for (uint64_t n = _random.between(1, 3); n > 0; --n)
        if (_device->sendUndecodable(live, _random)) _count("device undecodable or empty body");
      break;
    case Action::DeviceClose:
    case Action::MidFrame:
    case Action::Oversize:
    case Action::IdleExit: {
      if (!live) break;
      if (_random.chance(500)) _device->sendMessages(live, static_cast<int>(_random.between(1, 10)));
      if (action == Action::DeviceClose && _device->closeCleanly(live)) _count("device close");
      if (action == Action::MidFrame && _device->closeMidFrame(live, _random)) _count("device close mid-frame");
      if (action == Action::Oversize && _device->sendOversize(live, _random)) _count("device oversize length");
      if (action == Action::IdleExit && _device->sendIdleExit(live)) _count("idle exit");
      break;
    }
    case Action::Wake:
      _wake();
      break;
    case Action::QuietIdle:
      _quietIdle();
      break;
    case Action::Detach: {
      std::vector<uint64_t> candidates;
      for (const uint64_t id : _attached(""))
        if (!_device->endingOn(id)) candidates.push_back(id);
      if (candidates.empty()) break;
      const std::vector<uint64_t> targets = _attached(kTarget);
      if (targets.size() >= 2 && _random.chance(250) && !_device->endingOn(targets[0]) &&
          !_device->endingOn(targets[1])) {
        _detach(targets[0]);
        _detach(targets[1]);
        _count("detach cable and Wi-Fi at once");
        break;
      }
      const uint64_t id = candidates[_random.below(candidates.size())];
      Attachment a;
      {
        std::lock_guard<std::mutex> hold(_tableMutex);
        a = _table[id];
      }
      _detach(id);
      _count(std::string("detach ") + (a.identifier == kTarget ? "" : "other device ") + (a.cable ? "cable" : "Wi-Fi"));
      break;
    }
    case Action::Attach: {
      const uint64_t pick = _random.below(10);
      const bool paired = !_random.chance(50);
      if (pick < 2) {
        if (!_attached(kOther).empty()) break;
        if (_attach(kOther, _random.chance(500), true)) _count("attach other device");
        break;
      }
      bool hasCable = false, hasWifi = false;
      {
        std::lock_guard<std::mutex> hold(_tableMutex);
        for (const auto& [id, a] : _table)
          if (a.attached && a.identifier == kTarget) (a.cable ? hasCable : hasWifi) = true;
      }
      if (pick < 4 && !hasCable && !hasWifi) {
        if (_attach(kTarget, true, paired) && _attach(kTarget, false, true)) _count("attach cable and Wi-Fi at once");
        break;
      }
      const bool cable = _random.chance(500);
      if (cable ? hasCable : hasWifi) break;
      if (_attach(kTarget, cable, paired))
        _count(std::string("attach ") + (cable ? "cable" : "Wi-Fi") + (paired ? "" : " unpaired"));
      break;
    }
    case Action::Pairing: {
      // An unpaired device keeps the link away until a person pairs it
      // again; the soak does so at the next turn of this kind.
      const std::vector<uint64_t> ids = _attached(kTarget);
      if (ids.empty()) break;
      uint64_t id = ids[_random.below(ids.size())];
      bool paired;
      {
        std::lock_guard<std::mutex> hold(_tableMutex);
        for (const uint64_t candidate : ids)
          if (!_table[candidate].paired) id = candidate;
        paired = _table[id].paired;
      }
      if (_ctl((paired ? "unpair #" : "pair #") + std::to_string(id)).ok) {
        std::lock_guard<std::mutex> hold(_tableMutex);
        _table[id].paired = !paired;
        _count(paired ? "unpair" : "pair again");
      }
      break;
    }
    case Action::Fail: {
      const char* request = kRequests[_random.below(std::size(kRequests))];
      const int32_t code = kCodes[_random.below(std::size(kCodes))];
      if (_ctl(std::string("fail ") + request + " " + std::to_string(_random.between(1, 3)) + " " +
               std::to_string(code) + " injected by the soak")
              .ok)
        _count(std::string("fail ") + request);
      break;
    }
    case Action::Break: {
      const char* request = kRequests[_random.below(std::size(kRequests))];
      const char* kinds[] = {"close", "garbage", "no-result"};
      const char* kind = kinds[_random.below(3)];
      if (_ctl(std::string("break ") + request + " " + std::to_string(_random.between(1, 2)) + " " + kind).ok)
        _count(std::string("break ") + request + " " + kind);
      break;
    }
    case Action::Pause:
      std::this_thread::sleep_for(std::chrono::milliseconds(_random.between(10, 150)));
      break;
    case Action::Settle:
      _device->waitForLiveAfter(0, 500);
      break;
  }
}

// Causes that tqh did not act on, and the processes still there.
void Run::_watch() {
  for (const auto& [connection, cause] : _device->overdue(kEndPatienceMs)) {
    _ledger.finding("link: tqh kept link " + std::to_string(connection) + " open " +
                    std::to_string(kEndPatienceMs / 1000) + " s after its end by " + soakEndName(cause));
    _stopChaos = true;
  }
  if (_parent->linkEnded()) _stopChaos = true;
  if (!_devsim->running()) {
    _ledger.finding("soak: tqh-devsim ended during the run");
    _stopChaos = true;
  }
}

void Run::_chaos() {
  struct Weighted {
    Action action;
    uint64_t weight;
  };
  const Weighted table[] = {
      {Action::ParentBurst, 250}, {Action::DeviceBurst, 200},     {Action::DevicePong, 30},
      {Action::ParentJunk, 15},   {Action::DeviceUndecodable, 40}, {Action::DeviceClose, 35},
      {Action::MidFrame, 35},     {Action::Oversize, 20},          {Action::IdleExit, 45},
      {Action::Wake, 50},         {Action::QuietIdle, 5},          {Action::Detach, 40},
      {Action::Attach, 45},       {Action::Pairing, 25},           {Action::Fail, 30},
      {Action::Break, 20},        {Action::Pause, 25},             {Action::Settle, 40},
  };
  uint64_t total = 0;
  for (const Weighted& w : table) total += w.weight;

  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(_options.seconds));
  const double reportEvery = _options.seconds >= 200 ? 60 : 10;
  double nextReport = reportEvery;
  while (!_stopChaos && Clock::now() < end) {
    _tick();
    // Keep the device around most of the time, or the run is all waiting.
    if (_attached(kTarget).empty() && _random.chance(300)) {
      _step(Action::Attach);
    } else {
      uint64_t pick = _random.below(total);
      for (const Weighted& w : table) {
        if (pick < w.weight) {
          _step(w.action);
          break;
        }
        pick -= w.weight;
      }
    }
    _watch();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (elapsed >= nextReport) {
      nextReport += reportEvery;
      std::printf("  %4.0f s: %zu links, parent sent %u, device has %u, RSS %s (peak %s)\n", elapsed,
                  _ledger.connectionCount(), _lastParentSeq, _device->highestParentMessage(),
                  mib(soakResidentKiB(_parent->pid()).value_or(0)).c_str(), mib(_peakKiB.load()).c_str());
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
  _clearFaults();
  // A link still ending must end first.
  const auto waitEnding = Clock::now() + std::chrono::milliseconds(kEndPatienceMs + 1000);
  while (_device->ending() > 0 && Clock::now() < waitEnding) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  _watch();

  // An idle exit that nothing woke yet: the notification must wake it.
  const uint32_t count = _device->connectionCount();
  const auto last = _ledger.connection(count);
  if (last && last->ended && last->cause == SoakEnd::IdleExit && _device->liveConnection() == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (_device->connectionCount() == count && _wake() && !_device->waitForLiveAfter(count, _patienceMs()))
      _ledger.finding("recovery: the idle-wake notification did not bring the link back");
  }
  uint32_t seq = _parent->sendMessage();
  if (seq) _lastParentSeq = seq;
  if (!seq || !_device->waitForParentMessage(seq, _patienceMs())) {
    _ledger.finding("recovery: with no fault left, a parent message did not reach the device within " +
                    std::to_string(_patienceMs() / 1000) + " s");
    return;
  }

  _tick();
  // The start's attachments: detach everything, attach the target by cable.
  for (const uint64_t id : _attached("")) _detach(id);
  const uint32_t before = _device->connectionCount();
  const auto id = _attach(kTarget, true, true);
  if (!id) return;
  if (!_device->waitForLiveAfter(before, _patienceMs())) {
    _ledger.finding("recovery: no link came up after the device attached again");
    return;
  }
  if (!_ctl("wait-observed #" + std::to_string(*id) + " " + kKNIdleWakeNotificationName + " 10").ok)
    _ledger.finding("recovery: tqh's notifier did not come back to the device");
  seq = _parent->sendMessage();
  if (seq) _lastParentSeq = seq;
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
    _ledger.finding("leak: descriptors at the start " + std::to_string(_baseFds.size()) + ", at the end " +
                    std::to_string(_endFds.size()) + " (" + soakDifference(_baseFds, _endFds) + ")");
  if (_endThreads != _baseThreads)
    _ledger.finding("leak: threads at the start " + std::to_string(_baseThreads.size()) + ", at the end " +
                    std::to_string(_endThreads.size()) + " (" + soakDifference(_baseThreads, _endThreads) + ")");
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
      for (const uint64_t id : _attached(kTarget)) _detach(id);
      _count("close while the device is away");
      break;
    case 1:
      if (live && _device->sendIdleExit(live)) _count("close during an idle exit");
      break;
    case 2:
      _ctl("fail StartService 1000 6");
      if (live && _device->closeCleanly(live)) _count("close while retrying");
      break;
    default:
      break;
  }
  _parentBurst(static_cast<int>(_random.between(0, 30)));
  if (const uint32_t now = _device->liveConnection()) _device->sendMessages(now, static_cast<int>(_random.between(0, 30)));
  std::this_thread::sleep_for(std::chrono::milliseconds(_random.between(0, 200)));
  _parent->closeLink();
  _exit = _parent->waitForExit(10000);
  if (!_exit) {
    _ledger.finding("exit: tqh did not exit within 10 s of the parent closing the link");
  } else if (!_exit->exited) {
    _ledger.finding("exit: tqh was killed by signal " + std::to_string(_exit->signal));
  } else if (_exit->status != 0) {
    _ledger.finding("exit: tqh exited with status " + std::to_string(_exit->status) + " when the parent closed");
  }
}

int Run::run() {
  std::printf("tqh soak: %.0f s, seed %llu, %s, retry pause %ld ms\n", _options.seconds,
              static_cast<unsigned long long>(_options.seed),
              _library ? "with a library identifier" : "without a library identifier", _options.retryMs);
  std::fflush(stdout);
  std::string error;
  if (!_setUp(error)) {
    std::printf("soak could not start: %s\n", error.c_str());
    if (!_folder.empty()) std::printf("logs: %s\n", _folder.c_str());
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
  if (devsimStatus != 0) _ledger.finding("soak: tqh-devsim ended with status " + std::to_string(devsimStatus));
  return _report();
}

int Run::_report() {
  SoakLedger::Totals totals;
  const std::vector<std::string> findings = _ledger.check(totals);
  const auto failing = [&](std::initializer_list<const char*> kinds) {
    for (const std::string& f : findings)
      for (const char* kind : kinds)
        if (f.rfind(std::string(kind) + ":", 0) == 0) return true;
    return false;
  };
  const auto line = [&](std::initializer_list<const char*> kinds, const std::string& text) {
    std::printf("  %s  %s\n", failing(kinds) ? "FAIL" : "ok  ", text.c_str());
  };
  uint64_t breaks = 0, links = 0;
  for (const auto& [end, n] : totals.ends) {
    links += n;
    if (end != std::string(soakEndName(SoakEnd::None)) && end != std::string(soakEndName(SoakEnd::IdleExit)))
      breaks += n;
  }
  std::printf("invariants:\n");
  line({"exit"}, "tqh ran until the parent ended the link, then exited 0");
  line({"parent order", "parent loss"},
       "parent messages reached the device in order, each within one link, lost only in breaks (" +
           std::to_string(totals.parentLostInBreaks) + " lost in breaks, " + std::to_string(totals.parentLostAtClose) +
           " at the close)");
  line({"capabilities"}, _library ? "every link began with \"Capabilities\" and the library identifier"
                                  : "no link got \"Capabilities\" (no library identifier)");
  line({"ConnectionInvalid"}, "each broken link gave the parent one \"ConnectionInvalid\" (" +
                                  std::to_string(totals.connectionInvalid) + " for " + std::to_string(breaks) +
                                  " breaks)");
  line({"device order", "device loss"},
       "device messages reached the parent in order, none of its \"Pong\" or \"IdleExit\" did (" +
           std::to_string(totals.deviceLostInBreaks) + " lost in detachments, " +
           std::to_string(totals.deviceLostAtClose) + " at the close)");
  line({"content"}, "every message arrived as sent, in the message record's form");
  line({"link", "recovery"}, "links went to the target only, ended only for a cause, and came back");
  line({"memory"}, "resident memory within " + mib(_options.rssLimitKiB) + " (peak " + mib(_peakKiB.load()) + ")");
  line({"leak"}, "no descriptor or thread leaked (descriptors " + std::to_string(_baseFds.size()) + " -> " +
                     std::to_string(_endFds.size()) + ", threads " + std::to_string(_baseThreads.size()) + " -> " +
                     std::to_string(_endThreads.size()) + ")");

  std::printf("totals:\n");
  std::printf("  parent -> device: %llu sent, %llu delivered, %llu lost in %llu breaks (at most %llu in one)\n",
              static_cast<unsigned long long>(totals.parentSent), static_cast<unsigned long long>(totals.parentDelivered),
              static_cast<unsigned long long>(totals.parentLostInBreaks),
              static_cast<unsigned long long>(totals.parentLossRuns),
              static_cast<unsigned long long>(totals.parentLongestLossRun));
  std::printf("  device -> parent: %llu sent, %llu delivered, %llu \"Pong\" consumed\n",
              static_cast<unsigned long long>(totals.deviceSent), static_cast<unsigned long long>(totals.deviceDelivered),
              static_cast<unsigned long long>(totals.deviceConsumed));
  std::string ends;
  for (const auto& [end, n] : totals.ends) ends += (ends.empty() ? "" : ", ") + end + " " + std::to_string(n);
  std::printf("  links: %llu (ends: %s)\n", static_cast<unsigned long long>(links), ends.c_str());
  uint64_t faultTotal = 0;
  std::string faultText;
  for (const auto& [fault, n] : _faults) {
    faultTotal += n;
    faultText += "\n    " + fault + ": " + std::to_string(n);
  }
  std::printf("  faults injected: %llu%s\n", static_cast<unsigned long long>(faultTotal), faultText.c_str());
  const double seconds = _chaosSeconds > 0 ? _chaosSeconds : 1;
  std::printf("  message rate: %.0f messages/s (both ways, %.0f s of chaos)\n",
              static_cast<double>(totals.parentSent + totals.deviceSent) / seconds, _chaosSeconds);
  std::printf("  peak RSS: %s (at the first sample %s; quiet with the link up: %s at the start, %s at the end), "
              "peak threads %zu\n",
              mib(_peakKiB.load()).c_str(), mib(_startKiB.load()).c_str(), mib(_baseKiB).c_str(), mib(_endKiB).c_str(),
              _peakThreads.load());

  bool soakTrouble = false;
  if (!findings.empty()) {
    std::printf("findings:\n");
    for (const std::string& f : findings) {
      std::printf("  - %s\n", f.c_str());
      soakTrouble |= f.rfind("soak:", 0) == 0;
    }
  }
  std::printf("seed: %llu (repeat the schedule with: scripts/soak %.0f --seed %llu)\n",
              static_cast<unsigned long long>(_options.seed), _options.seconds,
              static_cast<unsigned long long>(_options.seed));
  const bool keep = _options.keep || !findings.empty();
  if (keep) {
    std::printf("logs: %s\n", _folder.c_str());
  } else {
    std::error_code ignored;
    std::filesystem::remove_all(_folder, ignored);
  }
  std::printf("soak: %s\n", findings.empty() ? "PASS" : "FAIL");
  std::fflush(stdout);
  if (soakTrouble) return 2;
  return findings.empty() ? 0 : 1;
}

}  // namespace

int runSoak(const SoakOptions& options) {
  // Writes to a tqh or a simulator that has gone away fail with EPIPE.
  signal(SIGPIPE, SIG_IGN);
  Run run(options);
  return run.run();
}
