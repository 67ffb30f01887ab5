// Reader and writer of the binary property-list format, version 1.0
// ("bplist00"): the byte form of every message on the device link and
// of every frame on the parent link and the broker socket.
//
// Free functions: any thread may call them at any time. What they keep
// between calls, per thread that calls them: the reader its table of one
// entry per object of the input (16 bytes each; a table grown past 256 KiB
// by a large read is let go after it), the writer its tables of objects
// (48 bytes each), references and offsets (8 bytes each) and its two
// identity tables, of nodes and of texts (40 bytes an entry), all emptied
// after each write and let go after a write that grew them past 4 MiB (so
// that a batch of a thousand records, about 1.3 MiB of tables, is written
// again and again without growing them afresh).
// The scan (scanBinaryPlist) its table of one entry per object of the
// input (32 bytes each) and one of where each object ends (8 bytes each),
// for dictionaries of more than 16 keys a table of their keys (8 bytes
// each), and for an offset table that is not in the order of its objects'
// bytes a table of where they begin (8 bytes each), each let go after a
// scan that grew it past 16384 entries; and the last input of at most
// 1 KiB it accepted, as a pattern (2 KiB: its bytes and a mask): a later
// input equal to it in every byte but the payloads of integers of 1 to 8
// bytes, reals, dates and data is answered from it, those values read
// again. All are freed when their thread ends. Nothing else outlives a
// call but the value a read returns: the writer's memo of a dictionary's
// keys and its 4 KiB staging buffer live on the caller's stack for one
// write.
//
// Memory that runs out while reading, scanning or writing is no fault of the
// message: the call throws std::bad_alloc, having let go of its tables (and,
// for a write, taken back what it had appended), so that the caller can
// refuse that one message and go on. A null or false result always means
// the bytes or the value itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plist/PlistValue.h"

// Fixed bounds of the reader.
struct BinaryPlistLimits {
  // Containers nested deeper than this are refused: an array that holds a
  // scalar is one level, and kMaxDepth levels are allowed. The depth counts
  // along every path, also through objects shared between references.
  static constexpr size_t kMaxDepth = 512;
  // The memory that the reader reserves for the values it builds stays below
  // kExpansionFactor times the input's size plus kExpansionSlack bytes,
  // whatever the counts in the input claim and however often shared objects
  // are referenced; an input that would need more is refused.
  static constexpr size_t kExpansionFactor = 64;
  static constexpr size_t kExpansionSlack = 64 * 1024;
};

// Decodes a whole binary property list into one read document (see
// PlistValue.h): one heap block for a well-formed input, holding every node
// of the value with its strings and data copied once; `bytes` is not
// retained. Trusts nothing: every offset, count, size and reference is
// checked, reference cycles and over-deep nesting are refused. Any
// malformed input gives null; it never crashes or hangs. An object
// referenced from several places is decoded once and shared.
//
// Offset and reference sizes of 1 to 8 bytes are read. Also refused, as
// malformed: objects outside the span between the header and the offset
// table; markers of no type of ours (null, fill, UIDs, sets and unassigned
// ones); 16-byte integers outside -2^63 .. 2^64-1; ASCII strings with a byte
// of 0x80 or above (such text belongs in UTF-16); UTF-16 with an unpaired
// surrogate; dictionary keys that are not strings; and a key given twice in
// one dictionary, as either value could have been meant. Keys need not come
// sorted. A real read in 4 bytes remembers it (PlistValue::realWidth).
Plist readBinaryPlist(std::span<const uint8_t> bytes);

// Why a read refused its input, for the tools and for people: what kind of
// fault, the byte of the input where it lies, and one line of text that
// names the object, the offset and the bound concerned. Filled only when a
// read fails; the reason is built then and costs a successful read nothing.
struct PlistReadError {
  enum class Kind : uint8_t {
    None,            // the read succeeded
    Empty,           // no bytes at all
    TooShort,        // "bplist00" but fewer bytes than a header, an object and a trailer
    XmlPlist,        // an XML property list
    Xml,             // some other XML document
    Json,            // a JSON document
    TextPlist,       // a property list in the old text form: ( ... ) or { key = value; }
    Text,            // other text
    Framed,          // a frame: a 4-byte little-endian length, then a binary property list
    OtherVersion,    // "bplist" with another version than "00"
    NotBinaryPlist,  // other bytes that do not begin with "bplist00"
    BadTrailer,      // an offset or reference size, object count, top object or table offset out of
                     // range
    BadObjectOffset,    // an entry of the offset table outside the objects
    BadReference,       // a reference to an object that is not there
    Cycle,              // a container that holds itself
    TooDeep,            // containers nested deeper than BinaryPlistLimits::kMaxDepth
    TooLarge,           // the values would take more memory than the input's size allows
    Truncated,          // an object or its count runs past the end of the objects
    BadCount,           // a count that is not an integer object of 1 to 8 bytes, or is negative
    UnsupportedObject,  // a marker of no type of ours: null, fill, UID, set, unassigned, odd widths
    IntegerOutOfRange,  // a 16-byte integer outside -2^63 .. 2^64-1
    NonAsciiString,     // an ASCII string with a byte of 0x80 or above
    LoneSurrogate,      // a UTF-16 string with an unpaired surrogate
    NonStringKey,       // a dictionary key that is not a string
    DuplicateKey,       // a key given twice in one dictionary
  };
  static constexpr size_t kNoOffset = static_cast<size_t>(-1);

  Kind kind = Kind::None;
  // The input's byte where the fault lies: the first byte of the object
  // concerned, of its offset-table entry, or of the trailer field; for
  // input that is no binary property list, kNoOffset.
  size_t offset = kNoOffset;
  // One line without a line break, e.g. "a UID (marker 0x80) at offset 8,
  // which is no value of ours". Keys are shown with JSON's escapes.
  std::string text;
};

// The same read; on failure also sets `*why` (when `why` is not null) to
// the reason, and on success sets its kind to None.
Plist readBinaryPlist(std::span<const uint8_t> bytes, PlistReadError* why);

// What a scan found of its input as a whole.
struct BinaryPlistScan {
  bool dictionary = false;  // the top object is a dictionary
  bool valuesOnly = false;  // every byte belongs to a value or the frame around them (see below)
};

// A key name of 1 to 8 ASCII characters, as a scan tells the keys of the
// top dictionary by it: its first word (its characters, zero past the end)
// and its count, which tell such a key from every other, whichever form
// (ASCII or UTF-16) the key came in.
struct BinaryPlistKeyName {
  consteval explicit BinaryPlistKeyName(std::string_view name) : size(name.size()) {
    if (name.empty() || name.size() > 8) throw "a key name of 1 to 8 characters";
    for (size_t i = 0; i < 8; ++i) {
      const unsigned char c = i < name.size() ? static_cast<unsigned char>(name[i]) : 0;
      if (c >= 0x80) throw "an ASCII key name";
      head = (head << 8) | c;
    }
  }
  uint64_t head = 0;
  uint64_t size;
};

// The value of one key of the top dictionary, as a scan met it. Filled
// whole by the scan for each key it found (and left unset for the others,
// which costs a scan of a small message nothing).
struct BinaryPlistScanValue {
  enum class Kind : uint8_t { Other, Integer, Data, AsciiString, Utf16String, Array, Dictionary };
  Kind kind;  // booleans, reals and dates are Other
  // An Integer's bits (two's complement below 0), and whether it is 0 or
  // above; else 0 and false.
  bool nonNegative;
  uint64_t integerBits;
  // An AsciiString's characters, a view of the scanned bytes; else empty.
  const char* asciiData;
  size_t asciiSize;

  std::string_view ascii() const { return {asciiData, asciiSize}; }
};

// Keys that a scan looks for in the top dictionary, and what it finds of
// them there: for each name, whether the key is there and its value, and
// how many entries have a key of none of the names.
struct BinaryPlistTopKeys {
  static constexpr size_t kMaxNames = 4;
  const BinaryPlistKeyName* names = nullptr;  // `count` names, given by the caller
  size_t count = 0;                           // at most kMaxNames
  bool present[kMaxNames] = {};
  BinaryPlistScanValue values[kMaxNames];  // each filled where present
  size_t others = 0;
};

// Checks `bytes` exactly as readBinaryPlist does (answers true exactly when
// readBinaryPlist would give a non-null value, its memory budget included)
// without building any value. When it accepts, it fills `out` and, when
// the top object is a dictionary and `keys` is given, what `keys` asks of
// it (left as given otherwise). valuesOnly holds when every byte of
// `bytes` is the header, an object reached from the top, the offset table
// or the trailer, each byte in one of them only: no bytes between objects
// or between the table and the trailer, no two entries sharing bytes, no
// entry that nothing references, and the trailer's five unused bytes and
// sort version zero. Every usual writer makes such bytes; any other valid
// input holds bytes that no value carries (so a relay writes its values
// again rather than passing it on). `out` is all defaults when the answer
// is false. The views in `keys` are of `bytes`. Allocates nothing once the
// thread's tables (above) have the size the input needs.
bool scanBinaryPlist(std::span<const uint8_t> bytes, BinaryPlistScan& out,
                     BinaryPlistTopKeys* keys = nullptr);

// Encodes `value` and appends the bytes to `out`. Written once: an object
// that its input shared (a read value) or that was put in several places
// (a built value), and equal strings. Fails (answers false, `out` as it
// was) for a null value (also inside a container), a cycle, nesting deeper
// than kMaxDepth, or a string or key that is not valid UTF-8. Offsets,
// references and integers take their smallest sizes, reals the width they
// were read or made with (so a message read and written again is never
// larger), dates 8 bytes, strings ASCII when they are, else UTF-16; the top
// object is object 0.
bool writeBinaryPlist(const Plist& value, std::vector<uint8_t>& out);
bool writeBinaryPlist(const PlistValue* value, std::vector<uint8_t>& out);

// The same, into new bytes; nullopt on failure.
std::optional<std::vector<uint8_t>> writeBinaryPlist(const Plist& value);
