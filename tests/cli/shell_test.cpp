// The program's entry point and command tree as a user meets them: version, help, parse errors,
// exit statuses, the one error line, and shell completion.
#include <gtest/gtest.h>

#include "support/lab_agent.hpp"
#include "support/process.hpp"

namespace {

using testsupport::ProcessOptions;
using testsupport::ProcessResult;

// Runs the built program as a child process and compares its exit status, stdout and stderr with
// expected text, mostly from tables of rows. This helper detaches a run from the caller's
// surroundings: it unsets the variables that would change defaults and names an agent socket that
// does not exist, so an agent on the machine cannot affect the result. Tests that need an
// environment default or a live agent call runProcess with options of their own. The last test
// fills a lab agent with names first, because its rows expect exactly those names back.
ProcessResult tarnwick(const std::vector<std::string>& args, ProcessOptions options = {}) {
  // Assigned, not appended: a list of names to unset passed in by a caller is replaced, while the
  // caller's env entries are kept.
  options.unsetEnv = {"TARNWICK_CONTROL_URL", "TARNWICK_DL_URL", "TARNWICK_RELEASE_PUBKEY"};
  options.env.emplace_back("TARNWICK_AGENT_SOCKET", "/nonexistent/agent.sock");
  return testsupport::runProcess(TW_TARNWICK_BINARY, args, options);
}

TEST(Shell, ErrorsGiveOneLineAndStatus) {
  // args[0] labels a failing row, so each row needs at least one word.
  struct Row {
    std::vector<std::string> args;
    int status;
    const char* err;
  };
  // The rows with missing arguments or flags name commands such as `service create`, yet they get
  // the parse error and not the agent error of the `info` row: the command line is checked before
  // the agent is called. Only `menu` expects status 2.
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
      {{"menu"}, 2,
       "tarnwick: the menu needs a terminal (in a script, call the commands directly: `tarnwick --help` lists them)\n"},
      {{"info"}, 5,
       "tarnwick: cannot reach the Tarnwick agent (the agent may still be starting; check again shortly)\n"},
  };
  for (const auto& row : rows) {
    auto r = tarnwick(row.args);
    EXPECT_EQ(r.status, row.status) << row.args[0] << " " << r.err;
    EXPECT_EQ(r.err, row.err) << row.args[0];
    // Errors go to stderr alone, so a script that reads stdout gets no usage text mixed into its
    // data.
    EXPECT_EQ(r.out, "") << row.args[0];
  }
}

TEST(Shell, SuggestionsFollowTheUnknownCommand) {
  auto r = tarnwick({"statsu"});
  EXPECT_EQ(r.status, 5);
  // "statsu" is "status" with two letters swapped, near enough for a suggestion; "bogus" in the
  // table above gets none. The suggestion follows the error line on stderr, and the status stays
  // 5.
  EXPECT_EQ(r.err, "tarnwick: unknown command \"statsu\" for \"tarnwick\"\n\nDid you mean this?\n\tstatus\n");
  EXPECT_EQ(r.out, "");
}

TEST(Shell, VersionAndHelpSucceed) {
  for (const char* flag : {"--version", "-v"}) {
    auto r = tarnwick({flag});
    EXPECT_EQ(r.status, 0);
    // The version is pinned in full, so this line changes with each version bump, as does the
    // version line of the status output in tunnel_commands_test.cpp.
    EXPECT_EQ(r.out, "tarnwick version 0.2.5+ff211a8\n");
    EXPECT_EQ(r.err, "");
  }

  // No arguments and no terminal: the root's help, not the menu; likewise with only --json.
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--json"}}) {
    auto r = tarnwick(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // rfind with position 0 can match only at the very start, so this is a starts-with check that
    // does not search the whole text.
    EXPECT_EQ(r.out.rfind("Operate this Tarnwick workspace\n\nUsage:\n  tarnwick [command]\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\n  status "), std::string::npos);
    EXPECT_NE(r.out.find("\n  routing "), std::string::npos);
    // The trailing space matters: without it the search would also find the "routing" entry if
    // that were spelt "route" plus more, and the line break with two spaces ties the match to the
    // start of a listing entry.
    EXPECT_EQ(r.out.find("\n  route "), std::string::npos) << "hidden commands stay out of the listing";
    EXPECT_EQ(r.err, "");
  }

  // Groups print their help and succeed, alone or with a word that is not theirs.
  for (const auto& args : {std::vector<std::string>{"service"}, std::vector<std::string>{"service", "bogus"},
                           std::vector<std::string>{"routing", "rule"}}) {
    auto r = tarnwick(args);
    // Unlike an unknown word at the root, which ends with 5, an unknown word after a group is
    // answered with the group's help and status 0.
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_NE(r.out.find("Available Commands:"), std::string::npos) << r.out;
  }
}

TEST(Shell, HelpShowsTextsFlagsAndEnvironmentDefaults) {
  ProcessOptions options;
  options.env = {{"TARNWICK_CONTROL_URL", "https://control.example.test"}};
  // Not through tarnwick(), which lists TARNWICK_CONTROL_URL among the names to unset, the very
  // variable whose value must show up here.
  auto login = testsupport::runProcess(TW_TARNWICK_BINARY, {"login", "--help"}, options);
  EXPECT_EQ(login.status, 0);
  // Two defaults stand side by side: "(default: automatic)" is part of the flag's description, and
  // the second is the value taken from the environment.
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

  // The `help` command followed by a path is a second way to the same help; the other cases here
  // use --help and -h.
  auto history = tarnwick({"help", "cron", "history"});
  EXPECT_EQ(history.status, 0);
  EXPECT_NE(history.out.find("--limit int"), std::string::npos) << history.out;
  EXPECT_NE(history.out.find("how many runs to show (default 20)"), std::string::npos) << history.out;
  EXPECT_NE(history.out.find("--json"), std::string::npos) << "persistent flags are inherited";

  auto add = tarnwick({"routing", "rule", "add", "-h"});
  EXPECT_NE(add.out.find("Examples:\n  tarnwick routing rule add --suffix "), std::string::npos) << add.out;
  EXPECT_NE(add.out.find("--suffix strings"), std::string::npos) << add.out;
}

// Completion as the shells ask for it: the words typed so far, the last one partial. Fixed choices
// need nothing; without an agent no names are offered, and nothing is said about it.
TEST(Shell, CompletionOffersArgumentAndFlagValues) {
  struct Row {
    std::vector<std::string> words;
    const char* out;
  };
  // The output is one candidate per line, then the directive as a number, which stderr gives by
  // name. An empty last word asks for all choices, while "s" narrows them to smart. __complete
  // adds a tab and a description, and __completeNoDesc leaves them out. Once the arguments are
  // filled, as after `network tun`, only ":4" remains.
  const Row rows[] = {
      {{"__completeNoDesc", "network", ""}, "off\nproxy\ntun\n:4\n"},
      {{"__completeNoDesc", "network", "tun", ""}, ":4\n"},
      {{"__completeNoDesc", "routing", ""}, "pack\nrule\ntest\ndirect\nsmart\nglobal\n:4\n"},
      {{"__completeNoDesc", "routing", "s"}, "smart\n:4\n"},
      {{"__complete", "routing", "g"}, "global\teverything through your worker\n:4\n"},
      {{"__completeNoDesc", "routing", "pack", ""}, "ai\ndev\ncn-direct\nchina-split\n:4\n"},
      {{"__complete", "routing", "pack", "cn"}, "cn-direct\t国内站点直连\n:4\n"},
      {{"__completeNoDesc", "routing", "pack", "ai", ""}, "on\noff\n:4\n"},
      {{"__completeNoDesc", "routing", "pack", "ai", "on", ""}, ":4\n"},
      {{"__completeNoDesc", "route", "pack", "dev", "of"}, "off\n:4\n"},
      {{"__completeNoDesc", "routing", "rule", "add", "--suffix", "x.example", "--via", ""},
       "worker\ndirect\nblock\n:4\n"},
      {{"__completeNoDesc", "routing", "rule", "add", "--via=b"}, "block\n:4\n"},
      {{"__completeNoDesc", "service", "create", "web", "--restart", "o"}, "on-failure\n:4\n"},
      {{"__completeNoDesc", "service", "logs", ""}, ":4\n"},
      {{"__completeNoDesc", "secrets", "bind", "TOKEN", "--cron", ""}, ":4\n"},
  };
  for (const auto& row : rows) {
    auto r = tarnwick(row.words);
    EXPECT_EQ(r.status, 0) << row.words[1];
    EXPECT_EQ(r.out, row.out) << row.words[1] << " " << row.words.back();
    EXPECT_EQ(r.err, "Completion ended with directive: ShellCompDirectiveNoFileComp\n") << row.words[1];
  }
}

TEST(Shell, CompletionOffersTheAgentsNames) {
  testsupport::LabAgent agent;
  // Takes the place of tarnwick() in this test, since that helper points at a socket that does not
  // exist. The agent is captured by reference and has to outlive the calls.
  const auto run = [&agent](const std::vector<std::string>& args, const std::string& input = "") {
    ProcessOptions options;
    options.env = {{"TARNWICK_AGENT_SOCKET", agent.socket()}};
    options.input = input;
    return testsupport::runProcess(TW_TARNWICK_BINARY, args, options);
  };
  // Two services that both begin with "w" let the rows tell filtering from listing: "w" offers
  // both, "wo" only worker-queue. ASSERT, because the rows mean nothing if a name was not stored.
  ASSERT_EQ(run({"service", "create", "web", "--command", "exec sleep 600"}).status, 0);
  ASSERT_EQ(run({"service", "create", "worker-queue", "--command", "exec sleep 600"}).status, 0);
  ASSERT_EQ(run({"cron", "add", "backup", "--schedule", "0 3 * * *", "--command", "true"}).status, 0);
  // The secret's value goes in through stdin, the way the help text above describes.
  ASSERT_EQ(run({"secrets", "set", "API_TOKEN"}, "s3cret").status, 0);

  struct Row {
    std::vector<std::string> words;
    const char* out;
  };
  // A flag before the partial word, as in `--yes w`, does not use up the name's place, but
  // `restart web` has its one name and gets no more. The --service flag offers services and --cron
  // offers cron jobs, also when written as `--cron=b`.
  const Row rows[] = {
      {{"service", "status", ""}, "web\nworker-queue\n:4\n"},
      {{"service", "logs", "wo"}, "worker-queue\n:4\n"},
      {{"service", "remove", "--yes", "w"}, "web\nworker-queue\n:4\n"},
      {{"service", "restart", "web", ""}, ":4\n"},
      {{"cron", "history", ""}, "backup\n:4\n"},
      {{"cron", "enable", "x"}, ":4\n"},
      {{"secrets", "remove", ""}, "API_TOKEN\n:4\n"},
      {{"secrets", "bind", "API_TOKEN", "--service", ""}, "web\nworker-queue\n:4\n"},
      {{"secrets", "unbind", "API_TOKEN", "--cron=b"}, "backup\n:4\n"},
  };
  for (const auto& row : rows) {
    std::vector<std::string> args{"__completeNoDesc"};
    args.insert(args.end(), row.words.begin(), row.words.end());
    auto r = run(args);
    EXPECT_EQ(r.out, row.out) << row.words[0] << " " << row.words[1] << " " << row.words.back();
    EXPECT_EQ(r.err, "Completion ended with directive: ShellCompDirectiveNoFileComp\n") << row.words[1];
  }

  // An agent that fails, or that takes seconds to answer, gets no names offered and no word said.
  for (const char* fault : {R"({"procedure": "ListServices", "mode": "error", "code": "internal"})",
                            R"({"procedure": "ListServices", "mode": "delay", "ms": 3000})"}) {
    // web and worker-queue are still stored, so an empty answer here comes from the fault and not
    // from a lack of names.
    agent.fault(fault);
    auto r = run({"__completeNoDesc", "service", "status", ""});
    EXPECT_EQ(r.out, ":4\n") << fault;
    EXPECT_EQ(r.err, "Completion ended with directive: ShellCompDirectiveNoFileComp\n") << fault;
    // Clears the fault before the next round, so that the error case does not linger into the
    // delay case.
    agent.reset();
  }
}

}  // namespace
