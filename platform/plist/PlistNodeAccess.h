// The property-list library's own access to the inside of a node: the
// reader lays nodes out in its document, the writer asks which nodes may be
// met more than once. Not for use outside platform/plist.
#pragma once

#include <cstddef>
#include <new>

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
  static void setBytes(PlistValue& v, const uint8_t* p, size_t n) { v._bytes = std::span<const uint8_t>(p, n); }
  static void setItems(PlistValue& v, const PlistValue* const* p, size_t n) {
    v._items = PlistValue::ItemView(p, n);
  }
  static void setEntries(PlistValue& v, const PlistEntry* p, size_t n) {
    v._entries = PlistValue::EntryView(p, n);
  }

  static constexpr uint8_t kUnsigned = PlistValue::kUnsigned;
  static constexpr uint8_t kSingle = PlistValue::kSingle;

  // The reader: the node is referenced again in its input.
  static void markShared(PlistValue& v) { v._flags |= PlistValue::kShared; }
  // The writer: whether `child`, item or entry `i` of container `parent`,
  // may be reached more than once within one value, so that it must be
  // looked up by identity (written once, cycles refused). False only when
  // it is certainly reached once: a read node that its input referenced
  // once, a built node that no one but `parent` holds.
  static bool mayRecur(const PlistValue& parent, size_t i, const PlistValue& child);
};

// Memory ran out while reading a message of `bytes` bytes, or writing one
// after `bytes` bytes: one line on standard error that says so, then the
// process ends as on any fatal fault. Never reported as a malformed message,
// never a silent drop.
[[noreturn]] void plistOutOfMemory(bool reading, size_t bytes);
