// The property-list library's own access to the inside of a node: the
// reader lays nodes out in its document, the writer reads them without the
// public accessors' checks and asks which nodes may be met more than once.
// Not for use outside platform/plist.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/plist/PlistValue.h"

struct PlistNodeAccess {
  // A node of `type` made at `at` (suitably aligned, sizeof(PlistValue)).
  static PlistValue* make(void* at, PlistType type, uint8_t flags, PlistHolder* holder) {
    return new (at) PlistValue(type, flags, holder);
  }
  static void setBool(PlistValue& v, bool b) { v._bool = b; }
  static void setBits(PlistValue& v, uint64_t bits) { v._bits = bits; }
  static void setReal(PlistValue& v, double d) { v._real = d; }
  static void setText(PlistValue& v, const char* p, size_t n) { v._text = std::string_view(p, n); }
  // A string whose text is well-formed UTF-8 of `units` UTF-16 units (the
  // reader's, which made it from checked units); the writer then neither
  // checks nor counts it again.
  static void setMeasuredText(PlistValue& v, const char* p, size_t n, size_t units) {
    v._text = std::string_view(p, n);
    if (units <= UINT32_MAX) {
      v._units = static_cast<uint32_t>(units);
      v._flags |= PlistValue::kMeasured;
    }
  }
  // The UTF-16 units of a measured string, else npos.
  static size_t unitsOf(const PlistValue& v) {
    return (v._flags & PlistValue::kMeasured) ? v._units : std::string::npos;
  }
  static void setBytes(PlistValue& v, const uint8_t* p, size_t n) {
    v._bytes = std::span<const uint8_t>(p, n);
  }
  static void setItems(PlistValue& v, const PlistValue* const* p, size_t n) {
    v._items = PlistValue::ItemView(p, n);
  }
  static void setEntries(PlistValue& v, const PlistEntry* p, size_t n) {
    v._entries = PlistValue::EntryView(p, n);
  }

  // The writer reads nodes it knows the type of, without the checks and
  // the optional results of the public accessors.
  static uint8_t flags(const PlistValue& v) { return v._flags; }
  static bool boolOf(const PlistValue& v) { return v._bool; }
  static uint64_t bitsOf(const PlistValue& v) { return v._bits; }
  static double realOf(const PlistValue& v) { return v._real; }
  static std::string_view textOf(const PlistValue& v) { return v._text; }
  static std::span<const uint8_t> bytesOf(const PlistValue& v) { return v._bytes; }
  static PlistValue::ItemView itemsOf(const PlistValue& v) { return v._items; }
  static PlistValue::EntryView entriesOf(const PlistValue& v) { return v._entries; }

  static constexpr uint8_t kUnsigned = PlistValue::kUnsigned;
  static constexpr uint8_t kSingle = PlistValue::kSingle;

  // The reader: the node is referenced again in its input.
  static void markShared(PlistValue& v) { v._flags |= PlistValue::kShared; }
  // The writer asks whether a child may be reached more than once within
  // one value, so that it must be looked up by identity (written once,
  // cycles refused); it is certainly reached once when it is a read node
  // that its input referenced once, or a built node that no one but its
  // container holds. A read container's children are read nodes, whose
  // flag tells; a built container's are told by the handles it keeps
  // (one for each item or entry, in the order of its view), which these
  // answer (null for a read container).
  static bool readNodeShared(const PlistValue& v) { return (v._flags & PlistValue::kShared) != 0; }
  static const Plist* builtItems(const PlistValue& array);
  static const std::pair<std::string, Plist>* builtEntries(const PlistValue& dictionary);
};
