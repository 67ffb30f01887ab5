// The control protocol's commands: one command a line, words separated by
// blanks; the reply is one line "ok[ TEXT]" or "error TEXT", except that
// "list", "received" and "help" answer "ok N lines", then N lines, then
// "end". README.md beside this file lists the commands.
// Free functions; any thread (the daemon runs them on control threads).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class Devsim;

// Runs one command line against the daemon, logs it, and answers the whole
// reply (every line ending in a newline); an empty answer for a blank line.
std::string runControlCommand(Devsim& devsim, const std::string& line);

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

// The words of a line, and the rest of it from a given word on, for the
// commands whose last argument is free text (JSON, a notification name,
// an error text).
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
