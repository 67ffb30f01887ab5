// Fuzz target of the device-access library's reader of the broker stream:
// the input is the bytes a broker (or a device's notification service)
// sends, cut into frames as the library cuts them, and every frame is read
// as a reply, an event and a notification command. Whatever the bytes, the
// reader answers a value or nothing without crashing or hanging, and what
// it answers survives being written and read again unchanged.
// Any breach aborts, which libFuzzer records as a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "platform/kestrane/KestraneProtocol.h"
#include "platform/wire/FrameIO.h"
#include "sim/broker/BrokerWire.h"

namespace {

[[noreturn]] void breach(const char* what) {
  std::fprintf(stderr, "kestrane_wire_fuzz: %s\n", what);
  std::abort();
}

void readBody(std::span<const uint8_t> body) {
  if (auto reply = decodeBrokerReply(body)) {
    const auto again =
        decodeBrokerReply(encodeBrokerReply(reply->result, reply->errorText, reply->sessionID));
    if (!again || again->result != reply->result || again->errorText != reply->errorText ||
        again->sessionID != reply->sessionID)
      breach("a reply does not survive a round trip");
  }
  if (auto event = decodeBrokerEvent(body)) {
    const auto bytes =
        event->kind == KNWireEvent::Kind::Attached
            ? encodeAttachedEvent(event->deviceID, event->identifier, event->interface)
            : encodeDetachedEvent(event->deviceID);
    const auto again = decodeBrokerEvent(bytes);
    if (!again || again->kind != event->kind || again->deviceID != event->deviceID ||
        again->identifier != event->identifier || again->interface != event->interface)
      breach("an event does not survive a round trip");
    if (event->kind == KNWireEvent::Kind::Detached &&
        (!event->identifier.empty() || event->interface != 0))
      breach("a detached event carries attachment fields");
  }
  if (auto name = decodeRelayedName(body)) {
    const auto again =
        decodeRelayedName(encodeNotificationCommand(KNWire::kRelayNotification, *name));
    if (again != name) breach("a relayed name does not survive a round trip");
    if (decodeObservedName(body)) breach("one body is both a relay and an observation");
  }
  decodeObservedName(body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  // The stream, frame by frame, as the library's readers take it: a length
  // above the bound or beyond the input ends the stream.
  size_t at = 0;
  while (size - at >= 4) {
    const uint32_t length = getFrameLength(data + at);
    if (length > kMaxFrameBody || length > size - at - 4) break;
    readBody(input.subspan(at + 4, length));
    at += 4 + length;
  }
  // And the whole input as one body.
  readBody(input);
  return 0;
}
