// Help text, byte for byte, and every way of asking for it.
#include <gtest/gtest.h>

#include "run_sample.hpp"

namespace {

const std::string RootUsageHead =
    "Usage:\n"
    "  prog [command]\n"
    "\n"
    "Available Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  cron        Manage scheduled jobs\n"
    "  help        Help about any command\n"
    "  routing     Show or set where traffic goes\n"
    "  service     Manage long-running services\n"
    "  status      Is this machine connected?\n"
    "  stop        Stop everything\n"
    "\n";
const std::string RootUsageTail = "\nUse \"prog [command] --help\" for more information about a command.\n";

const std::string RootHelp = "Operate the sample workspace\n\n" + RootUsageHead +
                              "Flags:\n"
                              "  -h, --help      help for prog\n"
                              "      --json      machine-readable output\n"
                              "  -v, --version   version for prog\n" +
                              RootUsageTail;

const std::string ServiceHelp =
    "Manage long-running services\n"
    "\n"
    "Usage:\n"
    "  prog service [command]\n"
    "\n"
    "Available Commands:\n"
    "  create      Register a service and start it\n"
    "  list        List services\n"
    "  remove      Stop and forget a service\n"
    "\n"
    "Flags:\n"
    "  -h, --help           help for service\n"
    "      --state string   state directory\n"
    "\n"
    "Global Flags:\n"
    "      --json   machine-readable output\n"
    "\n"
    "Use \"prog service [command] --help\" for more information about a command.\n";

const std::string RuleAddHelp =
    "Add a rule; yours win over packs\n"
    "\n"
    "Usage:\n"
    "  prog routing rule add [flags]\n"
    "\n"
    "Examples:\n"
    "  prog routing rule add --suffix example.com\n"
    "  prog routing rule add --cidr 10.0.0.0/8 --via direct\n"
    "\n"
    "Flags:\n"
    "      --cidr strings     IP or CIDR\n"
    "      --domain strings   exact domain\n"
    "      --file path        read rules from path\n"
    "  -h, --help             help for add\n"
    "      --log              log matches (default true)\n"
    "      --suffix strings   domain suffix (default [corp.example,internal])\n"
    "      --via string       worker | direct | block (default \"worker\")\n"
    "      --weight int       rule weight (default 20)\n"
    "\n"
    "Global Flags:\n"
    "      --json           machine-readable output\n"
    "      --state string   state directory\n";

// A runnable command with subcommands shows both use lines.
const std::string RoutingHelp =
    "Show or set where traffic goes\n"
    "\n"
    "Usage:\n"
    "  prog routing [direct|smart|global] [flags]\n"
    "  prog routing [command]\n"
    "\n"
    "Available Commands:\n"
    "  rule        Add or remove your own rules\n"
    "\n"
    "Flags:\n"
    "  -h, --help           help for routing\n"
    "      --state string   state directory\n"
    "\n"
    "Global Flags:\n"
    "      --json   machine-readable output\n"
    "\n"
    "Use \"prog routing [command] --help\" for more information about a command.\n";

struct Row {
  cli::Args args;
  std::string out;
};

void PrintTo(const Row& row, std::ostream* os) {
  for (const auto& a : row.args) *os << '\'' << a << "' ";
}

class HelpTable : public testing::TestWithParam<Row> {};

TEST_P(HelpTable, PrintsHelpAndSucceeds) {
  const clitest::Outcome got = clitest::runSample(GetParam().args);
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.out, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, HelpTable,
    testing::Values(Row{{}, RootHelp}, Row{{"--help"}, RootHelp}, Row{{"-h"}, RootHelp},
                    Row{{"help"}, RootHelp},
                    // A group alone, or with a word that is not one of its subcommands.
                    Row{{"service"}, ServiceHelp}, Row{{"service", "bogus", "--state", "x"}, ServiceHelp},
                    Row{{"service", "-h"}, ServiceHelp}, Row{{"help", "service"}, ServiceHelp},
                    Row{{"help", "service", "bogus"}, ServiceHelp},
                    Row{{"routing", "rule", "add", "--help"}, RuleAddHelp},
                    Row{{"help", "routing", "rule", "add"}, RuleAddHelp},
                    Row{{"routing", "--help", "smart"}, RoutingHelp},
                    // --help wins over --version.
                    Row{{"--version", "--help"}, RootHelp},
                    // An unknown topic: the root's usage without its -h and -v lines.
                    Row{{"help", "bogus"}, "Unknown help topic [`bogus`]\n" + RootUsageHead +
                                               "Flags:\n      --json   machine-readable output\n" + RootUsageTail},
                    Row{{"help", "a", "b`c"}, "Unknown help topic [`a` \"b`c\"]\n" + RootUsageHead +
                                                  "Flags:\n      --json   machine-readable output\n" +
                                                  RootUsageTail}));

TEST(Help, FlagBeforeTheCommandWordStillFindsTheCommand) {
  // "--json" is a known boolean, so "status" is the command and its own help is shown.
  const clitest::Outcome got = clitest::runSample({"--json", "--help", "status"});
  EXPECT_EQ(got.out,
            "Is this machine connected?\n\nUsage:\n  prog status [flags]\n\nFlags:\n  -h, --help   help for status\n"
            "\nGlobal Flags:\n      --json   machine-readable output\n");
}

TEST(Help, HiddenCommandsAreLeftOutButKeepTheirOwnHelp) {
  const clitest::Outcome got = clitest::runSample({"probe", "--help"});
  EXPECT_EQ(got.out,
            "Print parsed flags\n"
            "\n"
            "Usage:\n"
            "  prog probe [flags]\n"
            "\n"
            "Flags:\n"
            "  -a, --all           everything\n"
            "  -c, --count int     how many\n"
            "  -h, --help          help for probe\n"
            "  -n, --name string   who to greet\n"
            "  -t, --tag strings   tags (default [d1,d2])\n"
            "  -y, --yes           confirm\n"
            "\n"
            "Global Flags:\n"
            "      --json   machine-readable output\n");
  EXPECT_EQ(RootHelp.find("probe"), std::string::npos);
  EXPECT_EQ(RootHelp.find("route "), std::string::npos);
}

TEST(Help, LongTextMultilineUsageAndShorthandConflicts) {
  cli::Command root("tool", "short text");
  root.longText = "Long text\nover two lines.  \n\n";
  root.run = [](cli::Command&, const cli::Args&) {};
  std::string host;
  bool hidden = false;
  // Taking -h leaves --help without a shorthand. A flag without a usage text keeps its padding.
  root.flags().addString("host", &host, "localhost", "server name\nor address", 'h');
  root.flags().addBool("hidden-files", &hidden, false, "");
  EXPECT_EQ(root.helpText(),
            "Long text\nover two lines.\n"
            "\n"
            "Usage:\n"
            "  tool [flags]\n"
            "\n"
            "Flags:\n"
            "      --help           help for tool\n"
            "      --hidden-files   \n"
            "  -h, --host string    server name\n"
            "                       or address (default \"localhost\")\n");
  std::ostringstream out;
  root.setOutput(out);
  root.execute({"--help"});
  EXPECT_EQ(out.str(), root.helpText());
}

TEST(Help, CompletionGroupAndShellSubcommands) {
  const clitest::Outcome group = clitest::runSample({"completion"});
  EXPECT_NE(group.out.find("Usage:\n  prog completion [command]\n\nAvailable Commands:\n"
                           "  bash        Generate the autocompletion script for bash\n"
                           "  fish        Generate the autocompletion script for fish\n"
                           "  zsh         Generate the autocompletion script for zsh\n\n"),
            std::string::npos)
      << group.out;
  const clitest::Outcome bash = clitest::runSample({"completion", "bash", "--help"});
  // The shell subcommands take no words, so their use line has no "[flags]".
  EXPECT_NE(bash.out.find("Usage:\n  prog completion bash\n\nFlags:\n  -h, --help              help for bash\n"
                          "      --no-descriptions   disable completion descriptions\n"),
            std::string::npos)
      << bash.out;
}

}  // namespace
