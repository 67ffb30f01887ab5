// The broker's side of the broker protocol: the replies and events it
// sends, and the observations it reads on a notification service. The names
// and the client's side are the device-access library's
// (platform/kestrane/KestraneProtocol.h); these belong to the broker core
// alone, so that a program speaking only as a client carries none of them.
//
// Free functions, no state: any thread may call them at any time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// A reply; `errorText` and `sessionID` are added when set.
std::vector<uint8_t> encodeBrokerReply(int32_t result,
                                       std::optional<std::string> errorText = std::nullopt,
                                       std::optional<std::string> sessionID = std::nullopt);
std::vector<uint8_t> encodeAttachedEvent(uint64_t deviceID, const std::string& identifier,
                                         uint32_t interface);
std::vector<uint8_t> encodeDetachedEvent(uint64_t deviceID);

// The name carried by an ObserveNotification body; nullopt for anything else.
std::optional<std::string> decodeObservedName(std::span<const uint8_t> body);
