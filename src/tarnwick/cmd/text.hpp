// Small text helpers for the commands' fixed layouts: Go-style quoting and padding by characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cmd {

// A double-quoted string with Go's escapes (the %q of the message formats).
std::string quote(std::string_view s);

// `s` padded with blanks on the right to `width` characters (UTF-8 code points); never cut.
std::string padRight(std::string_view s, std::size_t width);

// "yes" or "no".
inline const char* yesNo(bool b) { return b ? "yes" : "no"; }

// Writes to standard output as it stands.
void writeOut(std::string_view s);

}  // namespace cmd
