// The two filters for messages from the device.
#include "host/TQHostFilters.h"

#include "host/TQHost.h"
#include "logging/TQLogging.h"
#include "platform/runtime/RunLoop.h"
#include "trace/TQHostObserver.h"

bool TQHostLinkPongFilter(TQHost& /*host*/, const std::shared_ptr<TQHostDeviceLink>& /*link*/,
                          const std::shared_ptr<TQMessage>& /*message*/) {
  TQLOG(kTQLogCategoryHost, 3, "PONG");
  return false;
}

bool TQHostLinkIdleExitFilter(TQHost& host, const std::shared_ptr<TQHostDeviceLink>& link,
                              const std::shared_ptr<TQMessage>& /*message*/) {
  TQLOG(kTQLogCategoryHost, 6, "Device is idle-exiting");
  if (TQHostObserver* observer = host.observer()) observer->idleExit();
  host.linkIsIdleExiting(link);
  return false;
}
