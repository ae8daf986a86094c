// Go-compatible number parsing, so messages read exactly like those of Go-built tools.
#include "platform/cli/go_text.hpp"

#include <cstdint>

#include "platform/base/go_quote.hpp"

namespace cli {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores may only separate digits (a base prefix counts as a digit).
bool underscoresOk(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

std::optional<int> parseGoInt(std::string_view text, std::string& error) {
  auto fail = [&](const char* why) -> std::optional<int> {
    error = "strconv.ParseInt: parsing " + base::goQuote(text) + ": " + why;
    return std::nullopt;
  };
  constexpr const char* Syntax = "invalid syntax";
  constexpr const char* Range = "value out of range";
  std::string_view s = text;
  if (s.empty()) return fail(Syntax);
  const bool negative = s[0] == '-';
  if (s[0] == '+' || s[0] == '-') {
    s.remove_prefix(1);
    if (s.empty()) return fail(Syntax);
  }
  unsigned base = 10;
  if (s[0] == '0') {
    const char second = s.size() >= 3 ? lower(s[1]) : '\0';
    if (second == 'b' || second == 'o' || second == 'x') {
      base = second == 'b' ? 2 : second == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Digits accumulate in 32 bits, like a parse limited to the size of int.
  constexpr uint64_t MaxMagnitude = 0xFFFFFFFFull;
  uint64_t n = 0;
  bool underscores = false;
  for (const char c : s) {
    unsigned d = 0;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return fail(Syntax);
    }
    if (d >= base) return fail(Syntax);
    n = n * base + d;
    if (n > MaxMagnitude) return fail(Range);
  }
  if (underscores && !underscoresOk(text)) return fail(Syntax);
  constexpr uint64_t Limit = 0x80000000ull;
  if ((!negative && n >= Limit) || (negative && n > Limit)) return fail(Range);
  return negative ? static_cast<int>(-static_cast<int64_t>(n)) : static_cast<int>(n);
}

std::optional<bool> parseGoBool(std::string_view s, std::string& error) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  error = "strconv.ParseBool: parsing " + base::goQuote(s) + ": invalid syntax";
  return std::nullopt;
}

}  // namespace cli
