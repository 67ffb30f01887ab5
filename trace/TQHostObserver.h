// What the host controller tells whoever watches it: what happened to each
// message from the parent and from the device, to the queue and to each
// device link, as the host decides it. The host is given one
// (TQHost::setObserver; none: nobody is told); in tqh it is the process's
// TQTrace, which writes the message trace and keeps the live state that
// SIGUSR1 prints. It lives here, below host/, so that the trace can be one.
// Thread: the host's main thread, except end (any thread) and refused (the
// thread that had to refuse the message).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

class TQMessage;

class TQHostObserver {
 public:
  virtual ~TQHostObserver() = default;

  // ---- from the parent ----
  // A message from the parent was taken; the calls below until the next
  // one are about it.
  virtual void parentMessage(const TQMessage& message) = 0;
  // A filter named `by` consumed it.
  virtual void consumedParent(std::string_view by) = 0;
  // It went into the queue, which now holds `depth` messages of `bytes`.
  virtual void queued(size_t depth, size_t bytes) = 0;
  // The queue after a drain or a hand-back.
  virtual void queueDrained(size_t depth, size_t bytes) = 0;
  // It (or, `fromQueue`, the oldest queued message) went to the current
  // link, whose counts of frames taken and written whole are `accepted`
  // and `written` after the hand-over.
  virtual void handed(bool fromQueue, uint64_t accepted, uint64_t written) = 0;
  // The host's own message ("Capabilities") went to the link.
  virtual void handedOwn(uint64_t accepted, uint64_t written) = 0;
  // It could not be held (out of memory) and was refused.
  virtual void refusedParent(size_t size) = 0;

  // ---- from the device ----
  // A message from the current link (null when its frame of
  // `undecodableSize` bytes was no message).
  virtual void deviceMessage(const TQMessage* message, size_t undecodableSize) = 0;
  virtual void consumedDevice(std::string_view by) = 0;
  // It went to the parent.
  virtual void relayed() = 0;
  // The device said it is idle-exiting.
  virtual void idleExit() = 0;

  // A message that could not be held was refused: `side` "parent" or
  // "device", `size` its body's bytes.
  virtual void refused(const char* side, size_t size) = 0;

  // ---- links ----
  // The host starts looking for its device.
  virtual void search() = 0;
  // A connection attempt.
  virtual void attempt() = 0;
  // A link came up on an attachment of interface type `interface`.
  virtual void linkUp(uint32_t interface) = 0;
  // The current link ended with `cause` (errno `error`, 0 for none); a
  // break is every end but an idle exit. `accepted` and `written` are its
  // frame counts, final: what it took and did not write whole is lost.
  virtual void linkDown(const char* cause, int error, bool isBreak, uint64_t accepted,
                        uint64_t written) = 0;
  // The current link ended for an idle exit and handed back what it had
  // not written whole, its frames from number `written` on: they wait in
  // the queue again, ahead of the messages queued meanwhile.
  virtual void linkDownHandingBack(const char* cause, uint64_t written) = 0;
  // The host's idle-exit flag changed.
  virtual void setIdleExited(bool idleExited) = 0;

  // The process ends for `reason`; the observer has at most `patience` to
  // finish what it holds.
  virtual void end(const char* reason, std::chrono::milliseconds patience) = 0;

 protected:
  TQHostObserver() = default;
  TQHostObserver(const TQHostObserver&) = default;
  TQHostObserver& operator=(const TQHostObserver&) = default;
};
