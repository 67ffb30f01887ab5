// The settings for tests only (TQ_TEST_* in the environment), which a
// production process may inherit by accident: each is read as a whole
// decimal number (digits alone) within the range its reader can bear, so
// that no value, however wild, changes more than a test would. A value that
// is not a whole number is not used; one outside the range is held to its nearest end or
// not used, as its reader chooses. Either way standard error gets one line
// (once per setting and value in the process), written without waiting.
// Thread: any thread.
#pragma once

#include <cstdint>
#include <optional>

// What becomes of a value outside the range.
enum class TQTestSettingOutside {
  Held,     // the nearest end of the range is used
  Ignored,  // the value is not used
};

// The value of the environment variable `name` within [least, most];
// nullopt when it is unset or empty (silently), not a whole decimal number
// or, with Ignored, outside the range (both said).
// REQUIRES: least <= most.
std::optional<int64_t> readTestSetting(const char* name, int64_t least, int64_t most,
                                       TQTestSettingOutside outside);
