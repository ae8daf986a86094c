// Text conventions of Go-style command-line tools that the error messages rely on: double-quoted
// strings with escapes (%q), quoted characters, back-quoted lists (%#q), and the integer and boolean
// parsers with their error texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// "abc" with \", \\, \n, \t, \xNN, \uNNNN escapes; printable UTF-8 is kept as is.
std::string goQuote(std::string_view s);
// 'x' for one byte, read as the code point of the same value.
std::string goQuoteByte(unsigned char c);
// [`a` `b`]: each item back-quoted when possible, double-quoted otherwise.
std::string goBackquoteList(const std::vector<std::string>& items);

// Parses an integer the way a base-0 parse does: optional sign, 0x/0o/0b or leading-0 octal
// prefixes, underscores between digits. On failure returns nothing and sets `error` to the
// "strconv.ParseInt: parsing ...: invalid syntax|value out of range" text.
std::optional<int> parseGoInt(std::string_view s, std::string& error);
// 1/t/T/TRUE/true/True and 0/f/F/FALSE/false/False.
std::optional<bool> parseGoBool(std::string_view s, std::string& error);

}  // namespace cli
