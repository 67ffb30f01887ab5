// The check of a domain file's lines against what the programs read from
// it: lines that are not `KEY = VALUE`, keys that no program reads there
// (with the nearest known key for a misspelling), and values that are not
// the whole decimal numbers that the numeric keys take, or for the bounds,
// counts of bytes with an optional unit. Used by the preferences
// store, which says each problem once on standard error; the check itself
// has no state and writes nothing. Thread: any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace PreferencesLines {

// One line that cannot be used as it stands.
struct Problem {
  size_t line;       // from 1
  std::string text;  // the line, trimmed
  std::string why;   // e.g. `unknown key "TQOutputLevl" (did you mean TQOutputLevel?); ...`
};

// The problems of `text`, the contents of the domain file named `fileName`
// ("global.conf" or "tqh.conf"), in line order.
std::vector<Problem> problemsOf(std::string_view fileName, std::string_view text);

}  // namespace PreferencesLines
