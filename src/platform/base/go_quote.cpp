// Escapes chosen the way Go's strconv chooses them, so messages read exactly like those of Go-built
// tools.
#include "platform/base/go_quote.hpp"

#include "platform/base/utf8.hpp"

namespace base {
namespace {

// Walks text one rune at a time and decides how each is shown. goQuote sends valid runes to
// appendEscapedRune, which tries the delimiter and backslash, then printable text, the named
// escapes and at last numeric ones; bytes that do not decode go straight to \xNN. goQuoteByte
// takes the same path with a single quote as delimiter. goBackquoteList puts an item out raw only
// if canBackquote accepts it, and otherwise hands it to goQuote.
constexpr char Hex[] = "0123456789abcdef";

// Close to Go's unicode.IsPrint: controls, format characters (the bidirectional ones among them),
// separators other than the plain space, private use and non-characters are escaped.
bool isPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r <= 0xA0 || r == 0xAD || r == 0x061C || r == 0x1680 || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if ((r >= 0x2028 && r <= 0x202F) || r == 0x205F || (r >= 0x2060 && r <= 0x206F) || r == 0x3000) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  // The mask drops the plane number and the lowest bit, so the last two code points of every plane
  // match: 0x1FFFE and 0x1FFFF both give 0xFFFE.
  if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || (r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;  // tag characters
  return r < 0xF0000;
}

void appendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += Hex[b >> 4];
  out += Hex[b & 0xF];
}

void appendEscapedRune(std::string& out, char32_t r, char quote) {
  // Only the delimiter in use is escaped: goQuote leaves ' as it is, and goQuoteByte leaves ".
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (isPrintable(r)) {
    appendRune(out, r);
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
    appendHexByte(out, static_cast<unsigned char>(r));
    return;
  }
  const bool wide = r >= 0x10000;
  out += wide ? "\\U" : "\\u";
  for (int shift = wide ? 28 : 12; shift >= 0; shift -= 4) out += Hex[(r >> shift) & 0xF];
}

bool canBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const Rune rune = decodeRune(s, i);
    i += rune.width;
    if (!rune.valid || rune.value == 0xFEFF) return false;
    if ((rune.value < 0x20 && rune.value != '\t') || rune.value == '`' || rune.value == 0x7F) return false;
  }
  return true;
}

}  // namespace

std::string goQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const Rune rune = decodeRune(s, i);
    if (rune.valid) {
      appendEscapedRune(out, rune.value, '"');
    } else {
      appendHexByte(out, static_cast<unsigned char>(s[i]));
    }
    i += rune.width;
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

}  // namespace base
