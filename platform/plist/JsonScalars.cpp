/*
 * Converts bytes to and from base64 text, and doubles counting seconds since 2001 to and from UTC
 * date text. Both date directions pass through the same form, a floored whole second plus a
 * non-negative decimal fraction, and secondsFromParts turns that pair into a double. The formatter
 * tries growing digit counts and runs each candidate through secondsFromParts, the same step the
 * parser ends with, so a text is returned only if parsing gives back the same bits. Calendar
 * fields come from day counts relative to 1970, shifted by a constant to the 2001 origin.
 */
#include "platform/plist/JsonScalars.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for '=' too, so padding anywhere but in the final places counted by base64Decode is
// rejected as a bad digit.
int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Days between 1970-01-01 and the given proleptic Gregorian date, and back
// (the usual era-of-400-years arithmetic, exact for every year we accept).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end. For 1970-01-01 this gives y = 1969, era 4, yoe 369, doy 306 and doe
  // 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year, month, day;
};

Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The three corrections remove leap days before dividing by 365. On the last day of an era, doe
  // = 146096, they give (146096 - 100 + 4 - 1) / 365 = 399; without the final one the result would
  // be 400, a year outside the era.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return {yoe + era * 400 + (m <= 2), m, d};
}

bool leapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, since it indexes the table unchecked; dateFromText tests the month first.
int64_t daysInMonth(int64_t y, int64_t m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return (m == 2 && leapYear(y)) ? 29 : kDays[m - 1];
}

constexpr int64_t kUnixSecondsAt2001 = 978307200;
// Seconds since 2001 of 0001-01-01T00:00:00Z and of 10000-01-01T00:00:00Z.
const int64_t kFirstSecond = daysFromCivil(1, 1, 1) * 86400 - kUnixSecondsAt2001;
const int64_t kEndSecond = daysFromCivil(10000, 1, 1) * 86400 - kUnixSecondsAt2001;

// Gives 1 for k = 0. The result fits int64_t only up to k = 18; callers here stay within
// kMaxDateFractionDigits.
int64_t powerOfTen(int k) {
  int64_t p = 1;
  while (k-- > 0) p *= 10;
  return p;
}

// The double nearest to whole + fraction / 10^digits, with 0 <= fraction <
// 10^digits: written out as an exact decimal and rounded once by from_chars.
std::optional<double> secondsFromParts(int64_t whole, int64_t fraction, int digits) {
  char buf[64];
  int n;
  // The pair is floored, so a negative value has to be turned back into sign and magnitude before
  // printing: whole = -2, fraction = 75, digits = 2 means -1.25 and prints as "-1.25". The
  // zero-padded width keeps leading zeros of the fraction.
  if (whole < 0 && fraction > 0) {
    // whole + f = -((-whole - 1) + (1 - f))
    n = std::snprintf(buf, sizeof buf, "-%lld.%0*lld", static_cast<long long>(-whole - 1), digits,
                      static_cast<long long>(powerOfTen(digits) - fraction));
  } else if (digits > 0) {
    n = std::snprintf(buf, sizeof buf, "%lld.%0*lld", static_cast<long long>(whole), digits,
                      static_cast<long long>(fraction));
  } else {
    n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(whole));
  }
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  double value = 0;
  auto res = std::from_chars(buf, buf + n, value);
  if (res.ec != std::errc() || res.ptr != buf + n) return std::nullopt;
  return value;
}

// Compares representations, so 0.0 and -0.0 count as different although == calls them equal.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Reads exactly `count` decimal digits at `pos`.
bool digitsAt(std::string_view text, size_t pos, size_t count, int64_t& out) {
  // There is no overflow check below, so callers must keep `count` small enough for int64_t. `out`
  // may hold a partial number when this returns false.
  if (pos + count > text.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::string base64Encode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group =
        (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += kAlphabet[(group >> 6) & 63];
    out += kAlphabet[group & 63];
  }
  // One or two bytes may remain. They are padded with zero bits on the right: the single byte 0x4D
  // becomes 19 and 16, giving "TQ==".
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t group = uint32_t{bytes[i]} << 16;
    if (rest == 2) group |= uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::vector<uint8_t>> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  // The length is already known to be a non-zero multiple of 4 here, so size() - 2 is a valid
  // index.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const size_t digits = last ? 4 - padding : 4;
    uint32_t group = 0;
    for (size_t j = 0; j < 4; ++j) {
      // Padding places contribute zero bits, which keeps the real digits at the top of the 24-bit
      // group.
      int d = 0;
      if (j < digits) {
        d = base64Digit(text[i + j]);
        if (d < 0) return std::nullopt;
      }
      group = (group << 6) | static_cast<uint32_t>(d);
    }
    out.push_back(static_cast<uint8_t>(group >> 16));
    if (digits >= 3) out.push_back(static_cast<uint8_t>(group >> 8));
    if (digits == 4) out.push_back(static_cast<uint8_t>(group));
    // The bits below the last whole byte must be zero: one text per value.
    if (digits == 2 && (group & 0xFFFF) != 0) return std::nullopt;
    // With two digits, "TQ==" yields 0x4D0000 and passes, while "TR==" yields 0x4D1000 and is
    // refused.
    if (digits == 3 && (group & 0xFF) != 0) return std::nullopt;
  }
  return out;
}

std::optional<std::string> dateToText(double seconds) {
  // Negative zero has no text of its own, because the text for 2001-01-01T00:00:00Z reads back as
  // positive zero.
  if (!std::isfinite(seconds) || (seconds == 0 && std::signbit(seconds))) return std::nullopt;
  // Besides bounding the year to four digits, this keeps the whole seconds well within int64_t for
  // digitsAt.
  if (!(seconds >= static_cast<double>(kFirstSecond) && seconds < static_cast<double>(kEndSecond)))
    return std::nullopt;
  // Starting at zero digits makes the first match the shortest: 0.5 fails as "0" and succeeds as
  // "0.5".
  for (int digits = 0; digits <= kMaxDateFractionDigits; ++digits) {
    // The value rounded to `digits` decimals, split into floor seconds and a
    // non-negative fraction; taken when it reads back as the same double.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed, digits);
    if (res.ec != std::errc()) return std::nullopt;
    std::string_view fixed(buf, static_cast<size_t>(res.ptr - buf));
    const bool negative = fixed.front() == '-';
    if (negative) fixed.remove_prefix(1);
    const size_t dot = fixed.find('.');
    int64_t whole = 0;
    int64_t fraction = 0;
    if (!digitsAt(fixed, 0, dot == std::string_view::npos ? fixed.size() : dot, whole))
      return std::nullopt;
    if (dot != std::string_view::npos &&
        !digitsAt(fixed, dot + 1, fixed.size() - dot - 1, fraction))
      return std::nullopt;
    // Moves to floor form so that the fraction counts forward in time: -0.5 becomes whole = -1,
    // fraction = 5, and prints as 2000-12-31T23:59:59.5Z.
    if (negative) {
      whole = -whole;
      if (fraction > 0) {
        whole -= 1;
        fraction = powerOfTen(digits) - fraction;
      }
    }
    auto back = secondsFromParts(whole, fraction, digits);
    // Rounding may carry past the last second of year 9999; more digits
    // then find the text below it.
    if (!back || !sameBits(*back, seconds) || whole < kFirstSecond || whole >= kEndSecond) continue;

    const int64_t unixSeconds = whole + kUnixSecondsAt2001;
    // Division truncates toward zero, so negative values are shifted to get the floor. Unix second
    // -1 gives day -1 and ofDay 86399, which is 23:59:59 on 1969-12-31.
    const int64_t days = (unixSeconds >= 0 ? unixSeconds : unixSeconds - 86399) / 86400;
    const int64_t ofDay = unixSeconds - days * 86400;
    const Civil c = civilFromDays(days);
    char text[64];
    int n =
        std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld",
                      static_cast<long long>(c.year), static_cast<long long>(c.month),
                      static_cast<long long>(c.day), static_cast<long long>(ofDay / 3600),
                      static_cast<long long>(ofDay / 60 % 60), static_cast<long long>(ofDay % 60));
    std::string out(text, static_cast<size_t>(n));
    if (digits > 0) {
      n = std::snprintf(text, sizeof text, ".%0*lld", digits, static_cast<long long>(fraction));
      out.append(text, static_cast<size_t>(n));
    }
    out += 'Z';
    return out;
  }
  return std::nullopt;
}

std::optional<double> dateFromText(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS, then an optional fraction, then Z.
  int64_t year, month, day, hour, minute, second;
  // The length test comes first because the fixed positions, and text[19] further down, are read
  // without other bounds checks.
  if (text.size() < 20 || !digitsAt(text, 0, 4, year) || text[4] != '-' ||
      !digitsAt(text, 5, 2, month) || text[7] != '-' || !digitsAt(text, 8, 2, day) ||
      text[10] != 'T' || !digitsAt(text, 11, 2, hour) || text[13] != ':' ||
      !digitsAt(text, 14, 2, minute) || text[16] != ':' || !digitsAt(text, 17, 2, second))
    return std::nullopt;
  // The month range must be tested before daysInMonth is called. Lower bounds for the time fields
  // are unneeded, since digitsAt never yields a negative number.
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  size_t pos = 19;
  int64_t fraction = 0;
  int digits = 0;
  if (text[pos] == '.') {
    ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Extra digits are refused rather than rounded, even if they are zeros. Trailing zeros
      // within the limit are accepted, so ".5" and ".50" give the same value.
      if (++digits > kMaxDateFractionDigits) return std::nullopt;
      fraction = fraction * 10 + (text[pos++] - '0');
    }
    if (digits == 0) return std::nullopt;
  }
  if (pos + 1 != text.size() || text[pos] != 'Z') return std::nullopt;
  // The fraction is kept apart and always adds to `whole`, also before 2001, which is the floor
  // form secondsFromParts expects.
  const int64_t whole = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
                        second - kUnixSecondsAt2001;
  return secondsFromParts(whole, fraction, digits);
}
