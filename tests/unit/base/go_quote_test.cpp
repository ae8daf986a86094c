// Quoting for messages: Go's escapes byte for byte, with nothing that could steer a terminal or hide
// text (controls, bidirectional and zero-width characters, invalid UTF-8) left raw.
#include <gtest/gtest.h>

#include "platform/base/go_quote.hpp"

namespace {

TEST(GoQuote, EscapesLikeGo) {
  const std::pair<std::string, std::string> rows[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"it's", "\"it's\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x01\x1b\x7f", 3), "\"\\x01\\x1b\\x7f\""},
      {std::string("nul\0", 4), "\"nul\\x00\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable UTF-8 stays
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                  // and beyond the first plane
      {"\xc2\x85", "\"\\u0085\""},                                    // C1 control
      {"\xc2\xa0", "\"\\u00a0\""},                                    // no-break space
      {"\xc2\xad", "\"\\u00ad\""},                                    // soft hyphen
      {"\xe2\x80\x8b", "\"\\u200b\""},                                // zero-width space
      {"\xe2\x80\xa8", "\"\\u2028\""},                                // line separator
      {"a\xe2\x80\xae" "b", "\"a\\u202eb\""},                         // right-to-left override
      {"\xe2\x81\xa6", "\"\\u2066\""},                                // left-to-right isolate
      {"\xd8\x9c", "\"\\u061c\""},                                    // Arabic letter mark
      {"\xe2\x80\x83", "\"\\u2003\""},                                // em space
      {"\xe3\x80\x80", "\"\\u3000\""},                                // ideographic space
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},                        // language tag
      {"\xef\xbb\xbf", "\"\\ufeff\""},                                // byte order mark
      {"\xee\x80\x80", "\"\\ue000\""},                                // private use
      {"\xf4\x8f\xbf\xbf", "\"\\U0010ffff\""},                        // non-character
      {"\xff" "a\xc3", "\"\\xffa\\xc3\""},                            // invalid UTF-8 bytes
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},                        // encoded surrogate
      {"\xc0\xaf", "\"\\xc0\\xaf\""},                                 // overlong '/'
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(base::goQuote(in), want) << testing::PrintToString(in);
}

TEST(GoQuote, BytesAndBackquotedLists) {
  EXPECT_EQ(base::goQuoteByte('x'), "'x'");
  EXPECT_EQ(base::goQuoteByte('\''), "'\\''");
  EXPECT_EQ(base::goQuoteByte('"'), "'\"'");
  EXPECT_EQ(base::goQuoteByte('\n'), "'\\n'");
  EXPECT_EQ(base::goQuoteByte(0xe9), "'\xc3\xa9'");
  EXPECT_EQ(base::goBackquoteList({}), "[]");
  EXPECT_EQ(base::goBackquoteList({"a b", "tab\there", "x`y", "nl\n", "\xff", "\xef\xbb\xbf"}),
            "[`a b` `tab\there` \"x`y\" \"nl\\n\" \"\\xff\" \"\\ufeff\"]");
}

}  // namespace
