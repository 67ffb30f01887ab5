/*
 * Appends JSON text to a string the caller owns: quoted strings, reals and whole property lists. A
 * property list goes through one Writer, whose write and _container call each other down the tree
 * and share the output, a node count and a size limit. A refusal at depth travels back up as
 * false, and the entry point then cuts off the partial text. Loose strings take a lenient path
 * that replaces bad bytes, while strings inside a property list must be valid UTF-8 or the whole
 * value is refused.
 */
#include "trace/TQTraceJson.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "platform/plist/BinaryPlist.h"
#include "platform/plist/Utf8.h"
#include "platform/plist/JsonScalars.h"

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr size_t kMaxNodes = 1'000'000;
constexpr size_t kMaxTextBytes = size_t{128} << 20;

// The length of a valid UTF-8 sequence starting at `s[i]`, or 0.
size_t utf8Length(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  uint32_t min = 0;
  uint32_t code = 0;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    min = 0x80;
    code = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    min = 0x800;
    code = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    min = 0x10000;
    code = c & 0x07;
  } else
    return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    code = (code << 6) | (d & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past the last code point: C0 80 decodes to 0,
  // below the minimum 0x80 for two bytes, so it returns 0.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return n;
}

void appendEscaped(std::string& out, char ch) {
  // Without the unsigned cast, bytes from 0x80 up could be negative where char is signed, and
  // would pass the control-character test below.
  const auto c = static_cast<unsigned char>(ch);
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  if (c < 0x20) {
    out += "\\u00";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  } else {
    out += ch;
  }
}

// A string known to be UTF-8.
void appendValidString(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) appendEscaped(out, ch);
  out += '"';
}

// Property list to JSON text, charged against the same bounds as the
// tools' mapping so that a shared input is refused, not expanded.
class Writer {
 public:
  explicit Writer(std::string& out) : _out(out) {}

  bool write(const PlistValue* value, size_t depth) {
    // Counts visits, not distinct objects: an array reached through two parents is charged twice,
    // which bounds the expansion of shared values.
    if (!value || ++_nodes > kMaxNodes) return false;
    switch (value->type()) {
      case PlistType::Boolean: _out += *value->boolValue() ? "true" : "false"; break;
      case PlistType::Integer: {
        const auto i = *value->integerValue();
        // The same 64 bits read differently by sign: all ones prints as 18446744073709551615 when
        // unsigned, else as -1.
        if (i.isUnsigned)
          TQTraceAppendInteger(_out, i.bits);
        else
          TQTraceAppendInteger(_out, static_cast<int64_t>(i.bits));
        break;
      }
      case PlistType::Real:
        _out += "{\"$real\":";
        TQTraceAppendReal(_out, *value->realValue());
        _out += '}';
        break;
      case PlistType::Date: {
        const double seconds = *value->dateValue();
        _out += "{\"$date\":";
        if (const auto text = dateToText(seconds))
          appendValidString(_out, *text);
        else
          TQTraceAppendReal(_out, seconds);
        _out += '}';
        break;
      }
      case PlistType::Data:
        _out += "{\"$data\":\"";
        _out += base64Encode(*value->dataValue());
        _out += "\"}";
        break;
      case PlistType::String: {
        const auto& s = *value->stringValue();
        if (!isValidUtf8(s)) return false;
        appendValidString(_out, s);
        break;
      }
      case PlistType::Array:
      case PlistType::Dictionary:
        if (!_container(value, depth)) return false;
        break;
    }
    // Checked after each value is appended, so the text can pass the limit by one value's length
    // before the refusal.
    return _out.size() <= _limit;
  }

 private:
  bool _container(const PlistValue* value, size_t depth) {
    // The root has depth 0, so kMaxDepth containers may nest; a scalar inside the innermost one is
    // still accepted.
    if (depth >= BinaryPlistLimits::kMaxDepth) return false;
    if (const auto* items = value->arrayItems()) {
      _out += '[';
      for (size_t i = 0; i < items->size(); ++i) {
        if (i) _out += ',';
        if (!write((*items)[i], depth + 1)) return false;
      }
      _out += ']';
      return true;
    }
    // Entries come sorted by key, bytewise, each key once: the order of
    // the tools' JSON objects.
    const auto& entries = *value->dictItems();
    // One key beginning with "$" would read back as a tag: wrapped.
    const bool wrapped = entries.size() == 1 && entries.front().key.starts_with('$');
    // For example, a dictionary whose one key is "$date" comes out as {"$dict":{"$date":...}},
    // distinct from a real date; with two keys no wrapper is added.
    _out += wrapped ? "{\"$dict\":{" : "{";
    bool first = true;
    for (const PlistEntry& entry : entries) {
      if (!isValidUtf8(entry.key)) return false;
      if (!first) _out += ',';
      first = false;
      appendValidString(_out, entry.key);
      _out += ':';
      if (!write(entry.value, depth + 1)) return false;
    }
    _out += wrapped ? "}}" : "}";
    return true;
  }

  std::string& _out;
  // Initialized from _out, so it must stay declared after it; text already in the buffer is not
  // charged.
  const size_t _limit = _out.size() + kMaxTextBytes;
  size_t _nodes = 0;
};

}  // namespace

void TQTraceAppendString(std::string& out, std::string_view text) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const size_t n = utf8Length(text, i);
    if (n == 0) {
      out += "\\ufffd";
      // Skips one byte only, so decoding resumes at the next one: a cut-off E2 82 gives two
      // replacement characters.
      ++i;
    } else if (n == 1) {
      appendEscaped(out, text[i++]);
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

void TQTraceAppendReal(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "\"nan\"";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "\"inf\"" : "\"-inf\"";
    return;
  }
  // The sign bit, unlike a comparison with zero, also catches negative zero, which comes out as
  // "-0.0".
  if (std::signbit(value)) {
    out += '-';
    value = -value;
  }
  if (value == 0) {
    out += "0.0";
    return;
  }
  // The shortest digits d1..dk and the exponent e of d1.d2..dk x 10^e,
  // then laid out as the tools' JSON library does: plain decimals for
  // 10^-5 < x < 10^15, else d.ddde+XX with at least two exponent digits.
  char text[40];
  const auto [end, ec] =
      std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
  const std::string_view sci(text, static_cast<size_t>(end - text));
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  // from_chars accepts a minus but no plus, so a plus is stepped over first.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // the decimal point's place after the first digit
  // All digits fall before the point: 1500 has digits "15" and n = 4, so two zeros are added,
  // giving "1500.0".
  if (k <= n && n <= 15) {
    out += digits;
    out.append(static_cast<size_t>(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= 15) {
    // The point falls inside the digits: 123.45 has digits "12345" and n = 3.
    out.append(digits, 0, static_cast<size_t>(n));
    out += '.';
    out.append(digits, static_cast<size_t>(n));
  } else if (-4 < n && n <= 0) {
    // 0.00012 has digits "12" and n = -3, so three zeros follow the point.
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    int shown = n - 1;
    out += shown < 0 ? '-' : '+';
    if (shown < 0) shown = -shown;
    // Pads to two exponent digits: 0.00001 has n = -4 and becomes "1e-05", while 10^15 has n = 16
    // and becomes "1e+15".
    if (shown < 10) out += '0';
    TQTraceAppendInteger(out, shown);
  }
}

bool TQTraceAppendPlist(std::string& out, const Plist& value) {
  // Marks where this value starts, so a refusal removes only its partial text and keeps what the
  // caller had already written.
  const size_t mark = out.size();
  Writer writer(out);
  if (writer.write(value.get(), 0)) return true;
  out.resize(mark);
  return false;
}
