// Message filters: plain functions that the host consults by command name
// before it relays a message, and the two that it registers for messages
// from the device. Thread: main thread, called by the host's relay.
#pragma once

#include <memory>

class TQHost;
class TQHostDeviceLink;
class TQMessage;

// `link`: for a message from the device, the link that delivered it; for a
// message from the parent, the host's current link, null when there is none.
// Answers true to let the message go on, false to consume it: a consumed
// message goes nowhere further.
using TQHostMessageFilter = bool (*)(TQHost& host, const std::shared_ptr<TQHostDeviceLink>& link,
                                     const std::shared_ptr<TQMessage>& message);

// "Pong" from the device: logged and dropped.
bool TQHostLinkPongFilter(TQHost& host, const std::shared_ptr<TQHostDeviceLink>& link,
                          const std::shared_ptr<TQMessage>& message);
// "IdleExit" from the device: the sync service is going idle, so the host
// drops its link (a disconnect posted to the main thread). Not relayed.
bool TQHostLinkIdleExitFilter(TQHost& host, const std::shared_ptr<TQHostDeviceLink>& link,
                              const std::shared_ptr<TQMessage>& message);
