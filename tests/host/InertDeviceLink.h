// A device link for the host's tests: the same interface the system's link
// implements (link/TQHostDeviceLink.h), carrying nothing. Every operation
// does nothing, sendMessage answers true, and the reads answer as a link
// that was never connected does. Doubles that record what the host does
// derive from it and replace what they watch. Main thread, as the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "link/TQHostDeviceLink.h"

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
  TQHostLinkSendCounts sendCounts() const override { return {}; }
  uint32_t interfaceType() const override { return 0; }
};
