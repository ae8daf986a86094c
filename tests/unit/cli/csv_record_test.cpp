// CSV helpers whose exact output reaches users through error messages and help.
#include <gtest/gtest.h>

#include "platform/cli/csv_record.hpp"

namespace {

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
