// Small text helpers for the commands' fixed layouts (Go-style quoting of outside text, padding by
// characters) and the one way onto standard output, whose failures are errors like any other.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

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

// A failed write to standard output: "write standard output: <reason>", holding the errno value.
class OutputError : public std::system_error {
 public:
  explicit OutputError(int errnoValue);
};

// Writes to standard output as it stands. Throws OutputError when the system refuses the bytes.
void writeOut(std::string_view s);

// Hands on whatever standard output still buffers. Throws OutputError when that fails, or when an
// earlier write failed unnoticed (its errno is gone by then: EIO stands in).
void flushOut();

// A stream whose every write goes through writeOut, for code that prints to a std::ostream (the
// command tree's help, version and completion): a failure throws OutputError instead of only marking
// the stream bad.
std::ostream& outStream();

}  // namespace cmd
