// The integer and boolean parsers of Go-style command-line tools, with the error texts that messages
// rely on. Quoting is base::goQuote.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cli {

// Parses an integer the way a base-0 parse does: optional sign, 0x/0o/0b or leading-0 octal
// prefixes, underscores between digits. On failure returns nothing and sets `error` to the
// "strconv.ParseInt: parsing ...: invalid syntax|value out of range" text.
std::optional<int> parseGoInt(std::string_view s, std::string& error);
// 1/t/T/TRUE/true/True and 0/f/F/FALSE/false/False.
std::optional<bool> parseGoBool(std::string_view s, std::string& error);

}  // namespace cli
