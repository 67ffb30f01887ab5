/*
 * Takes a device through a fixed order of library calls and hands the resulting connection back
 * through `service`. Each of the first four results goes to the observer before it is checked, so
 * failures are told as well as successes. An unreachable broker and a failed pairing check also
 * raise a notice on standard error.
 */
#include "device/TQDeviceServiceStart.h"

#include <optional>

#include "device/TQDeviceNotices.h"
#include "logging/TQLogging.h"

void TQLogDeviceError(const char* file, const char* function, int line, const char* format,
                      KNError error) {
  const std::optional<std::string> text = KNDCopyErrorDescription(error);
  TQLog(file, function, line, kTQLogCategoryHost, 3, format, text);
}

bool TQStartDeviceService(const std::shared_ptr<_KNDevice>& device, const std::string& serviceName,
                          std::shared_ptr<_KNDServiceConnection>* service, const char* function,
                          TQDeviceObserver* observer) {
  const auto told = [&](const char* step, KNError error) {
    if (observer) observer->serviceStep(serviceName, step, error);
  };
  KNError error = KNDeviceConnect(device);
  told("Connect", error);
  // Nothing is open yet, so this is the one failure that returns without a disconnect.
  if (error != kKNSuccess) {
    TQLogDeviceError(__FILE__, function, __LINE__, "Could not connect to attached device: %@",
                     error);
    if (error == kKNErrorBrokerUnreachable)
      TQNoticeBrokerUnreachable(KNDCopyErrorDescription(error));
    return false;
  }
  error = KNDeviceValidatePairing(device);
  told("ValidatePairing", error);
  // Any error counts as unpaired here; its code reaches only the observer, not the log line.
  if (error != kKNSuccess) {
    KNDeviceDisconnect(device);
    TQLog(__FILE__, function, __LINE__, kTQLogCategoryHost, 3,
          "Attempt to connect to a unpaired device. Cowardly refusing to do so.");
    TQNoticeDeviceNotPaired(KNDeviceCopyDeviceIdentifier(device));
    return false;
  }
  error = KNDeviceStartSession(device);
  told("StartSession", error);
  if (error != kKNSuccess) {
    // The text is read before the undo, which could bring a text of its own.
    const std::optional<std::string> text = KNDCopyErrorDescription(error);
    KNDeviceDisconnect(device);
    TQLog(__FILE__, function, __LINE__, kTQLogCategoryHost, 3,
          "Could not start session with device: %@", text);
    return false;
  }
  // A local holds the new connection, so a failed start cannot disturb what `*service` already
  // has.
  std::shared_ptr<_KNDServiceConnection> started;
  error = KNDeviceSecureStartService(device, serviceName, nullptr, &started);
  told("StartService", error);
  if (error != kKNSuccess) {
    const std::optional<std::string> text = KNDCopyErrorDescription(error);
    KNDeviceDisconnect(device);  // ends the session with it
    TQLog(__FILE__, function, __LINE__, kTQLogCategoryHost, 3,
          "Could not start service on device: %@", text);
    return false;
  }
  *service = std::move(started);
  // The connection is already handed over, so errors from here on do not change the answer, and
  // the disconnect runs even when stopping the session failed.
  error = KNDeviceStopSession(device);
  if (error != kKNSuccess)
    TQLogDeviceError(__FILE__, function, __LINE__, "Could not stop session with device: %@", error);
  error = KNDeviceDisconnect(device);
  if (error != kKNSuccess)
    TQLogDeviceError(__FILE__, function, __LINE__,
                     "Could not disconnect from the attached device: %@", error);
  return true;
}
