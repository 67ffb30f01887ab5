// The parent as the soak plays it: starts tqh on a parent link, sends the
// run's numbered messages (and the odd frame that is no message), and
// records everything tqh sends back, checking each message as it comes.
// Owned by the run. One thread sends (start, sendMessage, sendBytes,
// closeLink); a receiving thread of its own reads; the waits may be called
// from the sending thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "parentlink/TQProcessLinkParent.h"
#include "tools/tqh-soak/SoakLedger.h"

class SoakParent {
 public:
  SoakParent(SoakLedger& ledger, uint64_t runSeed);
  ~SoakParent();  // ends tqh if it still runs
  SoakParent(const SoakParent&) = delete;
  SoakParent& operator=(const SoakParent&) = delete;

  // Starts `command` (tqh and its arguments after the pipes) with standard
  // output and standard error in `logPath`, and connects the link.
  bool start(const std::vector<std::string>& command, const std::string& logPath,
             std::string& error);
  pid_t pid() const { return _link.childPid(); }

  // Sends the next numbered message; answers its number, 0 when the send
  // failed.
  uint32_t sendMessage();
  // Writes raw bytes (a zero-length frame, a frame that is no message).
  bool sendBytes(std::span<const uint8_t> bytes);
  // Closes the parent's end: tqh must exit 0.
  void closeLink();

  // Waits at most `timeoutMs` until the parent has a device message
  // numbered `deviceSeq` or later.
  bool waitForDeviceMessage(uint32_t deviceSeq, int timeoutMs);
  uint64_t connectionInvalidCount();

  // Waits at most `timeoutMs` for tqh to end; how it ended, or nullopt.
  std::optional<TQProcessLinkChildExit> waitForExit(int timeoutMs);
  // True once tqh has closed its end of the link.
  bool linkEnded() const { return _ended.load(); }

 private:
  void _receive();
  void _got(const Plist& message);

  SoakLedger& _ledger;
  const uint64_t _runSeed;
  TQProcessLinkParent _link;
  std::thread _receiver;
  std::atomic<bool> _closing{false};
  std::atomic<bool> _ended{false};  // tqh closed its end
  std::atomic<bool> _stop{false};   // the destructor ends the receiver
  std::atomic<bool> _sendFailed{false};

  std::mutex _mutex;
  std::condition_variable _changed;
  uint32_t _highestDevice = 0;                  // guarded by _mutex
  uint64_t _invalid = 0;                        // guarded by _mutex
  std::optional<TQProcessLinkChildExit> _exit;  // guarded by _mutex
  bool _reaped = false;                         // guarded by _mutex
};
