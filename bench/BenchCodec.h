// The benchmarks' one door to our property-list codec: every call that the
// codec benchmark, the decode-and-forward relay and the end-to-end
// harnesses make to our reader and writer goes through these few
// functions, so that a change of the codec's interface is one edit here.
//
// Plain functions; any thread (as the codec's own functions).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/BenchMessages.h"
#include "platform/plist/BinaryPlist.h"
#include "platform/plist/PlistValue.h"

// What our reader answers for one document.
using BenchDecoded = Plist;

inline BenchDecoded benchDecode(std::span<const uint8_t> bytes) { return readBinaryPlist(bytes); }
// A shape as our reader reads it.
inline BenchDecoded benchDecode(const BenchValue& value) {
  return benchDecode(BenchPlistWriter::write(value));
}
inline bool benchDecodedOk(const BenchDecoded& decoded) { return decoded != nullptr; }
// The validating scan that builds no value, with the message fields a
// relay needs, is reached through bench/BenchMessageScan.h.
// Something of the decoded value for DoNotOptimize.
inline const void* benchDecodedAddress(const BenchDecoded& decoded) { return decoded.get(); }

// Appends the encoded bytes of `decoded` to `out`; false when the writer refuses.
inline bool benchEncode(const BenchDecoded& decoded, std::vector<uint8_t>& out) {
  return writeBinaryPlist(decoded, out);
}

// A top-level dictionary's integer or string entry (for the broker's
// replies and for numbering messages); nullopt when missing or of another type.
inline std::optional<int64_t> benchInteger(const BenchDecoded& dictionary, const char* key) {
  if (!dictionary) return std::nullopt;
  const Plist value = dictionary->get(key);
  return value ? value->int64Value() : std::nullopt;
}
inline std::optional<std::string> benchString(const BenchDecoded& dictionary, const char* key) {
  if (!dictionary) return std::nullopt;
  const Plist value = dictionary->get(key);
  const std::string_view* text = value ? value->stringValue() : nullptr;
  return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

// The heap blocks of the current value type without reading any bytes: a
// deep copy of a decoded value, shared nodes copied once. The floor of a
// reader that builds one node a value; a representation that does not
// builds none, and then this copy may go (its rows with it).
using BenchCopyMemo = std::unordered_map<const PlistValue*, Plist>;  // nodes copied so far
inline Plist benchCopyNode(const PlistValue* v, BenchCopyMemo& shared) {
  using P = PlistValue;
  if (auto it = shared.find(v); it != shared.end()) return it->second;
  Plist copy;
  switch (v->type()) {
    case PlistType::Boolean: copy = P::boolean(*v->boolValue()); break;
    case PlistType::Integer: copy = P::integer(*v->integerValue()); break;
    case PlistType::Real: copy = P::real(*v->realValue()); break;
    case PlistType::Date: copy = P::date(*v->dateValue()); break;
    case PlistType::Data: copy = P::data(*v->dataValue()); break;
    case PlistType::String: copy = P::string(std::string(*v->stringValue())); break;
    case PlistType::Array: {
      P::ArrayItems items;
      items.reserve(v->count());
      for (const auto& item : *v->arrayItems()) items.push_back(benchCopyNode(item, shared));
      copy = P::array(std::move(items));
      break;
    }
    case PlistType::Dictionary: {
      P::DictItems entries;
      entries.reserve(v->count());
      for (const auto& [key, item] : *v->dictItems())
        entries.emplace_back(std::string(key), benchCopyNode(item, shared));
      copy = P::dictionaryFromSorted(std::move(entries));
      break;
    }
  }
  shared.emplace(v, copy);
  return copy;
}
inline Plist benchCopyDecoded(const Plist& v, BenchCopyMemo& shared) {
  return benchCopyNode(v.get(), shared);
}
