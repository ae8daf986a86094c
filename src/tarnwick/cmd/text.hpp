// Small text helpers for the commands' fixed layouts: Go-style quoting of outside text and padding by
// characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cmd {

// A double-quoted string with Go's escapes (the %q of the message formats): base::goQuote, the one
// quoting rule of the program.
std::string quote(std::string_view s);

// Text from outside (a server, the agent, a file, an argument) as it may reach the terminal: as it is
// when every character is printable UTF-8, otherwise quote(s), so that no control sequence, invalid
// UTF-8 or invisible character is ever printed raw.
std::string shown(std::string_view s);

// `s` padded with blanks on the right to `width` characters (UTF-8 code points); never cut.
std::string padRight(std::string_view s, std::size_t width);

// "yes" or "no".
inline const char* yesNo(bool b) { return b ? "yes" : "no"; }

// Writes to standard output as it stands.
void writeOut(std::string_view s);

}  // namespace cmd
