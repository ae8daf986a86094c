// Every accepted way of writing flags, checked through the values the hidden probe command prints.
#include <gtest/gtest.h>

#include "run_sample.hpp"

namespace {

struct Row {
  cli::Args args;  // after "probe"
  std::string parsed;
};

void PrintTo(const Row& row, std::ostream* os) {
  for (const auto& a : row.args) *os << '\'' << a << "' ";
}

class FlagForms : public testing::TestWithParam<Row> {};

TEST_P(FlagForms, ParseToTheExpectedValues) {
  cli::Args args{"probe"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const clitest::Outcome got = clitest::runSample(args);
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.out, "ran prog probe " + GetParam().parsed + "\n");
}

// The probe prints: [positionals] count= yes= all= name= tags=
INSTANTIATE_TEST_SUITE_P(
    Syntax, FlagForms,
    testing::Values(Row{{}, "[] count=0 yes=0 all=0 name= tags=[d1|d2]"},
                    Row{{"--name=x"}, "[] count=0 yes=0 all=0 name=x tags=[d1|d2]"},
                    Row{{"--name", "x"}, "[] count=0 yes=0 all=0 name=x tags=[d1|d2]"},
                    Row{{"-n", "x"}, "[] count=0 yes=0 all=0 name=x tags=[d1|d2]"},
                    Row{{"-nx"}, "[] count=0 yes=0 all=0 name=x tags=[d1|d2]"},
                    Row{{"-n=x"}, "[] count=0 yes=0 all=0 name=x tags=[d1|d2]"},
                    Row{{"--name="}, "[] count=0 yes=0 all=0 name= tags=[d1|d2]"},
                    Row{{"--name", "--count"}, "[] count=0 yes=0 all=0 name=--count tags=[d1|d2]"},
                    // Clusters: booleans stack, a value-taking shorthand eats the rest or the next word.
                    Row{{"-ya"}, "[] count=0 yes=1 all=1 name= tags=[d1|d2]"},
                    Row{{"-yac", "5"}, "[] count=5 yes=1 all=1 name= tags=[d1|d2]"},
                    Row{{"-yc5"}, "[] count=5 yes=1 all=0 name= tags=[d1|d2]"},
                    Row{{"-ynab"}, "[] count=0 yes=1 all=0 name=ab tags=[d1|d2]"},
                    // Booleans take a value only after "=".
                    Row{{"--yes=false"}, "[] count=0 yes=0 all=0 name= tags=[d1|d2]"},
                    Row{{"--yes", "false"}, "[false] count=0 yes=1 all=0 name= tags=[d1|d2]"},
                    Row{{"-y=false"}, "[] count=0 yes=0 all=0 name= tags=[d1|d2]"},
                    Row{{"--yes=T", "--all=0"}, "[] count=0 yes=1 all=0 name= tags=[d1|d2]"},
                    // Positionals interleave; "--" ends the flags; a lone "-" is positional.
                    Row{{"a", "--count", "3", "b"}, "[a|b] count=3 yes=0 all=0 name= tags=[d1|d2]"},
                    Row{{"--", "-y", "--count"}, "[-y|--count] count=0 yes=0 all=0 name= tags=[d1|d2]"},
                    Row{{"a", "--", "b", "--"}, "[a|b|--] count=0 yes=0 all=0 name= tags=[d1|d2]"},
                    Row{{"-", ""}, "[-|] count=0 yes=0 all=0 name= tags=[d1|d2]"},
                    Row{{"--count", "1", "--count", "2"}, "[] count=2 yes=0 all=0 name= tags=[d1|d2]"}));

INSTANTIATE_TEST_SUITE_P(
    Integers, FlagForms,
    testing::Values(Row{{"-c", "010"}, "[] count=8 yes=0 all=0 name= tags=[d1|d2]"},
                    Row{{"-c", "0x1F"}, "[] count=31 yes=0 all=0 name= tags=[d1|d2]"},
                    Row{{"-c", "0b101"}, "[] count=5 yes=0 all=0 name= tags=[d1|d2]"},
                    Row{{"-c", "0o17"}, "[] count=15 yes=0 all=0 name= tags=[d1|d2]"},
                    Row{{"-c", "1_000"}, "[] count=1000 yes=0 all=0 name= tags=[d1|d2]"},
                    Row{{"-c", "0x_ff"}, "[] count=255 yes=0 all=0 name= tags=[d1|d2]"},
                    Row{{"-c", "-5"}, "[] count=-5 yes=0 all=0 name= tags=[d1|d2]"},
                    Row{{"--count=+7"}, "[] count=7 yes=0 all=0 name= tags=[d1|d2]"},
                    Row{{"-c", "2147483647"}, "[] count=2147483647 yes=0 all=0 name= tags=[d1|d2]"},
                    Row{{"-c", "-2147483648"}, "[] count=-2147483648 yes=0 all=0 name= tags=[d1|d2]"}));

INSTANTIATE_TEST_SUITE_P(
    StringLists, FlagForms,
    testing::Values(Row{{"--tag", "a,b"}, "[] count=0 yes=0 all=0 name= tags=[a|b]"},
                    // The first use replaces the default, later uses append.
                    Row{{"--tag", "a", "-t", "b,c", "--tag=d"}, "[] count=0 yes=0 all=0 name= tags=[a|b|c|d]"},
                    Row{{"--tag", "\"x,y\",z"}, "[] count=0 yes=0 all=0 name= tags=[x,y|z]"},
                    Row{{"--tag", "\"say \"\"hi\"\"\""}, "[] count=0 yes=0 all=0 name= tags=[say \"hi\"]"},
                    Row{{"--tag="}, "[] count=0 yes=0 all=0 name= tags=[]"},
                    Row{{"--tag", "a,,b,"}, "[] count=0 yes=0 all=0 name= tags=[a||b|]"}));

TEST(FlagForms, OutOfRangeAndMalformedIntegersAreRejected) {
  for (const char* value : {"2147483648", "-2147483649", "99999999999999999999"}) {
    EXPECT_EQ(clitest::runSample({"probe", "-c", value}).error,
              std::string("invalid argument \"") + value + "\" for \"-c, --count\" flag: strconv.ParseInt: parsing \"" +
                  value + "\": value out of range");
  }
  for (const char* value : {"", "-", "0x", "08", "_1", "1_", "0b2", "1.5", " 1"}) {
    EXPECT_EQ(clitest::runSample({"probe", "-c", value}).error,
              std::string("invalid argument \"") + value + "\" for \"-c, --count\" flag: strconv.ParseInt: parsing \"" +
                  value + "\": invalid syntax");
  }
}

TEST(FlagForms, ChangedReportsOnlyFlagsGivenOnTheCommandLine) {
  cli::Command root("tool", "");
  int count = 0;
  std::string name;
  root.flags().addInt("count", &count, 3, "");
  root.flags().addString("name", &name, "n", "");
  EXPECT_EQ(count, 3);
  EXPECT_EQ(name, "n");
  root.run = [](cli::Command&, const cli::Args&) {};
  root.execute({"--count", "3"});
  EXPECT_TRUE(root.flags().changed("count"));
  EXPECT_FALSE(root.flags().changed("name"));
  EXPECT_FALSE(root.flags().changed("missing"));
}

}  // namespace
