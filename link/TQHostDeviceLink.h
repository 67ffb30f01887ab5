// The device link as its owner uses it, and what a link tells its owner
// back: one interface, which the system's link (TQHostLink) implements and
// the host holds its link through, so that the host's tests can put doubles
// of their own in (TQHost::setLinkConnector) without the link knowing of
// them. It lives in link/, below host/, so that both see it; it names no
// type of the device-access library.
//
// What the owner learns of a link comes with the calls it already gets: a
// received frame that was no message comes with its size, and the link's
// end with its cause and its frame counts, so that the owner never has to
// ask the link afterwards (nor wait on it).
//
// Thread: every operation, and every delegate call, runs on the link's main
// thread (in tqh, the process's main thread), except waitUntilWritten.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "message/TQMessage.h"

class TQHostDeviceLink;

// Why a link ended, as the link decided it: the first cause wins (a write
// that failed before the device's end was read stays the cause).
enum class TQHostLinkEnd : uint8_t {
  None,          // still open
  DeviceClosed,  // a read found the connection's end
  ReadFailed,    // a read failed (errno)
  WriteFailed,   // a write failed (errno)
  WriteCut,      // a write was cut short: the stream cannot be followed
  LyingLength,   // a frame announced more than the frame limit
  ShutDown,      // the owner shut the link down
  ThreadFailed,  // a send or receive thread could not start (errno)
};
// The short text the trace and the live state use for `end`.
const char* TQHostLinkEndName(TQHostLinkEnd end);
struct TQHostLinkEndCause {
  TQHostLinkEnd end = TQHostLinkEnd::None;
  int error = 0;  // the errno behind it; 0 for none
};
// Frames the link took for sending (sendMessage queued them) and frames it
// wrote whole, since it was made.
struct TQHostLinkSendCounts {
  uint64_t accepted = 0;
  uint64_t written = 0;
};

// How a link that closed itself ended, as linkDidCancel tells it: the
// cause, and the frame counts once its send thread has ended (it ends
// promptly once the connection has; the link waits at most
// kTQHostLinkSettlePatience for it, and then gives the counts as they are).
// `unwritten` are the host's numbers (TQMessage::hostId) of the frames it
// took and did not write whole, in the order handed over: as many as the
// counts say (accepted - written), the last of them when the send thread
// had not ended.
struct TQHostLinkEnding {
  TQHostLinkEndCause cause;
  TQHostLinkSendCounts counts;
  std::vector<uint64_t> unwritten;
};
// How long a closing link waits for its send thread to end, so that the
// counts it tells are final.
inline constexpr std::chrono::milliseconds kTQHostLinkSettlePatience{1000};

// What a link that was shut down had taken to send and not written whole:
// the bodies of those frames, in the order handed over (an empty body for a
// message sent as an empty frame). `firstFrame` is the number of the first
// of them among the frames the link took (counting from 0), which is how
// many it wrote whole. `settled` is false when the send thread had not
// ended within the patience: what it wrote is not known, and nothing is
// taken. `counts` are the link's frame counts when it answered (final when
// settled). `ids` are the host's numbers of the frames not written whole,
// in order: beside `bodies`, one for each, when settled; else those the
// link still knows of, as in TQHostLinkEnding.
struct TQHostLinkUnwritten {
  bool settled = false;
  uint64_t firstFrame = 0;
  std::vector<TQMessageBody> bodies;
  TQHostLinkSendCounts counts;
  std::vector<uint64_t> ids;
};

// Which of the delegate's operations it implements. The link reads these
// once, when the delegate is set, and calls only the operations marked here.
struct TQHostLinkDelegateFlags {
  // In this order, for brace initialisation: receive, finish-send, cancel,
  // room to send.
  bool respondsToReceive = false;  // linkDidReceiveMessage and linkDidRefuseMessage
  // Kept for the interface, with linkDidFinishSendingData below: no link
  // of this system calls it.
  bool respondsToFinishSend = false;
  bool respondsToCancel = false;      // linkDidCancel
  bool respondsToRoomToSend = false;  // linkHasRoomToSend

  bool operator==(const TQHostLinkDelegateFlags&) const = default;
};

// The link's owner (in tqh, the host controller); the link never owns it.
// Each call names the link it comes from, which the owner compares with its
// current link: a call from a link it has dropped already is no news about
// the current one.
class TQHostDeviceLinkDelegate {
 public:
  virtual ~TQHostDeviceLinkDelegate() = default;

  // The operations below that this delegate implements; the others are
  // never called. Must answer the same every time.
  virtual TQHostLinkDelegateFlags respondsTo() const = 0;

  // The system's names for the delegate's operations, kept as it names them.

  // A whole frame arrived. `message` is null when its bytes were not a
  // valid message; `undecodableSize` is then the frame's body size (0 with
  // a message).
  virtual void linkDidReceiveMessage(const std::shared_ptr<TQHostDeviceLink>& /*link*/,
                                     const std::shared_ptr<TQMessage>& /*message*/,
                                     size_t /*undecodableSize*/) {}
  // The link has closed itself after a failed read or write (or a thread
  // that could not start); it will carry nothing more. `ending` says why,
  // and what it wrote.
  virtual void linkDidCancel(const std::shared_ptr<TQHostDeviceLink>& /*link*/,
                             const TQHostLinkEnding& /*ending*/) {}
  // A sendMessage answered false (the link was over its send bound), and
  // the frames waiting to be written have drained to half the bound since:
  // the delegate may feed the link again.
  virtual void linkHasRoomToSend(const std::shared_ptr<TQHostDeviceLink>& /*link*/) {}
  // A frame of `size` body bytes arrived that could not be held (its
  // memory could not be had): it was dropped, and the stream went on.
  // Told on the main thread, before the messages of the same read.
  virtual void linkDidRefuseMessage(const std::shared_ptr<TQHostDeviceLink>& /*link*/,
                                    size_t /*size*/) {}
  // Kept for the interface; no link of this system calls it.
  virtual void linkDidFinishSendingData(const std::shared_ptr<TQHostDeviceLink>& /*link*/) {}

 protected:
  TQHostDeviceLinkDelegate() = default;
  TQHostDeviceLinkDelegate(const TQHostDeviceLinkDelegate&) = default;
  TQHostDeviceLinkDelegate& operator=(const TQHostDeviceLinkDelegate&) = default;
};

// A connected device link. The system's link documents each operation in
// full (link/TQHostLink.h).
class TQHostDeviceLink {
 public:
  virtual ~TQHostDeviceLink() = default;

  // Stores the delegate without owning it, with the operations it
  // implements; an empty pointer clears it, and nothing reaches the old
  // delegate any more.
  virtual void setDelegate(std::weak_ptr<TQHostDeviceLinkDelegate> delegate) = 0;
  virtual void setSendBound(size_t bytes) = 0;
  virtual void setReceiveBound(size_t bytes) = 0;
  // False: the link is over its send bound (the message is taken all the
  // same); linkHasRoomToSend follows once it has room.
  virtual bool sendMessage(const std::shared_ptr<TQMessage>& message) = 0;
  // Called once, after the link came up.
  virtual void startReceiving() = 0;
  virtual void holdReceiving(bool hold) = 0;
  virtual bool receivingHeld() const = 0;
  // Ends the link from its owner's side (the owner clears the delegate
  // first when it wants to hear nothing of it).
  virtual void shutdown() = 0;
  // The text form that log lines print for the link.
  virtual std::string description() const = 0;

  // Closed or stopped sending: sendMessage drops what it is given.
  virtual bool hasClosed() const = 0;
  // The frames taken and written whole so far, as the main thread sees them.
  virtual TQHostLinkSendCounts sendCounts() const = 0;
  // The interface type of the attachment the link is on, as the
  // device-access library numbers them; 0 when it has none.
  virtual uint32_t interfaceType() const = 0;
  // Waits until the link has written what it was handed, or has closed;
  // false when `deadline` came first. Unlike the others, any thread: the
  // parent link's end waits here for the last frames. A link that holds
  // nothing to write answers at once, as this default does.
  virtual bool waitUntilWritten(std::chrono::steady_clock::time_point /*deadline*/) { return true; }
  // After shutdown: the frames the link took and did not write whole, in
  // order, which it then keeps no more. This default knows none (not settled).
  virtual TQHostLinkUnwritten takeUnwritten(std::chrono::milliseconds /*patience*/) { return {}; }

 protected:
  TQHostDeviceLink() = default;
  TQHostDeviceLink(const TQHostDeviceLink&) = default;
  TQHostDeviceLink& operator=(const TQHostDeviceLink&) = default;
};
