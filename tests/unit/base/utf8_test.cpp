// The strict reading of UTF-8: which sequences are one code point and which are invalid bytes, at the
// edges of every length class, forwards and backwards, and the counts built on it.
#include <gtest/gtest.h>

#include <string>

#include "platform/base/utf8.hpp"

namespace {

TEST(Utf8, DecodesOnlyWellFormedSequences) {
  struct Row {
    std::string text;
    char32_t value;  // of the first code point
    size_t width;    // 1 with valid false: the first byte is invalid
    bool valid;
  };
  const Row rows[] = {
      {"a", U'a', 1, true},
      {std::string("\0", 1), 0, 1, true},
      {"\x7f", 0x7F, 1, true},
      {"\xc2\x80", 0x80, 2, true},
      {"\xdf\xbf", 0x7FF, 2, true},
      {"\xe0\xa0\x80", 0x800, 3, true},
      {"\xed\x9f\xbf", 0xD7FF, 3, true},
      {"\xee\x80\x80", 0xE000, 3, true},
      {"\xef\xbf\xbf", 0xFFFF, 3, true},
      {"\xf0\x90\x80\x80", 0x10000, 4, true},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
      {"\x80", 0x80, 1, false},                  // a continuation byte alone
      {"\xbf", 0xBF, 1, false},
      {"\xc0\xaf", 0xC0, 1, false},              // overlong '/'
      {"\xc1\xbf", 0xC1, 1, false},              // overlong U+007F
      {"\xe0\x9f\xbf", 0xE0, 1, false},          // overlong U+07FF
      {"\xf0\x8f\xbf\xbf", 0xF0, 1, false},      // overlong U+FFFF
      {"\xed\xa0\x80", 0xED, 1, false},          // U+D800, a surrogate
      {"\xed\xbf\xbf", 0xED, 1, false},          // U+DFFF
      {"\xf4\x90\x80\x80", 0xF4, 1, false},      // U+110000
      {"\xf5\x80\x80\x80", 0xF5, 1, false},      // no lead byte this high
      {"\xff", 0xFF, 1, false},
      {"\xe2\x82", 0xE2, 1, false},              // cut short
      {"\xe2\x82" "a", 0xE2, 1, false},          // interrupted
      {"\xf0\x9f\x98", 0xF0, 1, false},
  };
  for (const Row& row : rows) {
    const base::Rune rune = base::decodeRune(row.text, 0);
    EXPECT_EQ(rune.valid, row.valid) << testing::PrintToString(row.text);
    EXPECT_EQ(rune.width, row.width) << testing::PrintToString(row.text);
    EXPECT_EQ(rune.value, row.value) << testing::PrintToString(row.text);
    EXPECT_EQ(base::validUtf8(row.text), row.valid && row.width == row.text.size()) << testing::PrintToString(row.text);
  }
}

TEST(Utf8, CountsAndEncodes) {
  struct Row {
    std::string text;
    size_t runes;
  };
  const Row rows[] = {
      {"", 0},
      {"abc", 3},
      {"caf\xc3\xa9", 4},
      {"\xe2\x82\xac\xf0\x9f\x98\x80", 2},
      {"\xe2\x82" "a", 3},       // two invalid bytes and a letter
      {"\xed\xa0\x80", 3},       // a surrogate: three invalid bytes
      {"a\x80\x80" "b", 4},
  };
  for (const Row& row : rows) EXPECT_EQ(base::runeCount(row.text), row.runes) << testing::PrintToString(row.text);

  for (const char32_t r : {U'\0', U'a', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
                           char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string text;
    base::appendRune(text, r);
    const base::Rune back = base::decodeRune(text, 0);
    EXPECT_TRUE(back.valid) << static_cast<unsigned>(r);
    EXPECT_EQ(back.value, r);
    EXPECT_EQ(back.width, text.size());
  }
}

// Backwards, a well-formed last sequence is taken whole; otherwise only the last byte goes.
TEST(Utf8, DecodesTheLastCodePoint) {
  struct Row {
    std::string text;
    size_t width;
    bool valid;
  };
  const Row rows[] = {
      {"a", 1, true},
      {"ab\xc3\xa9", 2, true},
      {"\xe2\x82\xac", 3, true},
      {"x\xf0\x9f\x98\x80", 4, true},
      {"\x80", 1, false},
      {"\xe2\x82", 1, false},           // cut short
      {"a\xc3\xa9\xa9", 1, false},       // one continuation byte too many
      {"\xed\xa0\x80", 1, false},        // surrogate
      {"\x80\x80\x80\x80\x80", 1, false},
      {"\xc0\xaf", 1, false},
  };
  for (const Row& row : rows) {
    const base::Rune rune = base::decodeLastRune(row.text);
    EXPECT_EQ(rune.width, row.width) << testing::PrintToString(row.text);
    EXPECT_EQ(rune.valid, row.valid) << testing::PrintToString(row.text);
  }
}

}  // namespace
