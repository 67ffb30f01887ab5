/*
 * Turns the bodies of broker and notification-service messages into C++ values and back, with
 * binary property lists as the encoding. Incoming bytes pass through decodeWireDictionary, then
 * through typed lookups that treat a missing key and a value of the wrong type alike. Outgoing
 * dictionaries all leave through encodeWireDictionary. A body that cannot be used gives nullopt,
 * null or an empty vector, so callers must test the result before using it. Frame lengths are not
 * handled here: these functions see the body alone.
 */
#include "platform/kestrane/KestraneProtocol.h"

#include <limits>

#include "platform/plist/BinaryPlist.h"

namespace {

// The pointer refers to text inside the dictionary's value, so callers copy the text while `dict`
// is still alive.
const std::string_view* stringAt(const Plist& dict, std::string_view key) {
  const Plist value = dict->get(key);
  return value ? value->stringValue() : nullptr;
}

std::optional<int64_t> int64At(const Plist& dict, std::string_view key) {
  const Plist value = dict->get(key);
  return value ? value->int64Value() : std::nullopt;
}

std::optional<uint64_t> uint64At(const Plist& dict, std::string_view key) {
  const Plist value = dict->get(key);
  return value ? value->uint64Value() : std::nullopt;
}

}  // namespace

const char* brokerCodeText(int32_t code) {
  static const char* const kTexts[] = {
      "success",           "unknown error",      "no such device",    "device not connected",
      "device not paired", "session not active", "service not found", "broker unreachable",
      "protocol error",    "invalid argument",
  };
  // Null also tells rememberErrorText that the code has no fixed text, so the broker's own text
  // for it is worth keeping.
  if (code < 0 || code >= static_cast<int32_t>(std::size(kTexts))) return nullptr;
  return kTexts[code];
}

Plist decodeWireDictionary(std::span<const uint8_t> body) {
  Plist value = readBinaryPlist(body);
  if (!value || !value->is(PlistType::Dictionary)) return nullptr;
  return value;
}

std::vector<uint8_t> encodeWireDictionary(const Plist& dictionary) {
  std::vector<uint8_t> out;
  // Clearing drops any partial output; roundTrip takes an empty request as unencodable and answers
  // 9 without writing to the socket.
  if (!writeBinaryPlist(dictionary, out)) out.clear();
  return out;
}

std::optional<KNWireReply> decodeBrokerReply(std::span<const uint8_t> body) {
  const Plist dict = decodeWireDictionary(body);
  if (!dict) return std::nullopt;
  const auto result = int64At(dict, KNWire::kKeyResult);
  // Checked before the cast because narrowing could turn a failure into success: 4294967296 would
  // become 0.
  if (!result || *result < std::numeric_limits<int32_t>::min() ||
      *result > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  KNWireReply reply;
  reply.result = static_cast<int32_t>(*result);
  if (const std::string_view* text = stringAt(dict, KNWire::kKeyErrorText)) reply.errorText = *text;
  if (const std::string_view* session = stringAt(dict, KNWire::kKeySessionID))
    reply.sessionID = *session;
  return reply;
}

std::optional<KNWireEvent> decodeBrokerEvent(std::span<const uint8_t> body) {
  const Plist dict = decodeWireDictionary(body);
  if (!dict) return std::nullopt;
  const std::string_view* name = stringAt(dict, KNWire::kKeyEvent);
  const auto deviceID = uint64At(dict, KNWire::kKeyDeviceID);
  if (!name || !deviceID) return std::nullopt;
  KNWireEvent event;
  event.deviceID = *deviceID;
  // A detached event is complete with its DeviceID, so it returns before the attached-only keys
  // are looked up; identifier and interface keep their defaults.
  if (*name == KNWire::kEventDetached) {
    event.kind = KNWireEvent::Kind::Detached;
    return event;
  }
  if (*name != KNWire::kEventAttached) return std::nullopt;
  const std::string_view* identifier = stringAt(dict, KNWire::kKeyIdentifier);
  const auto interface = uint64At(dict, KNWire::kKeyInterface);
  // Without the upper bound, 4294967297 would narrow to 1 and pass for a cable attachment.
  if (!identifier || !interface || *interface > std::numeric_limits<uint32_t>::max())
    return std::nullopt;
  event.kind = KNWireEvent::Kind::Attached;
  event.identifier = *identifier;
  event.interface = static_cast<uint32_t>(*interface);
  return event;
}

std::optional<std::string> decodeNotificationCommand(std::span<const uint8_t> body,
                                                     std::string_view command) {
  const Plist dict = decodeWireDictionary(body);
  if (!dict) return std::nullopt;
  const std::string_view* got = stringAt(dict, KNWire::kKeyCommand);
  const std::string_view* name = stringAt(dict, KNWire::kKeyName);
  // `got` is tested before it is dereferenced; a body with another command gives nullopt even when
  // it carries a name.
  if (!got || *got != command || !name) return std::nullopt;
  return std::string(*name);
}

std::optional<std::string> decodeRelayedName(std::span<const uint8_t> body) {
  return decodeNotificationCommand(body, KNWire::kRelayNotification);
}

std::vector<uint8_t> encodeBrokerRequest(std::string_view request, std::optional<uint64_t> deviceID,
                                         std::optional<std::string> sessionID,
                                         std::optional<std::string> service) {
  MutablePlist dict = PlistValue::dictionary();
  dict->set(std::string(KNWire::kKeyRequest), PlistValue::string(std::string(request)));
  // Presence decides, not the value: a DeviceID of 0 is still written, and so is an empty session
  // or service string.
  if (deviceID)
    dict->set(std::string(KNWire::kKeyDeviceID), PlistValue::unsignedInteger(*deviceID));
  if (sessionID)
    dict->set(std::string(KNWire::kKeySessionID), PlistValue::string(std::move(*sessionID)));
  if (service) dict->set(std::string(KNWire::kKeyService), PlistValue::string(std::move(*service)));
  return encodeWireDictionary(dict);
}

std::vector<uint8_t> encodeNotificationCommand(std::string_view command, const std::string& name) {
  return encodeWireDictionary(PlistValue::dictionary({
      {std::string(KNWire::kKeyCommand), PlistValue::string(std::string(command))},
      {std::string(KNWire::kKeyName), PlistValue::string(name)},
  }));
}
