// The system's device link as the host uses it: a TQHostDeviceLink that
// holds one TQHostLink, passes the host's calls on to it, and stands in as
// that link's delegate, so that the host hears the link's calls with the
// adapter as the link they come from.
// Owned by the host controller (one adapter for each TQHostLink); it holds
// the link for as long as it lives. Main thread, like the link's own
// operations and delegate calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "host/TQHostDeviceLink.h"
#include "link/TQHostLink.h"
#include "link/TQHostLinkDelegate.h"

class TQHostLinkAdapter : public TQHostDeviceLink,
                          public TQHostLinkDelegate,
                          public std::enable_shared_from_this<TQHostLinkAdapter> {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  // REQUIRES: `link` is not null.
  static std::shared_ptr<TQHostLinkAdapter> adapting(std::shared_ptr<TQHostLink> link);
  TQHostLinkAdapter(Passkey, std::shared_ptr<TQHostLink> link) : _link(std::move(link)) {}

  // The link this adapter passes the calls on to.
  const std::shared_ptr<TQHostLink>& link() const { return _link; }

  // TQHostDeviceLink. setDelegate makes the adapter the link's delegate
  // (with the flags of `delegate`), or clears the link's delegate.
  void setDelegate(std::weak_ptr<TQHostDeviceLinkDelegate> delegate) override;
  void setSendBound(size_t bytes) override { _link->setSendBound(bytes); }
  void setReceiveBound(size_t bytes) override { _link->setReceiveBound(bytes); }
  bool sendMessage(const std::shared_ptr<TQMessage>& message) override { return _link->sendMessage(message); }
  void startReceiving() override { _link->startReceiving(); }
  void holdReceiving(bool hold) override { _link->holdReceiving(hold); }
  bool receivingHeld() const override { return _link->receivingHeld(); }
  void shutdown() override { _link->shutdown(); }
  std::string description() const override { return _link->description(); }
  bool hasClosed() const override { return _link->hasClosed(); }
  TQHostLinkEndCause endCause() const override { return _link->endCause(); }
  TQHostLinkSendCounts sendCounts() const override { return _link->sendCounts(); }
  TQHostLinkSendCounts settledSendCounts(std::chrono::milliseconds patience) override {
    return _link->settledSendCounts(patience);
  }
  size_t undecodableSize() const override { return _link->undecodableSize(); }
  std::shared_ptr<_KNDevice> device() const override { return _link->device(); }
  TQHostLinkUnwritten takeUnwritten(std::chrono::milliseconds patience) override {
    return _link->takeUnwritten(patience);
  }
  bool waitUntilWritten(std::chrono::steady_clock::time_point deadline) override {
    return _link->waitUntilWritten(deadline);
  }

  // TQHostLinkDelegate: the link's calls, passed on to the delegate with
  // the adapter as their link.
  TQHostLinkDelegateFlags respondsTo() const override { return _flags; }
  void linkDidReceiveMessage(const std::shared_ptr<TQHostLink>& link,
                             const std::shared_ptr<TQMessage>& message) override;
  void linkDidCancel(const std::shared_ptr<TQHostLink>& link) override;
  void linkHasRoomToSend(const std::shared_ptr<TQHostLink>& link) override;

 private:
  const std::shared_ptr<TQHostLink> _link;
  std::weak_ptr<TQHostDeviceLinkDelegate> _delegate;  // not owned; main thread only
  TQHostLinkDelegateFlags _flags;                     // the delegate's, read when it was set
};
