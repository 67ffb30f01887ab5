#include "tools/tqh-devsim/ControlSyntax.h"

#include <charconv>

#include "platform/kestrane/Kestrane.h"
#include "tools/tqh-devsim/DevsimOptions.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::optional<uint64_t> parseUnsigned(std::string_view word, uint64_t max) {
  uint64_t value = 0;
  // from_chars skips no blanks and takes no plus sign, nor a minus for an unsigned type, and it
  // reports overflow. Comparing end with the word's end refuses "12x", where parsing stops after
  // 12.
  const auto [end, problem] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (word.empty() || problem != std::errc() || end != word.data() + word.size() || value > max)
    return std::nullopt;
  return value;
}

std::optional<int32_t> parseCode(std::string_view word) {
  int32_t value = 0;
  const auto [end, problem] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (word.empty() || problem != std::errc() || end != word.data() + word.size())
    return std::nullopt;
  return value;
}

std::optional<double> parseSeconds(std::string_view word) {
  if (word.empty()) return kDefaultWaitSeconds;
  double value = 0;
  const auto [end, problem] = std::from_chars(word.data(), word.data() + word.size(), value);
  // from_chars also reads "nan" and "inf". Written as !(value >= 0), the test refuses NaN, which a
  // plain value < 0 would let through; infinity fails the upper limit. 3600 itself is accepted.
  if (problem != std::errc() || end != word.data() + word.size() || !(value >= 0) ||
      value > kMaxWaitSeconds)
    return std::nullopt;
  return value;
}

// Only a view is kept, so the line's text must outlive this object and the words it returns.
ControlWords::ControlWords(std::string_view line) : _line(line) {}

void ControlWords::_skipBlanks() {
  while (_at < _line.size() && isBlank(_line[_at])) ++_at;
}

bool ControlWords::atEnd() const {
  size_t at = _at;
  while (at < _line.size() && isBlank(_line[at])) ++at;
  return at >= _line.size();
}

std::string_view ControlWords::next() {
  _skipBlanks();
  const size_t start = _at;
  while (_at < _line.size() && !isBlank(_line[_at])) ++_at;
  return _line.substr(start, _at - start);
}

std::string_view ControlWords::rest() {
  _skipBlanks();
  // Blanks inside the text survive: after one next() on "say  a  b ", this returns "a  b". The
  // position then moves to the end, so atEnd() holds afterwards.
  size_t end = _line.size();
  while (end > _at && isBlank(_line[end - 1])) --end;
  const std::string_view all = _line.substr(_at, end - _at);
  _at = _line.size();
  return all;
}

std::optional<uint32_t> parseInterfaceName(std::string_view word) {
  if (word == "cable") return kKNInterfaceCable;
  if (word == "wifi") return kKNInterfaceWiFi;
  return std::nullopt;
}

std::optional<DeviceAddress> parseDeviceAddress(std::string_view word, std::string& error) {
  DeviceAddress address;
  if (word.starts_with('#')) {
    address.deviceID = parseUnsigned(word.substr(1), UINT64_MAX);
    if (!address.deviceID || *address.deviceID == 0) {
      error = "\"" + std::string(word) + "\" is not a DeviceID (#1, #2, ...)";
      return std::nullopt;
    }
    return address;
  }
  // The first '@' splits the word, so "x@y@wifi" is refused because "y@wifi" names no interface.
  // Without an '@', substr(0, npos) takes the whole word and the interface stays 0, meaning
  // either.
  const size_t at = word.find('@');
  address.identifier = std::string(word.substr(0, at));
  if (std::string problem = identifierProblem(address.identifier); !problem.empty()) {
    error = problem;
    return std::nullopt;
  }
  if (at != std::string_view::npos) {
    const auto interface = parseInterfaceName(word.substr(at + 1));
    if (!interface) {
      error = "\"" + std::string(word) + "\": after '@' comes cable or wifi";
      return std::nullopt;
    }
    address.interface = *interface;
  }
  return address;
}

std::optional<std::vector<uint8_t>> parseHexBytes(std::string_view text, std::string& error) {
  std::vector<uint8_t> bytes;
  // The first digit of a pair waits here, and -1 means none is waiting. Blanks leave it alone, so
  // "4 b" still gives one byte: 4 << 4 | 11 = 75.
  int high = -1;
  for (const char c : text) {
    if (isBlank(c)) continue;
    int nibble;
    if (c >= '0' && c <= '9') {
      nibble = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      nibble = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      nibble = c - 'A' + 10;
    } else {
      error = std::string("'") + c + "' is not a hex digit";
      return std::nullopt;
    }
    if (high < 0) {
      high = nibble;
    } else {
      bytes.push_back(static_cast<uint8_t>(high << 4 | nibble));
      high = -1;
    }
  }
  if (high >= 0) {
    error = "an odd number of hex digits";
    return std::nullopt;
  }
  if (bytes.empty()) {
    error = "no bytes given (HEX: two digits a byte)";
    return std::nullopt;
  }
  return bytes;
}
