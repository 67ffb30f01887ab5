// The broker protocol as the device-access library speaks it: request
// names, dictionary keys, the error codes with their texts, the encoding of
// requests and notification commands, and the decoding of replies, events
// and relayed notifications. The broker core (sim/broker) shares these
// names and adds the encoders of its own side (sim/broker/BrokerWire.h);
// nothing else should need them. README.md beside this file describes the
// protocol.
//
// Free functions, no state: any thread may call them at any time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plist/PlistValue.h"

// Names and codes of the protocol.
struct KNWire {
  // Requests ("Request" key).
  static constexpr std::string_view kListen = "Listen";
  static constexpr std::string_view kConnect = "Connect";
  static constexpr std::string_view kValidatePairing = "ValidatePairing";
  static constexpr std::string_view kStartSession = "StartSession";
  static constexpr std::string_view kStopSession = "StopSession";
  static constexpr std::string_view kDisconnect = "Disconnect";
  static constexpr std::string_view kStartService = "StartService";

  // Dictionary keys.
  static constexpr std::string_view kKeyRequest = "Request";
  static constexpr std::string_view kKeyResult = "Result";
  static constexpr std::string_view kKeyErrorText = "ErrorText";
  static constexpr std::string_view kKeyDeviceID = "DeviceID";
  static constexpr std::string_view kKeySessionID = "SessionID";
  static constexpr std::string_view kKeyService = "Service";
  static constexpr std::string_view kKeyEvent = "Event";
  static constexpr std::string_view kKeyIdentifier = "Identifier";
  static constexpr std::string_view kKeyInterface = "Interface";
  static constexpr std::string_view kKeyCommand = "Command";
  static constexpr std::string_view kKeyName = "Name";

  // Event names and notification-service commands.
  static constexpr std::string_view kEventAttached = "Attached";
  static constexpr std::string_view kEventDetached = "Detached";
  static constexpr std::string_view kObserveNotification = "ObserveNotification";
  static constexpr std::string_view kRelayNotification = "RelayNotification";

  // Error codes carried in "Result" (0 is success).
  enum Code : int32_t {
    kSuccess = 0,
    kUnknownError = 1,
    kNoSuchDevice = 2,
    kDeviceNotConnected = 3,
    kDeviceNotPaired = 4,
    kSessionNotActive = 5,
    kServiceNotFound = 6,
    kBrokerUnreachable = 7,
    kProtocolError = 8,
    kInvalidArgument = 9,
  };
};

// The fixed text of codes 0..9, or null for any other code.
const char* brokerCodeText(int32_t code);

// A reply: "Result" is required and must fit a signed 32-bit integer;
// "ErrorText" and "SessionID" are taken when they are strings.
struct KNWireReply {
  int32_t result = KNWire::kProtocolError;
  std::optional<std::string> errorText;
  std::optional<std::string> sessionID;
};
// Decodes a reply body; nullopt when the body is not a dictionary with a
// valid "Result".
std::optional<KNWireReply> decodeBrokerReply(std::span<const uint8_t> body);

// An event of a listening socket.
struct KNWireEvent {
  enum class Kind { Attached, Detached };
  Kind kind = Kind::Attached;
  uint64_t deviceID = 0;
  std::string identifier;  // Attached only
  uint32_t interface = 0;  // Attached only
};
// Decodes an event body; nullopt when it is not a dictionary naming a known
// event with every key that event needs, of the right type and range
// (DeviceID a non-negative integer, Interface within 32 bits).
std::optional<KNWireEvent> decodeBrokerEvent(std::span<const uint8_t> body);

// The name carried by a {"Command": `command`, "Name": s} body; nullopt for
// anything else.
std::optional<std::string> decodeNotificationCommand(std::span<const uint8_t> body,
                                                     std::string_view command);
// The name carried by a {"Command": "RelayNotification", "Name": s} body;
// nullopt for anything else.
std::optional<std::string> decodeRelayedName(std::span<const uint8_t> body);

// A request with its extra keys; an empty optional leaves the key out.
std::vector<uint8_t> encodeBrokerRequest(std::string_view request,
                                         std::optional<uint64_t> deviceID = std::nullopt,
                                         std::optional<std::string> sessionID = std::nullopt,
                                         std::optional<std::string> service = std::nullopt);
// {"Command": command, "Name": name}
std::vector<uint8_t> encodeNotificationCommand(std::string_view command, const std::string& name);

// Reads a dictionary body; null when the bytes are not a bplist whose top
// object is a dictionary.
Plist decodeWireDictionary(std::span<const uint8_t> body);
// Encodes a dictionary; empty when it cannot be encoded (invalid UTF-8).
std::vector<uint8_t> encodeWireDictionary(const Plist& dictionary);
