#include "device/TQDeviceSearch.h"

#include <cstdint>
#include <optional>

#include "device/TQDeviceNotices.h"
#include "logging/TQLogging.h"
#include "platform/runtime/RunLoop.h"

namespace {

// How an attachment is logged: "cable" or "wifi". An interface that is
// neither is no way of reaching the device that the system knows: null, and
// one level-4 line says the attachment is ignored.
const char* interfaceName(const std::string& identifier, uint32_t interface, const char* function) {
  if (interface == kKNInterfaceCable) return "cable";
  if (interface == kKNInterfaceWiFi) return "wifi";
  TQLog(__FILE__, function, __LINE__, kTQLogCategoryHost, 4,
        "Ignoring attached device %@ over unknown interface %u", identifier, interface);
  return nullptr;
}

}  // namespace

TQDeviceSearch::Attached TQDeviceSearch::attached(const std::shared_ptr<_KNDevice>& device,
                                                  const char* function) {
  const std::string identifier = KNDeviceCopyDeviceIdentifier(device);
  if (identifier != _identifier) return Attached::Ignored;  // another device
  const uint32_t interface = KNDeviceGetInterfaceType(device);
  const char* over = interfaceName(identifier, interface, function);
  if (!over) return Attached::Ignored;
  TQLog(__FILE__, function, __LINE__, kTQLogCategoryHost, 7, "Handling attached device %@ over %@",
        identifier, over);
  if (!_device) {
    _device = device;
    return Attached::Kept;
  }
  // Only cable replaces a kept Wi-Fi handle; anything else stands behind it.
  if (KNDeviceGetInterfaceType(_device) == kKNInterfaceWiFi && interface == kKNInterfaceCable) {
    TQLog(__FILE__, function, __LINE__, kTQLogCategoryHost, 7,
          "Upgrading link for %@ to cable over wifi", identifier);
    _device = device;
    return Attached::Upgraded;
  }
  return Attached::NotKept;
}

bool TQDeviceSearch::detached(const std::shared_ptr<_KNDevice>& device) {
  if (!keeps(device)) return false;
  _device.reset();
  return true;
}

void TQDeviceSearch::wait(const std::function<bool()>& subscribed, const char* function) {
  if (_device) return;
  TQLog(__FILE__, function, __LINE__, kTQLogCategoryHost, 6,
        "Starting runloop to search for device %@. Running for a long time", _identifier);
  // Every handled task (a notice, or any other task posted to this thread)
  // ends one pass; the notices change what is kept.
  const std::shared_ptr<RunLoop> loop = RunLoop::current();
  while (!_device && subscribed()) loop->runOnce(RunLoop::kForever);
  if (_device) loop->runOnce(kSettlingSeconds);
  TQLog(__FILE__, function, __LINE__, kTQLogCategoryHost, 6,
        "Runloop finished. A device was%s found.", _device ? "" : " NOT");
}

bool TQSubscribeForDeviceNotifications(KNDeviceNotificationCallback callback, void* context,
                                       std::shared_ptr<_KNDeviceNotificationContext>* subscription,
                                       const char* function) {
  TQLog(__FILE__, function, __LINE__, kTQLogCategoryHost, 7,
        "Subscribing for KNDeviceNotifications");
  const KNError error = KNDeviceNotificationSubscribe(callback, 0, 0, context, subscription);
  if (error == kKNSuccess) return true;
  const std::optional<std::string> text = KNDCopyErrorDescription(error);
  TQLog(__FILE__, function, __LINE__, kTQLogCategoryHost, 3,
        "Can't listen for mobile devices, error %d: %@", error, text);
  if (error == kKNErrorBrokerUnreachable) TQNoticeBrokerUnreachable(text);
  return false;
}
