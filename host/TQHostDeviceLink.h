// What the host controller needs of a device link, and what such a link
// tells it back. The system's links are TQHostLinks, reached through
// TQHostLinkAdapter; the host's tests put doubles of their own in through
// TQHost::setLinkConnector, so that the link itself knows nothing of them.
// Owned by the host controller; every operation, and every delegate call,
// runs on the main thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "link/TQHostLink.h"
#include "link/TQHostLinkDelegate.h"

class TQHostDeviceLink;
class TQMessage;

// The link's owner. Each call names the link it comes from, which the owner
// compares with its current link: a call from a link it has dropped already
// is no news about the current one.
class TQHostDeviceLinkDelegate {
 public:
  virtual ~TQHostDeviceLinkDelegate() = default;

  // The operations below that this delegate implements; the others are
  // never called. Must answer the same every time.
  virtual TQHostLinkDelegateFlags respondsTo() const = 0;
  // A whole frame arrived; `message` is null when its bytes were no message.
  virtual void linkDidReceiveMessage(const std::shared_ptr<TQHostDeviceLink>& /*link*/,
                                     const std::shared_ptr<TQMessage>& /*message*/) {}
  // The link has closed itself; it will carry nothing more.
  virtual void linkDidCancel(const std::shared_ptr<TQHostDeviceLink>& /*link*/) {}
  // A sendMessage had answered false, and the link has room again.
  virtual void linkHasRoomToSend(const std::shared_ptr<TQHostDeviceLink>& /*link*/) {}

 protected:
  TQHostDeviceLinkDelegate() = default;
  TQHostDeviceLinkDelegate(const TQHostDeviceLinkDelegate&) = default;
  TQHostDeviceLinkDelegate& operator=(const TQHostDeviceLinkDelegate&) = default;
};

// A connected device link as the host uses it. The operations mean what
// TQHostLink's of the same names mean (link/TQHostLink.h).
class TQHostDeviceLink {
 public:
  virtual ~TQHostDeviceLink() = default;

  // Stores the delegate without owning it; an empty pointer clears it, and
  // nothing reaches the old delegate any more.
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
  virtual void shutdown() = 0;
  // The text form that log lines print for the link.
  virtual std::string description() const = 0;

  // What the trace and the relay read of the link.
  // Closed or stopped sending: sendMessage drops what it is given.
  virtual bool hasClosed() const = 0;
  virtual TQHostLinkEndCause endCause() const = 0;
  virtual TQHostLinkSendCounts sendCounts() const = 0;
  virtual TQHostLinkSendCounts settledSendCounts(std::chrono::milliseconds patience) = 0;
  // During linkDidReceiveMessage with a null message: its frame's body size.
  virtual size_t undecodableSize() const = 0;
  // The attachment the link is on; null when it has none.
  virtual std::shared_ptr<_KNDevice> device() const = 0;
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
