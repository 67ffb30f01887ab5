#include "sim/broker/BrokerWire.h"

#include "platform/kestrane/KestraneProtocol.h"
#include "platform/plist/PlistValue.h"

std::vector<uint8_t> encodeBrokerReply(int32_t result, std::optional<std::string> errorText,
                                       std::optional<std::string> sessionID) {
  MutablePlist dict = PlistValue::dictionary();
  dict->set(std::string(KNWire::kKeyResult), PlistValue::integer(result));
  // An unset text leaves its key out altogether, whereas a set but empty string is still sent as a
  // value.
  if (errorText)
    dict->set(std::string(KNWire::kKeyErrorText), PlistValue::string(std::move(*errorText)));
  if (sessionID)
    dict->set(std::string(KNWire::kKeySessionID), PlistValue::string(std::move(*sessionID)));
  return encodeWireDictionary(dict);
}

std::vector<uint8_t> encodeAttachedEvent(uint64_t deviceID, const std::string& identifier,
                                         uint32_t interface) {
  return encodeWireDictionary(PlistValue::dictionary({
      {std::string(KNWire::kKeyEvent), PlistValue::string(std::string(KNWire::kEventAttached))},
      {std::string(KNWire::kKeyDeviceID), PlistValue::unsignedInteger(deviceID)},
      {std::string(KNWire::kKeyIdentifier), PlistValue::string(identifier)},
      {std::string(KNWire::kKeyInterface), PlistValue::unsignedInteger(interface)},
  }));
}

std::vector<uint8_t> encodeDetachedEvent(uint64_t deviceID) {
  // Only the ID travels here, so a receiver that needs the identifier must have kept it from the
  // attached event.
  return encodeWireDictionary(PlistValue::dictionary({
      {std::string(KNWire::kKeyEvent), PlistValue::string(std::string(KNWire::kEventDetached))},
      {std::string(KNWire::kKeyDeviceID), PlistValue::unsignedInteger(deviceID)},
  }));
}

std::optional<std::string> decodeObservedName(std::span<const uint8_t> body) {
  return decodeNotificationCommand(body, KNWire::kObserveNotification);
}
