// The device link as the host controller uses it: the one connection to the
// sync service on the device. Owned by the host controller; every operation
// here runs on the main thread.
//
// For now this is the seam between the host and the device: finding the
// device, starting the service and the framed transport with its send and
// receive threads come with the device-link work, which replaces this class.
// Until then tests derive doubles from it, and no link is ever made in tqh.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "link/TQHostLinkDelegate.h"

class TQMessage;

class TQHostLink {
 public:
  TQHostLink() = default;
  virtual ~TQHostLink() = default;
  TQHostLink(const TQHostLink&) = delete;
  TQHostLink& operator=(const TQHostLink&) = delete;

  // Hands `message` to the device. The link shares the message, it does not
  // copy it; the caller may drop its own reference at once.
  virtual void sendMessage(const std::shared_ptr<TQMessage>& message) = 0;
  // Starts delivering received messages to the delegate. Called once.
  virtual void startReceiving() {}
  // Closes the connection. A link whose delegate was cleared first tells
  // nobody that it closed.
  virtual void shutdown() {}
  // The text form that log lines print for the link.
  virtual std::string description() const {
    char text[48];
    std::snprintf(text, sizeof text, "<TQHostLink: %p>", static_cast<const void*>(this));
    return text;
  }

  // Stores the delegate without owning it, together with the operations it
  // implements; an empty pointer clears both. The delegate and its flags
  // change together, so a reader on any thread sees a matching pair.
  void setDelegate(std::weak_ptr<TQHostLinkDelegate> delegate) {
    TQHostLinkDelegateFlags flags;
    if (auto held = delegate.lock()) flags = held->respondsTo();
    std::lock_guard<std::mutex> lock(_delegateMutex);
    _delegate = std::move(delegate);
    _delegateFlags = flags;
  }

  // The delegate (held for the caller, null when unset or gone) and its
  // flags, read as one pair. Any thread.
  std::pair<std::shared_ptr<TQHostLinkDelegate>, TQHostLinkDelegateFlags> delegateAndFlags() const {
    std::lock_guard<std::mutex> lock(_delegateMutex);
    auto held = _delegate.lock();
    return {held, held ? _delegateFlags : TQHostLinkDelegateFlags{}};
  }

 private:
  mutable std::mutex _delegateMutex;
  std::weak_ptr<TQHostLinkDelegate> _delegate;  // guarded by _delegateMutex; not owned
  TQHostLinkDelegateFlags _delegateFlags;       // guarded by _delegateMutex
};
