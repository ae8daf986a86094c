// Quoting and CSV helpers whose exact output reaches users through error messages and help.
#include <gtest/gtest.h>

#include "platform/cli/csv_record.hpp"
#include "platform/cli/go_text.hpp"

namespace {

TEST(GoText, QuoteEscapesLikeGo) {
  const std::pair<std::string, std::string> rows[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {std::string("nul\0", 4), "\"nul\\x00\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable UTF-8 stays
      {"\xc2\x85", "\"\\u0085\""},                                    // C1 control
      {"\xe2\x80\xa8", "\"\\u2028\""},                                // line separator
      {"\xff" "a\xc3", "\"\\xffa\\xc3\""},                            // invalid UTF-8 bytes
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},                        // encoded surrogate
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(cli::goQuote(in), want) << in;
}

TEST(GoText, QuoteByteAndBackquoteList) {
  EXPECT_EQ(cli::goQuoteByte('x'), "'x'");
  EXPECT_EQ(cli::goQuoteByte('\''), "'\\''");
  EXPECT_EQ(cli::goQuoteByte('"'), "'\"'");
  EXPECT_EQ(cli::goQuoteByte('\n'), "'\\n'");
  EXPECT_EQ(cli::goQuoteByte(0xe9), "'\xc3\xa9'");
  EXPECT_EQ(cli::goBackquoteList({}), "[]");
  EXPECT_EQ(cli::goBackquoteList({"a b", "tab\there", "x`y", "nl\n"}), "[`a b` `tab\there` \"x`y\" \"nl\\n\"]");
}

TEST(Csv, ReadsOneRecordWithQuoting) {
  const std::pair<std::string, std::vector<std::string>> rows[] = {
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {" a , b ", {" a ", " b "}},
      {"\"a,b\",c", {"a,b", "c"}},
      {"\"\",x", {"", "x"}},
      {"\"multi\nline\",z", {"multi\nline", "z"}},
      {"a,b\nc,d", {"a", "b"}},  // only the first record counts
      {"\n\nx", {"x"}},          // empty lines are skipped
      {"a\r\n", {"a"}},
  };
  for (const auto& [in, want] : rows) {
    std::string error;
    const auto got = cli::readCsvRecord(in, error);
    ASSERT_TRUE(got) << in << ": " << error;
    EXPECT_EQ(*got, want) << in;
  }
}

TEST(Csv, ReportsWhereQuotingBreaks) {
  const std::pair<std::string, std::string> rows[] = {
      {"ab\"c", "parse error on line 1, column 3: bare \" in non-quoted-field"},
      {"x,\"a\"b", "parse error on line 1, column 5: extraneous or missing \" in quoted-field"},
      {"\"abc", "parse error on line 1, column 5: extraneous or missing \" in quoted-field"},
      {"\"a\nb\"c", "record on line 1; parse error on line 2, column 2: extraneous or missing \" in quoted-field"},
      {"\n", "EOF"},
  };
  for (const auto& [in, want] : rows) {
    std::string error;
    EXPECT_FALSE(cli::readCsvRecord(in, error)) << in;
    EXPECT_EQ(error, want) << in;
  }
}

TEST(Csv, WritesDefaultsTheWayTheyAreRead) {
  EXPECT_EQ(cli::writeCsvRecord({}), "");
  EXPECT_EQ(cli::writeCsvRecord({"a", "b"}), "a,b");
  EXPECT_EQ(cli::writeCsvRecord({"a,b", "say \"hi\"", " lead", ""}), "\"a,b\",\"say \"\"hi\"\"\",\" lead\",");
  const std::vector<std::string> fields{"x,y", "z\"", " plain", "\n"};
  std::string error;
  EXPECT_EQ(cli::readCsvRecord(cli::writeCsvRecord(fields), error), fields);
}

}  // namespace
