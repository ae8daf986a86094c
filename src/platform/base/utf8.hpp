// UTF-8 in its strict form, the one reading of text every layer shares: a sequence is well formed
// only in its shortest encoding, never encodes a surrogate (U+D800 to U+DFFF) and stays at or below
// U+10FFFF. Anything else is one invalid byte, so a scan always moves on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

struct Rune {
  char32_t value = 0;  // the code point; the byte's own value when not valid
  size_t width = 1;    // the bytes it takes: 1 for an invalid byte
  bool valid = false;
};

// The code point that starts at s[at] (at < s.size()).
Rune decodeRune(std::string_view s, size_t at);

// The code point that ends `s` (not empty): a well-formed sequence, or else its last byte alone.
Rune decodeLastRune(std::string_view s);

bool validUtf8(std::string_view s);

// Code points in `s`, each invalid byte counting as one.
size_t runeCount(std::string_view s);

// The encoding of code point `r` (at most U+10FFFF) appended to `out`.
void appendRune(std::string& out, char32_t r);

}  // namespace base
