// Go-compatible quoting and number parsing, so messages read exactly like those of Go-built tools.
#include "platform/cli/go_text.hpp"

#include <cstdint>

namespace cli {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr uint32_t kBadRune = 0xFFFFFFFF;

// Decodes one UTF-8 sequence at s[i]; returns kBadRune (width 1) for anything malformed.
uint32_t decodeRune(std::string_view s, size_t i, size_t& width) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  width = 1;
  if (b0 < 0x80) return b0;
  size_t len = 0;
  uint32_t r = 0;
  uint32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return kBadRune;
  }
  if (i + len > s.size()) return kBadRune;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return kBadRune;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kBadRune;
  width = len;
  return r;
}

void appendUtf8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Close to Go's unicode.IsPrint: controls, format characters, separators other than the plain
// space, private use and non-characters are escaped.
bool isPrintable(uint32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0 || r == 0xAD) return false;
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F)) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || (r & 0xFFFE) == 0xFFFE) return false;
  return r < 0xF0000;
}

void appendEscapedRune(std::string& out, uint32_t r, char quote) {
  if (r == static_cast<uint32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (isPrintable(r)) {
    appendUtf8(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    out += kHex[r >> 4];
    out += kHex[r & 0xF];
    return;
  }
  const bool wide = r >= 0x10000;
  out += wide ? "\\U" : "\\u";
  for (int shift = wide ? 28 : 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
}

bool canBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t width = 0;
    const uint32_t r = decodeRune(s, i, width);
    i += width;
    if (r == kBadRune || r == 0xFEFF) return false;
    if ((r < 0x20 && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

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

std::string goQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t width = 0;
    const uint32_t r = decodeRune(s, i, width);
    if (r == kBadRune) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      appendEscapedRune(out, r, '"');
    }
    i += width;
  }
  out += '"';
  return out;
}

std::string goQuoteByte(unsigned char c) {
  std::string out = "'";
  appendEscapedRune(out, c, '\'');
  out += '\'';
  return out;
}

std::string goBackquoteList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += canBackquote(items[i]) ? "`" + items[i] + "`" : goQuote(items[i]);
  }
  out += ']';
  return out;
}

std::optional<int> parseGoInt(std::string_view text, std::string& error) {
  auto fail = [&](const char* why) -> std::optional<int> {
    error = "strconv.ParseInt: parsing " + goQuote(text) + ": " + why;
    return std::nullopt;
  };
  constexpr const char* kSyntax = "invalid syntax";
  constexpr const char* kRange = "value out of range";
  std::string_view s = text;
  if (s.empty()) return fail(kSyntax);
  const bool negative = s[0] == '-';
  if (s[0] == '+' || s[0] == '-') {
    s.remove_prefix(1);
    if (s.empty()) return fail(kSyntax);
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
  constexpr uint64_t kMaxMagnitude = 0xFFFFFFFFull;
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
      return fail(kSyntax);
    }
    if (d >= base) return fail(kSyntax);
    n = n * base + d;
    if (n > kMaxMagnitude) return fail(kRange);
  }
  if (underscores && !underscoresOk(text)) return fail(kSyntax);
  constexpr uint64_t kLimit = 0x80000000ull;
  if ((!negative && n >= kLimit) || (negative && n > kLimit)) return fail(kRange);
  return negative ? static_cast<int>(-static_cast<int64_t>(n)) : static_cast<int>(n);
}

std::optional<bool> parseGoBool(std::string_view s, std::string& error) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  error = "strconv.ParseBool: parsing " + goQuote(s) + ": invalid syntax";
  return std::nullopt;
}

}  // namespace cli
