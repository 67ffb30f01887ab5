// What the programs read from each domain file, and the check of a file's
// lines against it.
#include "platform/prefs/PreferencesLines.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/prefs/Preferences.h"

namespace {

constexpr std::string_view kGlobalFile = "global.conf";
constexpr std::string_view kAppFile = "tqh.conf";

// The keys read from each file, each a number but for the trace's file (a
// path). The log thresholds are read from both (logging/TQLogging.cpp); the
// host's bounds and the trace's settings from the program's own file only
// (host/TQHost.cpp, trace/TQTrace.cpp). A key read elsewhere is added here
// too.
constexpr std::string_view kGlobalKeys[] = {"TQLogLevel", "TQOutputLevel"};
constexpr std::string_view kAppKeys[] = {"TQInFlightLimit", "TQLogLevel",    "TQOutputLevel",
                                         "TQQueueLimit",    "TQTraceBodies", "TQTraceFile"};
constexpr std::string_view kTextKeys[] = {"TQTraceFile"};
// Counts of bytes (Preferences::byteSizeValue): a positive count, with or
// without a unit of 1024, else the host keeps its default (host/TQHost.cpp).
constexpr std::string_view kSizeKeys[] = {"TQInFlightLimit", "TQQueueLimit"};
// Keys of this system begin so; the shared file also holds other
// programs' keys, which are none of ours to judge.
constexpr std::string_view kOwnPrefix = "TQ";

using Keys = std::span<const std::string_view>;
Keys keysOf(std::string_view fileName) {
  return fileName == kGlobalFile ? Keys(kGlobalKeys) : Keys(kAppKeys);
}
bool isIn(Keys keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The edit distance of two keys, letters taken without their case.
size_t distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min(
          {row[j] + 1, row[j - 1] + 1, diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The known key nearest to `key` when it is near enough to be a misspelling
// of it (a third of its letters at most, and at least one), else empty.
std::string_view nearest(std::string_view key, Keys known) {
  std::string_view best;
  size_t bestDistance = std::max<size_t>(1, key.size() / 3) + 1;
  for (const std::string_view k : known) {
    const size_t d = distance(key, k);
    if (d < bestDistance) {
      best = k;
      bestDistance = d;
    }
  }
  return best;
}

std::string listOf(Keys keys) {
  std::string out;
  for (const std::string_view k : keys) {
    if (!out.empty()) out += ", ";
    out += k;
  }
  return out;
}

// A whole decimal number (an optional sign and digits, nothing else)
// within the signed 64-bit range; nullopt else, with `outOfRange` set when
// only the range is wrong.
std::optional<int64_t> wholeDecimal(std::string_view text, bool& outOfRange) {
  outOfRange = false;
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || negative)) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // from_chars takes a '-' but no '+'.
  const std::string_view number = negative ? text : digits;
  int64_t value = 0;
  const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    outOfRange = true;
    return std::nullopt;
  }
  return value;
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// What is wrong with `value` for a numeric key in `fileName`, or empty.
std::string valueProblem(std::string_view fileName, std::string_view key, std::string_view value) {
  bool outOfRange = false;
  if (wholeDecimal(value, outOfRange)) return {};
  const std::string what =
      std::string(key) + " = " + quoted(value) +
      (outOfRange ? " is outside the signed 64-bit range" : " is not a whole decimal number");
  // The shared domain passes a value it cannot use on to the next source;
  // the program's own takes the leading digits.
  if (fileName == kGlobalFile) return what + "; not used, the next source decides";
  return what + "; read as " + std::to_string(Preferences::integerValue(value));
}

// What is wrong with `value` for a key that takes a count of bytes, or
// empty. Such a value is used whole or not at all.
std::string sizeProblem(std::string_view key, std::string_view value) {
  bool outOfRange = false;
  const std::optional<int64_t> size = Preferences::byteSizeValue(value, &outOfRange);
  if (size && *size > 0) return {};
  const std::string what = std::string(key) + " = " + quoted(value);
  if (size) return what + " is not a positive size; not used, the default stays";
  if (outOfRange) return what + " is beyond the signed 64-bit range; not used, the default stays";
  return what +
         " is not a size in bytes (digits, then optionally K, M or G, or KiB, MiB or GiB, units of "
         "1024); " +
         "not used, the default stays";
}

std::string keyProblem(std::string_view fileName, std::string_view key) {
  const Keys known = keysOf(fileName);
  if (isIn(known, key)) return {};
  const std::string_view near = nearest(key, known);
  if (fileName == kGlobalFile && near.empty() && !key.starts_with(kOwnPrefix)) return {};
  std::string why = "unknown key " + quoted(key);
  if (isIn(keysOf(fileName == kGlobalFile ? kAppFile : kGlobalFile), key)) {
    why += ": it is read from " + std::string(fileName == kGlobalFile ? kAppFile : kGlobalFile) +
           " only";
  } else if (!near.empty()) {
    why += " (did you mean " + std::string(near) + "?)";
  }
  return why + "; " + std::string(fileName) + " takes " + listOf(known);
}

}  // namespace

namespace PreferencesLines {

std::vector<Problem> problemsOf(std::string_view fileName, std::string_view text) {
  std::vector<Problem> problems;
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    const size_t nl = text.find('\n');
    const std::string_view line = trim(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line.front() == '#') continue;
    const size_t eq = line.find('=');
    std::string why;
    if (eq == std::string_view::npos) {
      why = "not KEY = VALUE; the line is not used";
      // "KEY: VALUE" or "KEY VALUE" with a key of ours: say how to write it.
      const size_t cut = line.find_first_of(": \t");
      const std::string_view key = line.substr(0, cut);
      const std::string_view rest =
          cut == std::string_view::npos ? std::string_view() : trim(line.substr(cut + 1));
      if (isIn(keysOf(fileName), key))
        why += " (write " + std::string(key) + " = " +
               std::string(trim(rest.starts_with(':') ? rest.substr(1) : rest)) + ")";
      else if (fileName == kGlobalFile && !key.starts_with(kOwnPrefix))
        continue;  // another program's line, in a form of its own
    } else {
      const std::string_view key = trim(line.substr(0, eq));
      const std::string_view rest = line.substr(eq + 1);
      const std::string_view value = trim(rest.substr(0, rest.find('#')));
      if (key.empty()) {
        why = "no key before \"=\"; the line is not used";
      } else {
        why = keyProblem(fileName, key);
        if (why.empty() && fileName == kAppFile && isIn(Keys(kSizeKeys), key))
          why = sizeProblem(key, value);
        else if (why.empty() && isIn(keysOf(fileName), key) && !isIn(Keys(kTextKeys), key))
          why = valueProblem(fileName, key, value);
      }
    }
    if (!why.empty()) problems.push_back({number, std::string(line), std::move(why)});
  }
  return problems;
}

}  // namespace PreferencesLines
