// The formatter of the log call: printf conversions plus %@, over a list of
// typed arguments. Each argument is read as what it is, whatever the length
// modifier says, so no conversion can read memory that was not passed.
// %n is never honoured: it is printed as written. What an argument brings
// (a name or text from the device, the parent or the broker) has its
// control bytes shown as \xNN, so that no value can end the line, start a
// forged one or act on a terminal; the format's own text stays as written.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "logging/TQLogging.h"
#include "platform/plist/Utf8.h"
#include "platform/runtime/PrintableText.h"

namespace {

// Widths and precisions beyond this are held at it; it keeps the parse free
// of overflow and a typo from asking for gigabytes of padding.
constexpr int kMaxField = 1 << 16;

struct Directive {
  bool left = false;   // '-'
  bool plus = false;   // '+'
  bool space = false;  // ' '
  bool alt = false;    // '#'
  bool zero = false;   // '0'
  int width = -1;      // -1: none
  int precision = -1;  // -1: none
  char conversion = 0;
};

std::string hexBytes(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2 + 2);
  out += '<';
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  out += '>';
  return out;
}

std::string realText(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

std::string addressText(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
  return buf;
}

// A code point outside Unicode, or a surrogate, prints as U+FFFD.
void appendCodePoint(std::string& out, int64_t cp) {
  if (cp < 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  appendUtf8(out, static_cast<uint32_t>(cp));
}

// At most `limit` bytes of `s`, cut back so that no UTF-8 sequence is split.
std::string_view cutUtf8(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s;
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

void appendPadded(std::string& out, std::string_view text, const Directive& conv) {
  const size_t width = conv.width > 0 ? static_cast<size_t>(conv.width) : 0;
  const size_t pad = text.size() < width ? width - text.size() : 0;
  if (!conv.left) out.append(pad, ' ');
  out += text;
  if (conv.left) out.append(pad, ' ');
}

// A number through snprintf with a conversion rebuilt from parsed, checked
// parts: the conversion and the value's type always agree.
template <class V>
void appendNumber(std::string& out, const Directive& conv, const char* length, char conversion,
                  bool signFlags, V value) {
  std::string f = "%";
  if (conv.left) f += '-';
  if (signFlags && conv.plus) f += '+';
  if (signFlags && conv.space) f += ' ';
  if (conv.alt) f += '#';
  if (conv.zero) f += '0';
  if (conv.width >= 0) f += std::to_string(conv.width);
  if (conv.precision >= 0) f += '.' + std::to_string(conv.precision);
  f += length;
  f += conversion;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const int n = std::snprintf(nullptr, 0, f.c_str(), value);
  if (n <= 0) return;
  const size_t at = out.size();
  out.resize(at + static_cast<size_t>(n) + 1);
  std::snprintf(out.data() + at, static_cast<size_t>(n) + 1, f.c_str(), value);
#pragma GCC diagnostic pop
  out.resize(at + static_cast<size_t>(n));
}

void appendConversion(std::string& out, const Directive& conv, const TQLogArg& arg) {
  using Kind = TQLogArg::Kind;
  const Kind kind = arg.kind();
  const bool integral = kind == Kind::Signed || kind == Kind::Unsigned;
  switch (conv.conversion) {
    case 'd':
    case 'i':
      if (kind == Kind::Signed)
        return appendNumber(out, conv, "ll", 'd', true, static_cast<long long>(arg.signedValue()));
      if (kind == Kind::Unsigned) {
        return appendNumber(out, conv, "ll", 'u', false,
                            static_cast<unsigned long long>(arg.unsignedValue()));
      }
      break;
    case 'u':
    case 'x':
    case 'X':
    case 'o':
      // A signed value is shown as its 64-bit two's-complement pattern.
      if (integral || kind == Kind::Pointer) {
        const uint64_t bits =
            kind == Kind::Signed ? static_cast<uint64_t>(arg.signedValue()) : arg.unsignedValue();
        return appendNumber(out, conv, "ll", conv.conversion, false,
                            static_cast<unsigned long long>(bits));
      }
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      if (kind == Kind::Real)
        return appendNumber(out, conv, "", conv.conversion, true, arg.realValue());
      if (kind == Kind::Signed) {
        return appendNumber(out, conv, "", conv.conversion, true,
                            static_cast<double>(arg.signedValue()));
      }
      if (kind == Kind::Unsigned) {
        return appendNumber(out, conv, "", conv.conversion, true,
                            static_cast<double>(arg.unsignedValue()));
      }
      break;
    case 'c':
      if (integral) {
        std::string ch;
        const int64_t cp =
            kind == Kind::Signed
                ? arg.signedValue()
                : static_cast<int64_t>(std::min<uint64_t>(arg.unsignedValue(), 0x7FFFFFFF));
        if (cp != 0) appendCodePoint(ch, cp);
        return appendPadded(out, escapeControlBytes(ch), conv);
      }
      break;
    case 'p':
      if (kind == Kind::Pointer || integral) {
        const uint64_t bits =
            kind == Kind::Signed ? static_cast<uint64_t>(arg.signedValue()) : arg.unsignedValue();
        return appendPadded(out, addressText(bits), conv);
      }
      break;
    case 's':
    case '@': break;
  }
  // Text conversions, and every argument whose type the conversion does not
  // fit: the argument's own text form, with width and precision.
  if (kind == Kind::Null) return appendPadded(out, "(null)", conv);
  std::string text;
  std::string_view view;
  if (kind == Kind::Text) {
    view = arg.text();
  } else {
    text = arg.describe();
    view = text;
  }
  if (conv.precision >= 0 && (conv.conversion == 's' || conv.conversion == '@')) {
    view = cutUtf8(view, static_cast<size_t>(conv.precision));
  }
  appendPadded(out, escapeControlBytes(view), conv);
}

bool isConversion(char c) {
  switch (c) {
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'o':
    case 'c':
    case 's':
    case 'p':
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
    case '@': return true;
    default: return false;
  }
}

// Reads a '*' field from the next argument: an integer, held to kMaxField.
// Anything else (or no argument) leaves the field unset.
bool starField(std::span<const TQLogArg> args, size_t& next, int& value) {
  if (next >= args.size()) return false;
  const TQLogArg& a = args[next++];
  int64_t v;
  if (a.kind() == TQLogArg::Kind::Signed) {
    v = a.signedValue();
  } else if (a.kind() == TQLogArg::Kind::Unsigned) {
    v = static_cast<int64_t>(std::min<uint64_t>(a.unsignedValue(), kMaxField));
  } else {
    return false;
  }
  if (v > kMaxField) v = kMaxField;
  if (v < -kMaxField) v = -kMaxField;
  value = static_cast<int>(v);
  return true;
}

int digitField(const char* f, size_t& i) {
  int v = 0;
  while (f[i] >= '0' && f[i] <= '9') {
    if (v < kMaxField) v = v * 10 + (f[i] - '0');
    ++i;
  }
  return v > kMaxField ? kMaxField : v;
}

}  // namespace

std::string TQLogArg::describe() const {
  switch (_kind) {
    case Kind::Signed: return std::to_string(_i);
    case Kind::Unsigned: return std::to_string(_u);
    case Kind::Real: return realText(_d);
    case Kind::Text: return std::string(_text);
    case Kind::Bytes: return hexBytes(_bytes);
    case Kind::Object: return _describe ? _describe(_object) : std::string("(null)");
    case Kind::Pointer: return addressText(_u);
    case Kind::Null: break;
  }
  return "(null)";
}

std::string TQLogArg::describePlist(const void* p) {
  return static_cast<const PlistValue*>(p)->describe();
}

std::string TQLogFormat(const char* format, std::span<const TQLogArg> args) {
  if (!format) return "(null)";
  std::string out;
  size_t next = 0;
  size_t i = 0;
  while (format[i]) {
    if (format[i] != '%') {
      const size_t start = i;
      while (format[i] && format[i] != '%') ++i;
      out.append(format + start, i - start);
      continue;
    }
    const size_t start = i++;
    if (format[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Directive conv;
    for (;; ++i) {
      const char c = format[i];
      if (c == '-')
        conv.left = true;
      else if (c == '+')
        conv.plus = true;
      else if (c == ' ')
        conv.space = true;
      else if (c == '#')
        conv.alt = true;
      else if (c == '0')
        conv.zero = true;
      else if (c != '\'')
        break;  // the grouping flag is accepted and ignored
    }
    if (format[i] == '*') {
      ++i;
      if (starField(args, next, conv.width) && conv.width < 0) {
        conv.left = true;
        conv.width = -conv.width;
      }
    } else {
      conv.width = format[i] >= '0' && format[i] <= '9' ? digitField(format, i) : -1;
    }
    if (format[i] == '.') {
      ++i;
      if (format[i] == '*') {
        ++i;
        if (!starField(args, next, conv.precision) || conv.precision < 0) conv.precision = -1;
      } else {
        conv.precision = digitField(format, i);
      }
    }
    // Length modifiers: the argument's own type decides, so they are skipped.
    while (format[i] == 'h' || format[i] == 'l' || format[i] == 'L' || format[i] == 'q' ||
           format[i] == 'j' || format[i] == 'z' || format[i] == 't') {
      ++i;
    }
    const char c = format[i];
    if (c == '\0' || !isConversion(c)) {
      // Unfinished or unknown (%n among them): shown as written, taking no
      // argument.
      if (c != '\0') ++i;
      out.append(format + start, i - start);
      continue;
    }
    ++i;
    conv.conversion = c;
    static const TQLogArg kMissing;
    appendConversion(out, conv, next < args.size() ? args[next] : kMissing);
    ++next;
  }
  return out;
}
