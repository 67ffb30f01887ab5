// The text of a refused read. Made only after a read has failed and only for
// a caller that asked, so nothing here is on the reader's way.
#include "platform/plist/BinaryPlistFault.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

using Kind = PlistReadError::Kind;

std::string number(uint64_t n) { return std::to_string(n); }

// The parameter is unsigned and two digits are the minimum width, so 9 gives "0x09" and 255 gives
// "0xFF"; four characters and the terminator fit the buffer.
std::string hexByte(uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", b);
  return buf;
}

// `text` in double quotes with JSON's escapes for '"', '\' and control bytes,
// so that a key can neither break the line nor steer a terminal.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Plain char may be signed. Without the cast a UTF-8 byte would compare as negative, fall
    // below 0x20 and be escaped as a control byte.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", byte);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// What the object with marker `m` is, for a person: "an array", "a UID".
std::string objectName(uint8_t m) {
  const unsigned low = m & 0x0F;
  switch (m >> 4) {
    case 0x0:
      if (m == 0x00) return "a null object";
      if (m == 0x08 || m == 0x09) return "a boolean";
      if (m == 0x0F) return "a fill byte";
      return "an unassigned marker";
    case 0x1:
      // The low nibble is the power of two of the width: 4 means 16 bytes, the widest integer
      // read, while 5 is reported as 32 bytes. The shift is at most 15.
      return low <= 4 ? "an integer" : "an integer of " + number(uint64_t{1} << low) + " bytes";
    case 0x2:
      return low == 2 || low == 3 ? "a real" : "a real of " + number(uint64_t{1} << low) + " bytes";
    case 0x3: return m == 0x33 ? "a date" : "a date of another width than 8 bytes";
    case 0x4: return "byte data";
    case 0x5: return "an ASCII string";
    case 0x6: return "a UTF-16 string";
    case 0x8: return "a UID";
    case 0xA: return "an array";
    case 0xB: return "an ordered set";
    case 0xC: return "a set";
    case 0xD: return "a dictionary";
    default: return "an unassigned marker";
  }
}

// "an array at offset 8", naming the object by its marker.
std::string objectAt(std::span<const uint8_t> bytes, size_t at) {
  // An offset at or past the end of the input is still reported, but without a type, since there
  // is no marker byte to read there.
  if (at >= bytes.size()) return "an object at offset " + number(at);
  return objectName(bytes[at]) + " at offset " + number(at);
}

bool startsWith(std::string_view text, std::string_view prefix) {
  // substr clamps its length, so a text shorter than the prefix simply compares unequal.
  return text.substr(0, prefix.size()) == prefix;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Whether the first bytes are text: printable ASCII, white space, or bytes
// of 0x80 and above (UTF-8); no other control bytes.
bool looksLikeText(std::string_view head) {
  // Input that held nothing but white space arrives here empty and so ends as NotBinaryPlist, not
  // as Text.
  if (head.empty()) return false;
  for (const char c : head) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 && !isSpace(c) && c != '\f' && c != '\v') return false;
    if (byte == 0x7F) return false;
  }
  return true;
}

// What input that does not begin "bplist00" looks like, by its first bytes.
PlistReadError classify(std::span<const uint8_t> bytes) {
  // The tests run from specific to general and the first match returns: looksLikeText would also
  // accept XML, JSON and the old text form, so it has to come last.
  const std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto result = [](Kind kind, std::string text) {
    return PlistReadError{kind, PlistReadError::kNoOffset, text};
  };
  if (all.empty()) return result(Kind::Empty, "not a binary property list: the input is empty");
  // A frame: a 4-byte little-endian length that the input holds, then a
  // binary property list (a capture of a pipe or of a service connection).
  if (all.size() >= 12 && startsWith(all.substr(4), "bplist00")) {
    // The arithmetic is in 64 bits, so neither the top byte's shift nor the later addition of 4
    // can wrap. Bytes 2C 01 00 00 give 300, which needs an input of at least 304 bytes; a longer
    // claim falls through to the later tests.
    const uint64_t length = uint64_t{bytes[0]} | uint64_t{bytes[1]} << 8 |
                            uint64_t{bytes[2]} << 16 | uint64_t{bytes[3]} << 24;
    if (length + 4 <= all.size())
      return result(Kind::Framed,
                    "a frame (a 4-byte length of " + number(length) +
                        ", then a binary property list), not a bare binary property list");
  }
  if (startsWith(all, "bplist")) {
    // Input of exactly "bplist" is allowed here: substr at the very end yields an empty version,
    // and a single following character yields a version of one.
    std::string version(all.substr(6, 2));
    return result(Kind::OtherVersion, "a binary property list of version " + quoted(version) +
                                          "; only version \"00\" is read");
  }
  // This has to precede the text test: ASCII characters in UTF-16 carry zero bytes, which
  // looksLikeText refuses.
  if (startsWith(all, "\xFE\xFF") || startsWith(all, "\xFF\xFE"))
    return result(Kind::Text,
                  "text in UTF-16 (an XML or text property list?), not a binary property list");
  std::string_view text = all;
  if (startsWith(text, "\xEF\xBB\xBF")) text.remove_prefix(3);  // a UTF-8 byte-order mark
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  // The limit bounds the searches below. An XML document whose plist tag or DOCTYPE lies beyond
  // these 4096 bytes is reported as plain Xml.
  const std::string_view head = text.substr(0, 4096);
  if (startsWith(head, "<?xml") || startsWith(head, "<!DOCTYPE") || startsWith(head, "<plist")) {
    if (head.find("<plist") != std::string_view::npos ||
        head.find("DOCTYPE plist") != std::string_view::npos)
      return result(Kind::XmlPlist, "an XML property list, not a binary one");
    return result(Kind::Xml, "an XML document, not a binary property list");
  }
  if (!text.empty() && (text.front() == '[' || text.front() == '{' || text.front() == '(')) {
    // JSON opens an array with '[' and an object with '{' then a quoted key
    // or '}'; the old text form opens an array with '(' and a dictionary
    // with '{' then a bare or quoted key and '='.
    std::string_view rest = text.substr(1);
    while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
    // For a quoted key, whichever of ':' and '=' comes first decides. {"a": 1} has no '=', so find
    // gives npos, which is larger than any position, and the answer is JSON; {"a" = "b:c";} meets
    // '=' first and is the old text form.
    const bool json =
        text.front() == '[' ||
        (text.front() == '{' && (rest.empty() || rest.front() == '}' ||
                                 (rest.front() == '"' && rest.find(':') != std::string_view::npos &&
                                  rest.find(':') < rest.find('='))));
    if (json) return result(Kind::Json, "a JSON document, not a binary property list");
    return result(Kind::TextPlist, "a property list in the old text form, not a binary one");
  }
  if (looksLikeText(head.substr(0, 256)))
    return result(Kind::Text, "text, not a binary property list");
  return result(Kind::NotBinaryPlist,
                "not a binary property list: it does not begin with \"bplist00\"");
}

// The meaning of a and b depends on detail: a is the refused value as the trailer states it, and
// b, where used, is the bound it broke. The lowest table offset named is 9 because readTrailer
// wants at least one object byte after the 8-byte header.
std::string trailerText(const BinaryPlistFault& f) {
  switch (f.detail) {
    case BinaryPlistFault::kOffsetSize:
      return "offset size " + number(f.a) + " in the trailer; 1 to 8 are read";
    case BinaryPlistFault::kRefSize:
      return "reference size " + number(f.a) + " in the trailer; 1 to 8 are read";
    case BinaryPlistFault::kTableOffset:
      return "the trailer puts the offset table at " + number(f.a) + ", outside 9 to " +
             number(f.b);
    case BinaryPlistFault::kObjectCount:
      return f.a == 0 ? std::string("the trailer counts no objects")
                      : "the trailer counts " + number(f.a) +
                            " objects; the offset table has room for " + number(f.b);
    // Objects are numbered from zero, so with 5 objects a top of 5 is already refused.
    default:
      return "the trailer names object " + number(f.a) + " as the top one, of " + number(f.b) +
             " objects";
  }
}

// Reads the marker without a bounds check, so the offset must lie within the input.
std::string unsupportedText(std::span<const uint8_t> bytes, size_t at) {
  const uint8_t m = bytes[at];
  const std::string what = objectName(m) + " (marker " + hexByte(m) + ") at offset " + number(at);
  switch (m >> 4) {
    case 0x1: return what + "; integers take 1, 2, 4, 8 or 16 bytes";
    case 0x2: return what + "; reals take 4 or 8 bytes";
    case 0x3: return what + "; a date is marker 0x33, 8 bytes";
    default: return what + ", which is no value of ours";
  }
}

// Each kind gives offset, a, b and c its own meaning, so code that notes a fault and the case here
// must change together.
std::string faultText(const BinaryPlistFault& f, std::span<const uint8_t> bytes) {
  const size_t at = f.offset;
  switch (f.kind) {
    case Kind::TooShort:
      return "cut short: " + number(f.a) +
             " bytes are not a binary property list, which takes at least " + number(f.b);
    case Kind::BadTrailer: return trailerText(f);
    // The offset here is that of the table entry, not of the object. c is one past the last offset
    // allowed: 100 is printed as "8 to 99".
    case Kind::BadObjectOffset:
      return "object " + number(f.a) + " has offset " + number(f.b) + " (table entry at " +
             number(at) + "), outside the objects at 8 to " + number(f.c - 1);
    case Kind::BadReference:
      return objectAt(bytes, at) + " refers to object " + number(f.a) + "; there are " +
             number(f.b) + " objects";
    case Kind::Cycle:
      return objectAt(bytes, at) + " refers to object " + number(f.a) +
             ", which holds it (a reference cycle)";
    case Kind::TooDeep:
      return "containers nested deeper than " + number(f.a) + " levels, at " + objectAt(bytes, at);
    // The factor and the slack are written out in the text, so a change to the constants used by
    // readBudget must be repeated here. By these figures 1000 bytes of input allow 64000 + 65536 =
    // 129536 bytes.
    case Kind::TooLarge:
      return "its values would take more memory than " + number(f.a) +
             " bytes of input allow (64 times their size and 64 KiB): counts larger than the input "
             "holds, "
             "or objects shared too often";
    case Kind::Truncated:
      return objectAt(bytes, at) + " runs past the end of the objects at " + number(f.a);
    // For a count that is not an integer, a carries the marker found in its place; for a negative
    // one a is not used.
    case Kind::BadCount:
      return "the count of " + objectAt(bytes, at) +
             (f.detail == BinaryPlistFault::kNegative
                  ? " is negative"
                  : " is not an integer of 1 to 8 bytes (marker " +
                        hexByte(static_cast<uint8_t>(f.a)) + ")");
    case Kind::UnsupportedObject: return unsupportedText(bytes, at);
    case Kind::IntegerOutOfRange:
      return "a 16-byte integer at offset " + number(at) + " outside -2^63 .. 2^64-1";
    // a is where the string's bytes begin and b how many there are. allAscii only answers yes or
    // no, so the string is scanned again to find the byte; this relies on there being one.
    case Kind::NonAsciiString: {
      size_t i = 0;
      while (i < f.b && bytes[f.a + i] < 0x80) ++i;
      return "an ASCII string at offset " + number(at) + " holds byte " + hexByte(bytes[f.a + i]) +
             " at offset " + number(f.a + i) + " (text beyond ASCII belongs in UTF-16)";
    }
    case Kind::LoneSurrogate: {
      // The first unit that is an unpaired half.
      size_t i = 0;
      // Declared outside the loop because the message prints the unit at which the loop stopped.
      uint32_t unit = 0;
      for (; i < f.b; ++i) {
        unit = uint32_t{bytes[f.a + 2 * i]} << 8 | bytes[f.a + 2 * i + 1];
        // A low half met here has no partner, since the low half of a good pair is stepped over
        // below.
        if (unit >= 0xDC00 && unit <= 0xDFFF) break;
        if (unit < 0xD800 || unit > 0xDBFF) continue;
        // A high half in the last unit gets 0 as its successor, which is no low half, so it counts
        // as unpaired and nothing past the string is read.
        const uint32_t next =
            i + 1 < f.b ? (uint32_t{bytes[f.a + 2 * i + 2]} << 8 | bytes[f.a + 2 * i + 3]) : 0;
        if (next < 0xDC00 || next > 0xDFFF) break;
        // Together with the loop's own step this passes both halves. For D83D DE00 D83D 0041 the
        // pair moves i to 2, where D83D is followed by 0041, so the offset reported is a + 4.
        ++i;
      }
      char buf[8];
      std::snprintf(buf, sizeof buf, "0x%04X", unit);
      return "a UTF-16 string at offset " + number(at) + " has an unpaired surrogate " + buf +
             " at offset " + number(f.a + 2 * i);
    }
    case Kind::NonStringKey:
      return "a dictionary key that is not a string: " + objectAt(bytes, at) + " (object " +
             number(f.a) + ")";
    // The key is viewed, not owned, by the fault, so its bytes must still be alive when the text
    // is made; quoted copies them.
    case Kind::DuplicateKey:
      return "the dictionary at offset " + number(at) + " has the key " +
             quoted(std::string_view(f.keyData, f.keySize)) + " twice";
    default: return "not a binary property list";
  }
}

}  // namespace

// The bytes must be the input the fault was noted on, as its offsets index into them. The kind
// returned can differ from the fault's: NotBinaryPlist is refined by classify into Empty, Json,
// XmlPlist and the like.
PlistReadError describeBinaryPlistFault(const BinaryPlistFault& fault,
                                        std::span<const uint8_t> bytes) {
  if (fault.kind == Kind::NotBinaryPlist) return classify(bytes);
  if (fault.kind == Kind::None)  // no fault noted: not expected, but never a success
    return PlistReadError{Kind::NotBinaryPlist, PlistReadError::kNoOffset,
                          "a damaged binary property list"};
  // A pending offset is a marker internal to the fault, so the caller gets kNoOffset in its place.
  const size_t offset =
      fault.offset == BinaryPlistFault::kPending ? PlistReadError::kNoOffset : fault.offset;
  return PlistReadError{fault.kind, offset, faultText(fault, bytes)};
}
