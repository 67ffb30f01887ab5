// Text from outside (a command line, a file, a peer) made safe to show on a
// terminal in one diagnostic line: control bytes and bytes that are not part
// of well-formed UTF-8 become \xNN; well-formed UTF-8 stays as it is.
// Plain functions on values; any thread.
#pragma once

#include <string>
#include <string_view>

// `text` with every byte below 0x20, 0x7f and every byte outside a
// well-formed UTF-8 sequence written as \xNN (two lower-case hex digits).
// A backslash stays a backslash: the result is for people, not for parsing.
std::string printableText(std::string_view text);
