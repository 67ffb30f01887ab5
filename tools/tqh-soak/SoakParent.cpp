/*
 * Plays the parent of tqh: starts it as a child process, sends it numbered messages and judges
 * what comes back. start has to succeed before messages are sent; its last step launches the
 * thread that runs _receive, which hands messages to _got. There the expected message is rebuilt
 * from the run's seed and the number, and deviations go into the ledger. Progress and the child's
 * exit are shared with waiting callers under _mutex, and _changed wakes them.
 */
#include "tools/tqh-soak/SoakParent.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "tools/tqh-soak/SoakMessages.h"

namespace {

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// How long tqh may take to open its ends of the pipes.
constexpr int kConnectTimeoutMs = 10000;

std::string commandOf(const Plist& message) {
  const Plist command = message->get("Command");
  const std::string_view* text = command ? command->stringValue() : nullptr;
  return text ? std::string(*text) : std::string();
}

}  // namespace

SoakParent::SoakParent(SoakLedger& ledger, uint64_t runSeed) : _ledger(ledger), _runSeed(runSeed) {}

// _closing comes first so that an end of tqh seen during the join is no finding. The receiver
// looks at _stop only after a timeout, and if tqh has ended it may first wait up to 10 seconds for
// the exit.
SoakParent::~SoakParent() {
  _closing.store(true);
  _stop.store(true);
  if (_receiver.joinable()) _receiver.join();
}

bool SoakParent::start(const std::vector<std::string>& command, const std::string& logPath,
                       std::string& error) {
  if (!_link.createPipes(error)) return false;
  // tqh inherits standard output and standard error; point them at the log
  // for the moment of the spawn. Nothing else of this process writes them
  // while it lasts.
  const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log < 0) {
    error = "cannot open " + logPath + ": " + std::strerror(errno);
    return false;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // The saved copies get numbers from 3 up and close on exec, so the child does not inherit them;
  // dup2 leaves that flag off on 1 and 2, which the child keeps.
  const int savedOut = fcntl(1, F_DUPFD_CLOEXEC, 3);
  const int savedErr = fcntl(2, F_DUPFD_CLOEXEC, 3);
  dup2(log, 1);
  dup2(log, 2);
  const bool spawned = _link.spawn(command, error);
  // Restored before `spawned` is tested, so a failed spawn also gives this process its own output
  // back.
  dup2(savedOut, 1);
  dup2(savedErr, 2);
  close(savedOut);
  close(savedErr);
  close(log);
  if (!spawned) return false;
  if (!_link.connect(kConnectTimeoutMs, error)) return false;
  _link.removePipes();
  _receiver = std::thread([this] { _receive(); });
  return true;
}

// The ledger hands out the number before the send, so the device cannot receive a message the
// ledger does not know yet. Returns 0 on failure, which is no message's number since they start at
// 1.
uint32_t SoakParent::sendMessage() {
  const uint32_t seq = _ledger.parentWillSend(nowNs());
  std::string error;
  if (_link.send(soakParentMessage(_runSeed, seq), error)) return seq;
  // The first failure tells; the ones after it follow from it.
  if (!_closing.load() && !_sendFailed.exchange(true))
    _ledger.finding("exit: the parent could not send message " + std::to_string(seq) + ": " +
                    error);
  return 0;
}

bool SoakParent::sendBytes(std::span<const uint8_t> bytes) {
  std::string error;
  return _link.sendBytes(bytes, error);
}

void SoakParent::closeLink() {
  // Set before the close, because tqh may end at once and _receive would report that as a finding.
  _closing.store(true);
  _link.closeToChild();
}

void SoakParent::_receive() {
  for (;;) {
    Plist message;
    std::string error;
    const auto result = _link.receive(message, 100, error);
    if (result == TQProcessLinkParent::Receive::Message) {
      _got(message);
      continue;
    }
    if (result == TQProcessLinkParent::Receive::Timeout) {
      if (_stop.load()) return;  // the destructor: tqh never ended its side
      continue;
    }
    if (result == TQProcessLinkParent::Receive::NotDictionary) {
      _ledger.finding("content: tqh sent the parent a frame that is no message dictionary");
      continue;
    }
    break;
  }
  _ended.store(true);
  if (!_closing.load())
    _ledger.finding("exit: tqh ended the parent link before the parent closed it");
  const auto exit = _link.waitForExit(10000);
  {
    std::lock_guard<std::mutex> hold(_mutex);
    _exit = exit;
    _reaped = true;
  }
  _changed.notify_all();
}

void SoakParent::_got(const Plist& message) {
  if (soakIsConnectionInvalid(message)) {
    const Plist session = message->get("Session");
    if (message->count() != 2 || !session || !session->integerValue())
      _ledger.finding("content: \"ConnectionInvalid\" came as " + plistDescribe(message, 300));
    _ledger.parentGotConnectionInvalid();
    std::lock_guard<std::mutex> hold(_mutex);
    ++_invalid;
    return;
  }
  const std::string command = commandOf(message);
  if (command == "IdleExit") {
    _ledger.finding("content: the device's \"IdleExit\" reached the parent");
    return;
  }
  const auto seq = soakTag(message);
  if (!seq) {
    _ledger.finding("content: the parent got a message without a number: " +
                    plistDescribe(message, 300));
    return;
  }
  // A "Pong" is reported by the ledger, which knows what the device sent.
  if (command != "Pong") {
    const Plist expected =
        soakExpectedForm(soakDeviceMessage(_runSeed, *seq, SoakDeviceKind::Relayed));
    if (!plistEqual(message, expected))
      _ledger.finding("content: device message " + std::to_string(*seq) +
                      " reached the parent as " + plistDescribe(message, 300) + ", expected " +
                      plistDescribe(expected, 300));
  }
  // The ledger hears first, so a caller released by waitForDeviceMessage finds the message already
  // recorded.
  _ledger.parentGotDeviceMessage(*seq);
  {
    std::lock_guard<std::mutex> hold(_mutex);
    if (*seq > _highestDevice) _highestDevice = *seq;
  }
  _changed.notify_all();
}

// Waits on the highest number seen, not on this very message: if 5 was lost and 6 arrived, a wait
// for 5 returns true.
bool SoakParent::waitForDeviceMessage(uint32_t deviceSeq, int timeoutMs) {
  std::unique_lock<std::mutex> hold(_mutex);
  return _changed.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                           [&] { return _highestDevice >= deviceSeq; });
}

uint64_t SoakParent::connectionInvalidCount() {
  std::lock_guard<std::mutex> hold(_mutex);
  return _invalid;
}

std::optional<TQProcessLinkChildExit> SoakParent::waitForExit(int timeoutMs) {
  std::unique_lock<std::mutex> hold(_mutex);
  // The wait's own result is not needed: _exit is set together with _reaped, so after a timeout it
  // is returned as it stood.
  _changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return _reaped; });
  return _exit;
}
