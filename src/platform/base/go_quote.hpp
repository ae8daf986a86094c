// Quoting of text for messages, in the conventions of Go-built tools (%q, quoted characters, %#q
// lists), so that outside text never reaches a terminal raw: control and invisible characters and
// invalid UTF-8 come out as escapes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// "abc" with \", \\, \n, \t, \xNN, \uNNNN escapes; printable UTF-8 is kept as is.
std::string goQuote(std::string_view s);
// 'x' for one byte, read as the code point of the same value.
std::string goQuoteByte(unsigned char c);
// [`a` `b`]: each item back-quoted when possible, double-quoted otherwise.
std::string goBackquoteList(const std::vector<std::string>& items);

}  // namespace base
