// Reader and writer of the binary property-list format, version 1.0
// ("bplist00"): the byte form of every message on the device connection and
// of every frame on the parent link and the broker socket.
//
// Free functions, no state: any thread may call them at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/plist/PlistValue.h"

// Fixed bounds of the reader.
struct BinaryPlistLimits {
  // Containers nested deeper than this are refused.
  static constexpr size_t kMaxDepth = 512;
  // The memory that the reader reserves for the values it builds stays below
  // kExpansionFactor times the input's size plus kExpansionSlack bytes,
  // whatever the counts in the input claim and however often shared objects
  // are referenced; an input that would need more is refused.
  static constexpr size_t kExpansionFactor = 64;
  static constexpr size_t kExpansionSlack = 64 * 1024;
};

// Decodes a whole binary property list. Trusts nothing: every offset, count,
// size and reference is checked, reference cycles and over-deep nesting are
// refused. Any malformed input gives null; it never throws, crashes or hangs.
// An object referenced from several places is decoded once and shared.
Plist readBinaryPlist(std::span<const uint8_t> bytes);

// Encodes `value` and appends the bytes to `out`. Objects shared between
// references are written once, and so are equal strings. Fails (answers
// false, `out` as it was) for a null value, a cycle, nesting deeper than
// kMaxDepth, or a string that is not valid UTF-8.
bool writeBinaryPlist(const Plist& value, std::vector<uint8_t>& out);

// The same, into new bytes; nullopt on failure.
std::optional<std::vector<uint8_t>> writeBinaryPlist(const Plist& value);
