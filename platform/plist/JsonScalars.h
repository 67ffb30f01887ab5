// The text forms of the JSON mapping's tagged scalars: base64 for byte data
// and UTC date-time text for dates. Both are exact: every text that is
// accepted maps to one value, and the text written for a value reads back
// as that value bit for bit.
// Free functions without state; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <span>
#include <vector>

// Standard base64 (RFC 4648, "+/" alphabet) with "=" padding.
std::string base64Encode(std::span<const uint8_t> bytes);
// Strict: the length is a multiple of 4, only the alphabet and final
// padding appear, and unused bits of the last group are zero, so each byte
// string has exactly one accepted text. nullopt for anything else.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text);

// Dates are seconds since 2001-01-01T00:00:00Z, as a double.
// Fraction digits of a date text, at most: nanoseconds.
inline constexpr int kMaxDateFractionDigits = 9;

// "YYYY-MM-DDTHH:MM:SS[.F]Z" with the fewest fraction digits (0 to 9) that
// read back as exactly `seconds`; nullopt when no such text exists (a value
// that is not finite, is negative zero, lies outside the years 0001 to 9999
// or needs more than 9 fraction digits).
std::optional<std::string> dateToText(double seconds);

// Reads "YYYY-MM-DDTHH:MM:SS[.F]Z" (F: 1 to 9 digits) into seconds since
// 2001, rounded once to the nearest double. The calendar fields must be
// valid (no 24:00, no leap second 60). nullopt for anything else.
std::optional<double> dateFromText(std::string_view text);
