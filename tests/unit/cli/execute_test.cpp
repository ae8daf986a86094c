// Command lookup, argument checks, required flags, version and the exact error texts.
#include <gtest/gtest.h>

#include "run_sample.hpp"

namespace {

struct Row {
  cli::Args args;
  std::string out;
  std::string error;
};

void PrintTo(const Row& row, std::ostream* os) {
  for (const auto& a : row.args) *os << '\'' << a << "' ";
}

class ExecuteTable : public testing::TestWithParam<Row> {};

TEST_P(ExecuteTable, PrintsAndThrowsExactly) {
  const Row& row = GetParam();
  const clitest::Outcome got = clitest::runSample(row.args);
  EXPECT_EQ(got.error, row.error);
  EXPECT_EQ(got.out, row.out);
}

const std::string DidYouMean = "\n\nDid you mean this?\n";

INSTANTIATE_TEST_SUITE_P(
    UnknownCommands, ExecuteTable,
    testing::Values(
        Row{{"bogus"}, "", "unknown command \"bogus\" for \"prog\""},
        Row{{"statsu"}, "", "unknown command \"statsu\" for \"prog\"" + DidYouMean + "\tstatus\n"},
        // Prefix matches and distance matches, in registration order (cron before completion).
        Row{{"sta"}, "", "unknown command \"sta\" for \"prog\"" + DidYouMean + "\tstatus\n\tstop\n"},
        Row{{"co"}, "", "unknown command \"co\" for \"prog\"" + DidYouMean + "\tcron\n\tcompletion\n"},
        Row{{"STATU"}, "", "unknown command \"STATU\" for \"prog\"" + DidYouMean + "\tstatus\n"},
        Row{{"Serv"}, "", "unknown command \"Serv\" for \"prog\"" + DidYouMean + "\tservice\n"},
        // Hidden commands and `help` are never suggested.
        Row{{"rout"}, "", "unknown command \"rout\" for \"prog\"" + DidYouMean + "\trouting\n"},
        Row{{"hel"}, "", "unknown command \"hel\" for \"prog\""},
        Row{{"say \"hi\"\n"}, "", "unknown command \"say \\\"hi\\\"\\n\" for \"prog\""},
        // An unknown flag is assumed to take a value while looking commands up.
        Row{{"--bogus", "service", "list"}, "", "unknown command \"list\" for \"prog\""},
        Row{{"service", "--bogus", "list"}, "", "unknown flag: --bogus"},
        Row{{"completion", "bash", "extra"}, "", "unknown command \"extra\" for \"prog completion bash\""}));

INSTANTIATE_TEST_SUITE_P(
    ArgumentsAndRequiredFlags, ExecuteTable,
    testing::Values(
        // Argument counts are checked before required flags.
        Row{{"service", "create"}, "", "accepts 1 arg(s), received 0"},
        Row{{"service", "create", "a", "b", "--command", "x"}, "", "accepts 1 arg(s), received 2"},
        Row{{"service", "create", "web"}, "", "required flag(s) \"command\" not set"},
        Row{{"cron", "add", "job"}, "", "required flag(s) \"command\", \"schedule\" not set"},
        Row{{"cron", "add", "job", "--schedule", "@daily"}, "", "required flag(s) \"command\" not set"},
        Row{{"routing", "a", "b"}, "", "accepts at most 1 arg(s), received 2"},
        Row{{"routing", "smart", "--state", "/s"}, "ran prog routing [smart] state=/s\n", ""},
        Row{{"service", "create", "web", "--command", "sleep 1", "--state", "/s"},
            "ran prog service create [web] command=sleep 1 cwd= restart=always state=/s\n", ""},
        // A leaf without an argument check ignores extra words.
        Row{{"service", "list", "extra"}, "ran prog service list [extra]\n", ""},
        Row{{"--json", "status"}, "ran prog status [] json\n", ""},
        Row{{"status", "--json=false"}, "ran prog status []\n", ""},
        // Hidden commands still run, including a hidden group with an action.
        Row{{"route", "x"}, "ran prog route [x]\n", ""},
        Row{{"route", "mode", "smart"}, "ran prog route mode [smart]\n", ""}));

INSTANTIATE_TEST_SUITE_P(
    FlagErrors, ExecuteTable,
    testing::Values(
        Row{{"--bogus"}, "", "unknown flag: --bogus"},
        Row{{"probe", "-x"}, "", "unknown shorthand flag: 'x' in -x"},
        Row{{"probe", "-xy"}, "", "unknown shorthand flag: 'x' in -xy"},
        Row{{"probe", "-yx"}, "", "unknown shorthand flag: 'x' in -x"},
        Row{{"probe", "--count"}, "", "flag needs an argument: --count"},
        Row{{"probe", "-c"}, "", "flag needs an argument: 'c' in -c"},
        Row{{"probe", "-yc"}, "", "flag needs an argument: 'c' in -c"},
        Row{{"probe", "--count", "abc"}, "",
            "invalid argument \"abc\" for \"-c, --count\" flag: strconv.ParseInt: parsing \"abc\": invalid syntax"},
        Row{{"probe", "-c2147483648"}, "",
            "invalid argument \"2147483648\" for \"-c, --count\" flag: strconv.ParseInt: parsing \"2147483648\": "
            "value out of range"},
        Row{{"cron", "history", "job", "--limit=1__0"}, "",
            "invalid argument \"1__0\" for \"--limit\" flag: strconv.ParseInt: parsing \"1__0\": invalid syntax"},
        Row{{"probe", "--yes=maybe"}, "",
            "invalid argument \"maybe\" for \"-y, --yes\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
        Row{{"probe", "-t", "a\"b"}, "",
            "invalid argument \"a\\\"b\" for \"-t, --tag\" flag: parse error on line 1, column 2: bare \" in "
            "non-quoted-field"},
        Row{{"probe", "--tag=\"ab"}, "",
            "invalid argument \"\\\"ab\" for \"-t, --tag\" flag: parse error on line 1, column 4: extraneous or "
            "missing \" in quoted-field"},
        Row{{"probe", "---x"}, "", "bad flag syntax: ---x"},
        Row{{"probe", "--=x"}, "", "bad flag syntax: --=x"},
        // Flag errors come before help: --help does not rescue a bad flag.
        Row{{"probe", "--help", "--bogus"}, "", "unknown flag: --bogus"}));

INSTANTIATE_TEST_SUITE_P(
    Version, ExecuteTable,
    testing::Values(Row{{"--version"}, "prog version 1.2.3\n", ""},
                    Row{{"-v"}, "prog version 1.2.3\n", ""},
                    Row{{"service", "--version"}, "", "unknown flag: --version"},
                    Row{{"service", "-v"}, "", "unknown shorthand flag: 'v' in -v"}));

TEST(Execute, HelpFlagSkipsActionChecksAndRequiredFlags) {
  const clitest::Outcome got = clitest::runSample({"service", "create", "--help"});
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.out.rfind("Register a service and start it\n\nUsage:\n  prog service create NAME [flags]\n", 0), 0u)
      << got.out;
  EXPECT_EQ(got.out.find("ran "), std::string::npos);
}

TEST(Execute, ActionErrorsPassThroughUntouched) {
  auto root = clitest::sampleTree();
  root->addCommand("fail", "Always fails").run = [](cli::Command&, const cli::Args&) {
    throw std::runtime_error("disk full");
  };
  std::ostringstream out;
  root->setOutput(out);
  EXPECT_THROW(
      {
        try {
          root->execute({"fail"});
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "disk full");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(out.str(), "");
}

TEST(Execute, RootWithoutSubcommandsAcceptsWordsAndGetsNoHelpCommand) {
  cli::Command root("solo", "A single command");
  std::string seen;
  root.run = [&](cli::Command&, const cli::Args& args) { seen = args.empty() ? "" : args[0]; };
  std::ostringstream out;
  root.setOutput(out);
  root.execute({"help"});
  EXPECT_EQ(seen, "help");
  EXPECT_TRUE(root.commands().empty());
  EXPECT_EQ(root.helpText(), "A single command\n\nUsage:\n  solo [flags]\n\nFlags:\n  -h, --help   help for solo\n");
}

}  // namespace
