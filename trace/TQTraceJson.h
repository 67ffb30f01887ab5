// JSON text for the trace, with the standard library alone: strings,
// numbers, and a property-list value in the mapping of docs/plist-json.md,
// written exactly as the tools' mapping (tools/common/PlistJson) prints it
// compactly: keys sorted, the same escapes, the same digits for reals.
// Free functions without state; any thread.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/plist/PlistValue.h"

// Appends an integer's decimal digits.
template <typename Integer>
void TQTraceAppendInteger(std::string& out, Integer value) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}
// Appends `text` as a JSON string. Bytes that are not UTF-8 become U+FFFD,
// so that a name from the device can never break the line.
void TQTraceAppendString(std::string& out, std::string_view text);
// Appends a double as the tools' mapping writes the body of {"$real": x}:
// the shortest digits that read back as `value`, always with a fraction
// or an exponent; "nan", "inf" and "-inf" as strings.
void TQTraceAppendReal(std::string& out, double value);
// Appends `value` in the JSON mapping; false (and `out` as it was) when the
// tools' mapping refuses it too: a null value, a string or key that is not
// UTF-8, nesting deeper than 512, or more than a million values or 128 MiB
// of text (a property list that shares its objects many times).
bool TQTraceAppendPlist(std::string& out, const Plist& value);
