// The program's entry point and command tree as a user meets them: version, help, parse errors,
// exit statuses, and the one error line.
#include <gtest/gtest.h>

#include "tests/support/process.hpp"

namespace {

using testsupport::ProcessOptions;
using testsupport::ProcessResult;

ProcessResult tarnwick(const std::vector<std::string>& args, ProcessOptions options = {}) {
  options.unsetEnv = {"TARNWICK_CONTROL_URL", "TARNWICK_DL_URL", "TARNWICK_RELEASE_PUBKEY"};
  options.env.emplace_back("TARNWICK_AGENT_SOCKET", "/nonexistent/agent.sock");
  return testsupport::runProcess(TW_TARNWICK_BINARY, args, options);
}

TEST(Shell, ErrorsGiveOneLineAndStatus) {
  struct Row {
    std::vector<std::string> args;
    int status;
    const char* err;
  };
  const Row rows[] = {
      {{"bogus"}, 5, "tarnwick: unknown command \"bogus\" for \"tarnwick\"\n"},
      {{"service", "status"}, 5, "tarnwick: accepts 1 arg(s), received 0\n"},
      {{"service", "status", "a", "b"}, 5, "tarnwick: accepts 1 arg(s), received 2\n"},
      {{"service", "create", "web"}, 5, "tarnwick: required flag(s) \"command\" not set\n"},
      {{"cron", "add", "job"}, 5, "tarnwick: required flag(s) \"command\", \"schedule\" not set\n"},
      {{"routing", "pack", "ai"}, 5, "tarnwick: accepts 2 arg(s), received 1\n"},
      {{"network", "proxy", "tun"}, 5, "tarnwick: accepts at most 1 arg(s), received 2\n"},
      {{"status", "--bogus"}, 5, "tarnwick: unknown flag: --bogus\n"},
      {{"status", "-x"}, 5, "tarnwick: unknown shorthand flag: 'x' in -x\n"},
      {{"service", "create", "web", "--command"}, 5, "tarnwick: flag needs an argument: --command\n"},
      {{"cron", "history", "job", "--limit", "abc"}, 5,
       "tarnwick: invalid argument \"abc\" for \"--limit\" flag: strconv.ParseInt: parsing \"abc\": invalid syntax\n"},
      {{"service", "remove", "web", "--yes=maybe"}, 5,
       "tarnwick: invalid argument \"maybe\" for \"--yes\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax\n"},
      {{"status", "--version"}, 5, "tarnwick: unknown flag: --version\n"},
      {{"devices", "revoke"}, 5, "tarnwick: accepts 1 arg(s), received 0\n"},
      {{"menu"}, 6, "tarnwick: not implemented yet\n"},
      {{"info"}, 5,
       "tarnwick: cannot reach the Tarnwick agent (the agent may still be starting; check again shortly)\n"},
  };
  for (const auto& row : rows) {
    auto r = tarnwick(row.args);
    EXPECT_EQ(r.status, row.status) << row.args[0] << " " << r.err;
    EXPECT_EQ(r.err, row.err) << row.args[0];
    EXPECT_EQ(r.out, "") << row.args[0];
  }
}

TEST(Shell, SuggestionsFollowTheUnknownCommand) {
  auto r = tarnwick({"statsu"});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, "tarnwick: unknown command \"statsu\" for \"tarnwick\"\n\nDid you mean this?\n\tstatus\n");
  EXPECT_EQ(r.out, "");
}

TEST(Shell, VersionAndHelpSucceed) {
  for (const char* flag : {"--version", "-v"}) {
    auto r = tarnwick({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "tarnwick version 0.2.5+ff211a8\n");
    EXPECT_EQ(r.err, "");
  }

  // No arguments and no terminal: the root's help, not the menu; likewise with only --json.
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--json"}}) {
    auto r = tarnwick(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Operate this Tarnwick workspace\n\nUsage:\n  tarnwick [command]\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\n  status "), std::string::npos);
    EXPECT_NE(r.out.find("\n  routing "), std::string::npos);
    EXPECT_EQ(r.out.find("\n  route "), std::string::npos) << "hidden commands stay out of the listing";
    EXPECT_EQ(r.err, "");
  }

  // Groups print their help and succeed, alone or with a word that is not theirs.
  for (const auto& args : {std::vector<std::string>{"service"}, std::vector<std::string>{"service", "bogus"},
                           std::vector<std::string>{"routing", "rule"}}) {
    auto r = tarnwick(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_NE(r.out.find("Available Commands:"), std::string::npos) << r.out;
  }
}

TEST(Shell, HelpShowsTextsFlagsAndEnvironmentDefaults) {
  ProcessOptions options;
  options.env = {{"TARNWICK_CONTROL_URL", "https://control.example.test"}};
  auto login = testsupport::runProcess(TW_TARNWICK_BINARY, {"login", "--help"}, options);
  EXPECT_EQ(login.status, 0);
  EXPECT_NE(login.out.find("pin a specific control plane URL (default: automatic) (default \"https://control.example.test\")"),
            std::string::npos)
      << login.out;

  auto secrets = tarnwick({"secrets", "set", "--help"});
  EXPECT_EQ(secrets.out.rfind("Reads the value from stdin: piped (`echo -n $KEY | tarnwick secrets set NAME`)\n"
                              "or typed at the hidden prompt. It is never passed as an argument, because\n"
                              "arguments are visible to every process on the worker via ps.\n",
                              0),
            0u)
      << secrets.out;

  auto history = tarnwick({"help", "cron", "history"});
  EXPECT_EQ(history.status, 0);
  EXPECT_NE(history.out.find("--limit int"), std::string::npos) << history.out;
  EXPECT_NE(history.out.find("how many runs to show (default 20)"), std::string::npos) << history.out;
  EXPECT_NE(history.out.find("--json"), std::string::npos) << "persistent flags are inherited";

  auto add = tarnwick({"routing", "rule", "add", "-h"});
  EXPECT_NE(add.out.find("Examples:\n  tarnwick routing rule add --suffix "), std::string::npos) << add.out;
  EXPECT_NE(add.out.find("--suffix strings"), std::string::npos) << add.out;
}

}  // namespace
