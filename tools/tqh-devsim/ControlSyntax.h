// The words of a control line and what they name: device addresses,
// interfaces, hex bytes, counts, codes and time limits. Pure parsing.
// Free functions and a small value class; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How a command names an attachment: "#N" (any attachment, also a detached
// one), or an identifier, optionally with "@cable" or "@wifi" (the one
// attached attachment that matches).
struct DeviceAddress {
  std::optional<uint64_t> deviceID;
  std::string identifier;
  uint32_t interface = 0;  // 0: either
};
std::optional<DeviceAddress> parseDeviceAddress(std::string_view word, std::string& error);

// "cable" or "wifi"; nullopt for anything else.
std::optional<uint32_t> parseInterfaceName(std::string_view word);

// Hex digits, two a byte; blanks between them are ignored. nullopt (with
// `error`) for anything else, an odd count of digits, or no bytes.
std::optional<std::vector<uint8_t>> parseHexBytes(std::string_view text, std::string& error);

// A decimal whole number from 0 to `max`, nothing else.
std::optional<uint64_t> parseUnsigned(std::string_view word, uint64_t max);
// A decimal 32-bit signed integer, nothing else.
std::optional<int32_t> parseCode(std::string_view word);

// Waits without a TIMEOUT argument last this long; none may last longer
// than the maximum.
inline constexpr double kDefaultWaitSeconds = 10;
inline constexpr double kMaxWaitSeconds = 3600;
// TIMEOUT: decimal seconds from 0 to kMaxWaitSeconds; an empty `word`
// gives the default.
std::optional<double> parseSeconds(std::string_view word);

// The words of a line, and the rest of it from a given word on, for the
// commands whose last argument is free text (JSON, hex, an error text).
class ControlWords {
 public:
  explicit ControlWords(std::string_view line);
  bool atEnd() const;
  // The next blank-separated word; empty at the end.
  std::string_view next();
  // Everything after the words taken so far, blanks around it trimmed.
  std::string_view rest();

 private:
  void _skipBlanks();
  std::string_view _line;
  size_t _at = 0;
};
