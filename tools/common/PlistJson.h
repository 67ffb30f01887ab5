// The JSON form of property-list values, shared by the tools (tqh-plist
// prints and reads it, tqh-parent exchanges messages in it as JSON lines).
// The mapping is lossless both ways; docs/plist-json.md describes it:
//   string, boolean, array    -> the same JSON type
//   integer                   -> a JSON integer (-2^63 .. 2^64-1)
//   dictionary                -> a JSON object; one whose only key begins
//                                with "$" is wrapped: {"$dict": {...}}
//   real                      -> {"$real": 1.5}, or "nan", "inf", "-inf"
//   date                      -> {"$date": "2026-12-22T17:00:00.25Z"}, or
//                                seconds since 2001 when no exact UTC text
//                                exists: {"$date": 1.0e-9}
//   data                      -> {"$data": "<base64>"}
// Free functions without state: any thread may call them. Errors come back
// as one line of text in `error`; nothing throws out of these functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/plist/BinaryPlist.h"
#include "platform/plist/PlistValue.h"

struct PlistJsonLimits {
  // JSON cannot share a value between two places, so a property list whose
  // objects are referenced many times multiplies when written as JSON. A
  // conversion that would produce more values, or a longer compact text,
  // than these bounds is refused before it grows.
  static constexpr size_t kMaxNodes = 1'000'000;
  static constexpr size_t kMaxTextBytes = size_t{128} << 20;
  // Containers nested deeper than this are refused in both directions (the
  // binary form has the same bound).
  static constexpr size_t kMaxDepth = BinaryPlistLimits::kMaxDepth;
};

// The JSON form of `value`. On failure (null value, over-deep nesting,
// output past the bounds) answers nullopt and sets `error`.
std::optional<nlohmann::json> plistToJson(const Plist& value, std::string& error);

// The same as text: one line when `indent` is negative, else pretty-printed
// with that many spaces. Also fails for a string that is not valid UTF-8.
std::optional<std::string> plistToJsonText(const Plist& value, std::string& error, int indent = -1);

// The property-list value of a JSON document in the form above. JSON null,
// a bare non-integer number, an integer outside -2^63..2^64-1, an unknown
// "$" tag, malformed base64 or a malformed date are refused: null result
// and `error`, naming where in the document the fault is.
Plist plistFromJson(const nlohmann::json& json, std::string& error);

// Parses JSON text, then converts it as above. Also refuses text that is not
// JSON, and objects that repeat a key.
Plist plistFromJsonText(std::string_view text, std::string& error);
