// Starting a named service on an attached device: connect, check the
// pairing, start a session, start the service, then stop the session and
// disconnect, undoing what was done when a step fails. The device link and
// the notifier start their services this same way, with the same log lines;
// each passes its own operation's name for them.
// Thread: the caller's (both callers use the main thread).
#pragma once

#include <memory>
#include <string>

#include "platform/kestrane/Kestrane.h"
#include "trace/TQHostObserver.h"

// Starts `serviceName` on `device`. On success `*service` holds the new
// connection (the one it held before is released) and the answer is true;
// the connection outlives the session and the device connection. On failure
// of one of the first four steps the answer is false and `*service` is left
// as it was. Failures to stop the session or disconnect are only logged.
// Log lines carry `function`, the caller's operation. Each of the four
// steps is told to `observer` (when given) as it ends.
bool TQStartDeviceService(const std::shared_ptr<_KNDevice>& device, const std::string& serviceName,
                          std::shared_ptr<_KNDServiceConnection>* service, const char* function,
                          TQDeviceObserver* observer = nullptr);

// Logs `format`, whose one %@ takes the library's text for `error` ("(null)"
// when the library has none), at level 3 under "TQH" in `function`.
void TQLogDeviceError(const char* file, const char* function, int line, const char* format,
                      KNError error);
