// Reader and writer of the binary property-list format, version 1.0
// ("bplist00"): the byte form of every message on the device connection and
// of every frame on the parent link and the broker socket.
//
// Free functions: any thread may call them at any time. What they keep
// between calls, per thread that calls them: the reader its table of one
// entry per object of the input (16 bytes each; a table grown past 256 KiB
// by a large read is let go after it), the writer its tables of objects
// (48 bytes each), references and offsets (8 bytes each) and its two
// identity tables, of nodes and of texts (40 bytes an entry), all emptied
// after each write and let go after a write that grew them past 1 MiB.
// The scan (scanBinaryPlist) its table of one entry per object of the
// input (32 bytes each) and, for dictionaries of more than 16 keys, a table
// of their keys (8 bytes each), a table of where each object met ends (8
// bytes each) and, for an offset table that is not in the order of its
// objects' bytes, a table of where they begin (8 bytes each), each let go
// after a scan that grew it past 16384 entries. All are freed when their thread ends. Nothing else
// outlives a call but the value a read returns: the writer's memo of a dictionary's keys and
// its 4 KiB staging buffer live on the caller's stack for one write.
//
// Memory that runs out while reading or writing is no fault of the message:
// the call writes one line to standard error and ends the process (see
// plistOutOfMemory). A null or false result always means the bytes or the
// value itself.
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
    None,               // the read succeeded
    Empty,              // no bytes at all
    TooShort,           // "bplist00" but fewer bytes than a header, an object and a trailer
    XmlPlist,           // an XML property list
    Xml,                // some other XML document
    Json,               // a JSON document
    TextPlist,          // a property list in the old text form: ( ... ) or { key = value; }
    Text,               // other text
    Framed,             // a frame: a 4-byte little-endian length, then a binary property list
    OtherVersion,       // "bplist" with another version than "00"
    NotBinaryPlist,     // other bytes that do not begin with "bplist00"
    BadTrailer,         // an offset or reference size, object count, top object or table offset out of range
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

// What a scan found of a message-shaped dictionary at the top.
struct BinaryPlistMessageScan {
  bool dictionary = false;       // the top object is a dictionary
  bool relaysUnchanged = false;  // exactly the keys and types TQMessage::relaysUnchanged asks (see below)
  uint32_t session = 0;          // when relaysUnchanged
  std::string_view command;      // the "Command" string's UTF-8 when it is ASCII in the input (a view of `bytes`), else empty
  bool commandPresent = false;   // a "Command" key is there
  bool commandAscii = false;     // it is an ASCII string object (so `command` views it)
  bool valuesOnly = false;       // every byte belongs to a value or the frame around them (see below)
};

// Checks `bytes` exactly as readBinaryPlist does (answers true exactly when
// readBinaryPlist would give a non-null value, its memory budget included)
// without building any value, and fills `out` when the top object is a
// dictionary. relaysUnchanged holds when the top dictionary has a "Session"
// integer of 0 to 4294967295 and no keys but "Session", "Command" (a
// string), "Params" (a dictionary) and "Sig" (data); the "Command" fields
// are filled whenever the top is a dictionary. valuesOnly holds when every
// byte of `bytes` is the header, an object reached from the top, the offset
// table or the trailer, each byte in one of them only: no bytes between
// objects or between the table and the trailer, no two entries sharing
// bytes, no entry that nothing references, and the trailer's five unused
// bytes and sort version zero. Every usual writer makes such bytes; any
// other valid input holds bytes that no value carries, and is written
// again from its values rather than passed on. `out` is all defaults when
// the answer is false, and `command` views `bytes`, which must stay as they
// are while it is looked at. Allocates nothing once the thread's tables
// (above) have the size the input needs.
bool scanBinaryPlist(std::span<const uint8_t> bytes, BinaryPlistMessageScan& out);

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
