// Decoding by the table of well-formed byte sequences: the second byte's range depends on the first,
// which is what rules out overlong forms, surrogates and values past U+10FFFF in one place.
#include "platform/base/utf8.hpp"

namespace base {

Rune decodeRune(std::string_view s, size_t at) {
  const auto lead = static_cast<unsigned char>(s[at]);
  Rune rune{lead, 1, lead < 0x80};
  size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // below: overlong
    if (lead == 0xED) high = 0x9F;  // above: surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // below: overlong
    if (lead == 0xF4) high = 0x8F;  // above: past U+10FFFF
  } else {
    return rune;
  }
  if (s.size() - at < length) return rune;
  for (size_t k = 1; k < length; ++k) {
    const auto byte = static_cast<unsigned char>(s[at + k]);
    if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF)) return rune;
    value = value << 6 | (byte & 0x3F);
  }
  return Rune{value, length, true};
}

Rune decodeLastRune(std::string_view s) {
  // A sequence is at most four bytes long: look back for its lead byte that far and no further.
  const size_t limit = s.size() < 4 ? s.size() : 4;
  for (size_t back = 1; back <= limit; ++back) {
    const size_t at = s.size() - back;
    if ((static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) continue;
    const Rune rune = decodeRune(s, at);
    if (rune.valid && rune.width == back) return rune;
    break;
  }
  return decodeRune(s, s.size() - 1);
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const Rune rune = decodeRune(s, i);
    if (!rune.valid) return false;
    i += rune.width;
  }
  return true;
}

size_t runeCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); i += decodeRune(s, i).width) ++count;
  return count;
}

void appendRune(std::string& out, char32_t r) {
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

}  // namespace base
