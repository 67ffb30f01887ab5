// The preferences store: two domains, each a file of `KEY = VALUE` lines in
// one folder. `global.conf` is the domain shared by all applications,
// `tqh.conf` the program's own.
// The folder is $TQ_PREFERENCES_DIR, else $XDG_CONFIG_HOME/tenquil, else
// $HOME/.config/tenquil. A `#` after the "=" starts a comment that runs to
// the end of the line. A missing folder or file is an empty domain. Only a
// regular file of at most 64 KiB is read, opened without blocking; any other
// file (a FIFO, a device, a directory, a larger file, one that cannot be
// opened or read) is an empty domain too, and standard error gets one line
// "Preferences: ignoring PATH: WHY", once per file in the process.
// Every call reads the file again, so callers keep what they need.
// Thread: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Preferences {

// The folder that holds both domains, as the environment names it now.
std::string directory();

// The shared domain's value for `key` when it is a valid integer: an
// optional sign and decimal digits and nothing else, within the signed
// 64-bit range. nullopt when the key is absent or its value is not valid.
std::optional<int64_t> globalInteger(std::string_view key);

// The program's own domain's value for `key` as written (up to a comment,
// trimmed), or nullopt when the key is absent.
std::optional<std::string> appValue(std::string_view key);

// The integer value of any text, as the program's own domain takes it:
// leading white space, an optional sign and the leading digits; no digits
// give 0, and a value beyond the signed 64-bit range is held at its bound.
int64_t integerValue(std::string_view text);

// A count of bytes as people write one: decimal digits, then optionally,
// after blanks, a unit of 1024: K or KiB, M or MiB, G or GiB (letters in
// any case), so "64MiB" and "64 M" are both 67108864. nullopt for anything
// else (a sign, a fraction, "MB", whose meaning varies, a word): such a
// value is refused, never read as another number. A count beyond the signed
// 64-bit range is nullopt too, with *outOfRange set when it is given.
std::optional<int64_t> byteSizeValue(std::string_view text, bool* outOfRange = nullptr);

// Whether the internal-install marker exists: the path $TQ_INTERNAL_MARKER
// when set, else the directory "/SolvaneInternal".
bool internalMarkerExists();

}  // namespace Preferences
