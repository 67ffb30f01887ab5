// What the host controller tells whoever watches it: what happened to each
// message from the parent and from the device, to the queue and to each
// device link, as the host decides it; and what the link, the notifier and
// the service start come across while they look for the device. The host
// is given one (TQHost::setObserver; none: nobody is told, which is how
// tqh runs without a trace); in tqh it is the message trace (TQTrace). It
// lives here, below device/, so that the trace can be one and the device
// code can be handed one.
//
// Every message the observer hears of carries the host's number for it:
// the parent's messages are numbered 1, 2, ... in the order the host takes
// them, the device's likewise (two counts), and the number travels with
// the message wherever the host keeps it (its queue, a link's frames, what
// a link hands back or leaves unwritten). So an observer can follow each
// message's fate from the calls alone, without a copy of what the host
// holds. 0 is no message of the parent's (the host's own "Capabilities").
// Thread: the host's main thread (or the reading thread that runs its task
// standing in for it, RunLoop::runHereOrPost: one at a time), except end
// (any thread) and refused (the thread that had to refuse the message).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

class TQMessage;

// What the device's search and the start of a service come across: the
// part of the host's observer that the link, the notifier and the service
// start are handed (never owned). Thread: theirs (in tqh, the main thread).
class TQDeviceObserver {
 public:
  virtual ~TQDeviceObserver() = default;

  // An attachment of `device` came (`attached`) or went, on an interface
  // of type `interface`; `target` says whether it is the device looked for.
  virtual void attachment(bool attached, const std::string& device, uint32_t interface,
                          bool target) = 0;
  // A step of the start of `service` ended with `error` (0 when it went well).
  virtual void serviceStep(std::string_view service, const char* step, int32_t error) = 0;

 protected:
  TQDeviceObserver() = default;
  TQDeviceObserver(const TQDeviceObserver&) = default;
  TQDeviceObserver& operator=(const TQDeviceObserver&) = default;
};

class TQHostObserver : public TQDeviceObserver {
 public:
  // ---- from the parent ----
  // The host took the parent's message `id`.
  virtual void parentMessage(uint64_t id, const TQMessage& message) = 0;
  // A filter named `by` consumed it.
  virtual void consumedParent(uint64_t id, std::string_view by) = 0;
  // It went into the queue, which now holds `depth` messages of `bytes`.
  virtual void queued(uint64_t id, size_t depth, size_t bytes) = 0;
  // It went to the current link (`fromQueue`: out of the queue). `taken`
  // is false when the link did not take it (it had closed, or the message
  // was too large to frame): then it is lost at once.
  virtual void handed(uint64_t id, bool fromQueue, bool taken) = 0;
  // It could not be held (out of memory) and was refused.
  virtual void refusedParent(uint64_t id, size_t size) = 0;

  // ---- from the device ----
  // The host took the device's message `id` from the current link (null
  // when its frame of `undecodableSize` bytes was no message).
  virtual void deviceMessage(uint64_t id, const TQMessage* message, size_t undecodableSize) = 0;
  virtual void consumedDevice(uint64_t id, std::string_view by) = 0;
  // It went to the parent.
  virtual void relayed(uint64_t id) = 0;
  // The device said it is idle-exiting.
  virtual void idleExit() = 0;

  // A message that could not be held was refused before it had a number:
  // `side` "parent" or "device", `size` its body's bytes.
  virtual void refused(const char* side, size_t size) = 0;

  // ---- links ----
  // The host starts looking for its device.
  virtual void search() = 0;
  // A connection attempt: the link it makes, if any, is number `link`.
  virtual void attempt(uint64_t link) = 0;
  // Link number `link` came up on an attachment of interface type `interface`.
  virtual void linkUp(uint64_t link, uint32_t interface) = 0;
  // The current link ended with `cause` (errno `error`, 0 for none).
  // `unwritten` are the numbers of the frames it took and did not write
  // whole, in order, as the link gave them: those messages are lost.
  virtual void linkDown(const char* cause, int error, std::span<const uint64_t> unwritten) = 0;
  // The current link ended for an idle exit and handed back what it had
  // not written whole: the messages `handedBack`, in order, wait in the
  // queue again, ahead of the messages queued meanwhile.
  virtual void linkDownHandingBack(const char* cause, std::span<const uint64_t> handedBack) = 0;
  // Whether the notifier listens, as it changes; `error` 0: none known.
  virtual void notifier(bool listening, int32_t error) = 0;

  // The process ends for `reason` with `queued` messages still in the
  // queue; the observer has at most `patience` to finish what it holds.
  virtual void end(const char* reason, size_t queued, std::chrono::milliseconds patience) = 0;

 protected:
  TQHostObserver() = default;
  TQHostObserver(const TQHostObserver&) = default;
  TQHostObserver& operator=(const TQHostObserver&) = default;
};
