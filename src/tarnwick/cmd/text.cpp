// Quoting, padding and output helpers.
#include "tarnwick/cmd/text.hpp"

#include <cstdio>

#include "platform/base/go_quote.hpp"
#include "platform/base/utf8.hpp"

namespace cmd {

std::string quote(std::string_view s) { return base::goQuote(s); }

std::string shown(std::string_view s) {
  // Quotes and backslashes are harmless on a terminal; every other escape is longer than what it
  // stands for, so a length that only grew by those means nothing else needed escaping.
  std::size_t harmless = 0;
  for (char c : s) harmless += (c == '"' || c == '\\') ? 1 : 0;
  std::string quoted = quote(s);
  return quoted.size() == s.size() + 2 + harmless ? std::string(s) : quoted;
}

std::string padRight(std::string_view s, std::size_t width) {
  const std::size_t chars = base::runeCount(s);
  std::string out(s);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

void writeOut(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }

}  // namespace cmd
