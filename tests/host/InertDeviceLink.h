// A device link for the host's tests that carries nothing: every operation
// does nothing, sendMessage answers true, and the reads answer as a link
// that was never connected does. Doubles that record what the host does
// derive from it and replace what they watch. Main thread, as the host.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "host/TQHostDeviceLink.h"

class InertDeviceLink : public TQHostDeviceLink {
 public:
  void setDelegate(std::weak_ptr<TQHostDeviceLinkDelegate>) override {}
  void setSendBound(size_t) override {}
  void setReceiveBound(size_t) override {}
  bool sendMessage(const std::shared_ptr<TQMessage>&) override { return true; }
  void startReceiving() override {}
  void holdReceiving(bool) override {}
  bool receivingHeld() const override { return false; }
  void shutdown() override {}
  std::string description() const override { return "<InertDeviceLink>"; }
  bool hasClosed() const override { return false; }
  TQHostLinkEndCause endCause() const override { return {}; }
  TQHostLinkSendCounts sendCounts() const override { return {}; }
  TQHostLinkSendCounts settledSendCounts(std::chrono::milliseconds) override { return {}; }
  size_t undecodableSize() const override { return 0; }
  std::shared_ptr<_KNDevice> device() const override { return nullptr; }
};
