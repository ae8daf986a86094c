// Shell completion: the `__complete` protocol, and the generated scripts run in real shells
// against the sample program.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "run_sample.hpp"

namespace {

// One call of the sample program and the exact standard output it must give: a candidate on each
// line, with a tab and description where the program has one and `__complete` was used, then a
// colon and the directive number.
struct Row {
  cli::Args args;
  std::string out;
};

// gtest finds this by argument-dependent lookup, so it must stay in Row's namespace. Failures then
// show the quoted arguments, which makes an empty last word visible.
void PrintTo(const Row& row, std::ostream* os) {
  for (const auto& a : row.args) *os << '\'' << a << "' ";
}

class CompleteTable : public testing::TestWithParam<Row> {};

TEST_P(CompleteTable, ListsCandidatesThenDirective) {
  const clitest::Outcome got = clitest::runSample(GetParam().args);
  // `error` is not the same as `err`, the error stream. It must be empty even for an unknown
  // command, because a completion that finds nothing still counts as a successful run.
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.out, GetParam().out);
}

// The last argument is the word being completed, and an empty one means a new word has begun.
// Directive 4 tells the shell not to offer files, 0 leaves it to its default. Flag values are not
// counted as positionals: in "routing --state x g", x belongs to --state, so g is the first
// argument and matches "global".
INSTANTIATE_TEST_SUITE_P(
    Protocol, CompleteTable,
    testing::Values(
        Row{{"__complete", "ser"}, "service\tManage long-running services\n:4\n"},
        Row{{"__complete", ""},
            "completion\tGenerate the autocompletion script for the specified shell\ncron\tManage scheduled jobs\n"
            "help\tHelp about any command\nrouting\tShow or set where traffic goes\n"
            "service\tManage long-running services\nstatus\tIs this machine connected?\nstop\tStop everything\n:4\n"},
        Row{{"__completeNoDesc", "service", ""}, "create\nlist\nremove\n:4\n"},
        Row{{"__completeNoDesc", "--json", "service", "--state", "x", "l"}, "list\n:4\n"},
        // Hidden commands are not offered but can be completed below.
        Row{{"__completeNoDesc", "pro"}, ":4\n"},
        Row{{"__completeNoDesc", "route", ""}, "mode\n:4\n"},
        Row{{"__complete", "service", "create", "--c"},
            "--command\tcommand to run (required)\n--cwd\tworking directory\n:4\n"},
        // Inherited flags first, then the command's own; shorthands when "-" alone is typed.
        Row{{"__completeNoDesc", "service", "remove", "-"}, "--json\n--state\n--help\n-h\n--yes\n-y\n:4\n"},
        // A flag already given is not offered again, unless it is a list.
        Row{{"__completeNoDesc", "probe", "--yes", "--tag", "a", "--"},
            "--json\n--all\n--count\n--help\n--name\n--tag\n:4\n"},
        // A flag's value: what the flag offers, in either form; files when it offers nothing.
        Row{{"__complete", "service", "create", "--restart", ""},
            "always\tkeep it running\non-failure\trestart when it fails\nnever\n:4\n"},
        Row{{"__completeNoDesc", "service", "create", "--restart=o"}, "on-failure\n:4\n"},
        Row{{"__completeNoDesc", "service", "create", "--restart", "x"}, ":4\n"},
        Row{{"__complete", "probe", "-c", ""}, ":0\n"},
        // Positional arguments: what the command offers for the next one, after any subcommands.
        Row{{"__completeNoDesc", "routing", ""}, "rule\ndirect\nsmart\nglobal\n:4\n"},
        Row{{"__completeNoDesc", "routing", "--state", "x", "g"}, "global\n:4\n"},
        Row{{"__completeNoDesc", "routing", "smart", ""}, ":4\n"},
        Row{{"__completeNoDesc", "cron", "history", "--limit", "3", ""}, "backup\nreport\n:4\n"},
        Row{{"__completeNoDesc", "cron", "history", "backup", ""}, ":4\n"},
        // A completer that fails offers nothing, and not files either.
        Row{{"__complete", "service", "remove", ""}, ":4\n"},
        // Without a completer a leaf's arguments fall back to files.
        Row{{"__complete", "service", "create", "web", ""}, ":0\n"},
        Row{{"__completeNoDesc", "help", "rou"}, "routing\n:4\n"},
        Row{{"__completeNoDesc", "help", "service", ""}, "create\nlist\nremove\n:4\n"},
        Row{{"__completeNoDesc", "completion", ""}, "bash\nfish\nzsh\n:4\n"},
        Row{{"__completeNoDesc", "completion", "bash", ""}, ":4\n"},
        Row{{"__complete", "bogus", ""}, ":0\n"}));

// Standard output is what the scripts parse, so explanations must stay out of it. The directive's
// name goes to the error stream even when nothing went wrong.
TEST(Complete, DiagnosticsGoToTheErrorStream) {
  clitest::Outcome got = clitest::runSample({"__complete", "service", "--c"});
  EXPECT_EQ(got.err, "Completion ended with directive: ShellCompDirectiveNoFileComp\n");
  // A failed completer is not reported.
  got = clitest::runSample({"__complete", "service", "remove", ""});
  EXPECT_EQ(got.err, "Completion ended with directive: ShellCompDirectiveNoFileComp\n");
  // The reason comes before the directive line. The words listed in brackets stop short of the one
  // being completed, so the trailing empty word does not appear.
  got = clitest::runSample({"__complete", "bogus", "x", ""});
  EXPECT_EQ(got.err,
            "[Error] unable to find a command for arguments: [bogus x]\n"
            "Completion ended with directive: ShellCompDirectiveDefault\n");
  // Flags typed earlier are parsed before anything is offered. A bad value there ends the
  // completion with no candidates and directive 0.
  got = clitest::runSample({"__complete", "probe", "-c", "abc", ""});
  EXPECT_EQ(got.out, ":0\n");
  EXPECT_EQ(got.err,
            "[Error] Error while parsing flags from args [-c abc]: invalid argument \"abc\" for \"-c, --count\" "
            "flag: strconv.ParseInt: parsing \"abc\": invalid syntax\n"
            "Completion ended with directive: ShellCompDirectiveDefault\n");
}

// A scratch folder holding a `prog` link to the sample program, so shells find it by name.
class RealShell : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array and not a pointer to a literal, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/tw-cli-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The link's name matters: the generated scripts register completion for `prog`, and the
    // shells look that name up through PATH.
    std::filesystem::create_symlink(SAMPLE_PROG, dir_ / "prog");
  }
  // remove_all deletes the symlink itself and leaves the sample program it points to.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs `script` with `shell` and returns everything it printed.
  std::string run(const std::string& shell, const std::string& script) {
    const auto path = dir_ / "script";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the shell opens it.
    std::ofstream(path) << script;
    // HOME and the XDG folders point into the scratch folder so that a user's own shell settings
    // there cannot alter the output, and PATH starts with it so `prog` is found. Paths go in
    // unquoted, so the folder name must stay free of spaces. Standard error is merged in, so a
    // complaint from the shell breaks the comparison and shows in the failure.
    const std::string command = "cd " + dir_.string() + " && HOME=" + dir_.string() + " XDG_CONFIG_HOME=" +
                                dir_.string() + " XDG_DATA_HOME=" + dir_.string() + " PATH=" + dir_.string() +
                                ":$PATH " + shell + " " + path.string() + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    // Returned as output, so the caller's comparison fails and shows the cause.
    if (!pipe) return "popen failed";
    std::string out;
    char buf[4096];
    // fread gives zero at end of output or on an error, and either ends the loop. Appending by
    // count copes with chunks that have no terminating NUL.
    for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    // The exit status is dropped: the tests judge a script by what it printed.
    pclose(pipe);
    return out;
  }

  // Set once mkdtemp has succeeded. It is the link's folder, the script's folder and the shell's
  // home, and TearDown removes it whole.
  std::filesystem::path dir_;
};

TEST_F(RealShell, BashCompletesCommandsAndFlags) {
  // `show` sets by hand the variables bash fills on a Tab press: "show prog ser" gives two words
  // and COMP_CWORD 1, the index of the last. The line with a separate "=" mirrors how bash splits
  // "--restart=o" into three words, which the script has to see as one flag and its value.
  const std::string out = run("bash",
                              "source <(prog completion bash)\n"
                              "complete -p prog\n"
                              "show() {\n"
                              "  COMP_WORDS=(\"$@\"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=()\n"
                              "  __prog_complete\n"
                              "  echo \"[${COMPREPLY[*]}]\"\n"
                              "}\n"
                              "show prog ser\n"
                              "show prog service ''\n"
                              "show prog service create --c\n"
                              "show prog --json se\n"
                              "show prog service create --restart ''\n"
                              "show prog service create --restart = o\n"
                              "show prog routing s\n"
                              "show prog help rou\n"
                              "show prog pro\n"
                              "show ./prog st\n");
  // The first line is the registration that `complete -p` prints. The replies are bare words
  // without descriptions, and the hidden command gives an empty list.
  EXPECT_EQ(out,
            "complete -o default -F __prog_complete prog\n"
            "[service]\n"
            "[create list remove]\n"
            "[--command --cwd]\n"
            "[service]\n"
            "[always on-failure never]\n"
            "[on-failure]\n"
            "[smart]\n"
            "[routing]\n"
            "[]\n"
            "[status stop]\n");
}

TEST_F(RealShell, FishCompletesCommandsAndFlags) {
  // A missing fish skips the test instead of failing it. The bash test has no such check, so bash
  // must be installed.
  if (system("command -v fish >/dev/null 2>&1") != 0) GTEST_SKIP() << "fish is not installed";
  // `complete -C` makes fish print the completions for a command line, so no terminal is needed.
  // The space at the end of 'prog completion ' starts a new, empty word.
  const std::string out = run("fish",
                              "prog completion fish | source\n"
                              "complete -C 'prog ser'\n"
                              "echo ---\n"
                              "complete -C 'prog service create --c'\n"
                              "echo ---\n"
                              "complete -C 'prog completion '\n"
                              "echo ---\n"
                              "complete -C 'prog service create --restart=o'\n");
  // For "--restart=o" fish gets the whole word back, flag included, where bash gets just the
  // value.
  EXPECT_EQ(out,
            "service\tManage long-running services\n"
            "---\n"
            "--command\tcommand to run (required)\n"
            "--cwd\tworking directory\n"
            "---\n"
            "bash\tGenerate the autocompletion script for bash\n"
            "fish\tGenerate the autocompletion script for fish\n"
            "zsh\tGenerate the autocompletion script for zsh\n"
            "---\n"
            "--restart=on-failure\trestart when it fails\n");
}

// zsh completes only inside its line editor, so the completion system's own functions are
// replaced by stand-ins that print what the script hands them.
TEST_F(RealShell, ZshScriptPassesCandidatesToTheCompletionSystem) {
  if (system("command -v zsh >/dev/null 2>&1") != 0) GTEST_SKIP() << "zsh is not installed";
  const std::string out = run("zsh",
                              "compdef() { print -r -- \"compdef $*\" }\n"
                              "_describe() { print -r -- \"describe ${(j:|:)${(P)4}} ${@[5,-1]}\" }\n"
                              "_files() { print files }\n"
                              "source <(prog completion zsh)\n"
                              "words=(prog ser); CURRENT=2; __prog_complete\n"
                              "words=(prog service create --c); CURRENT=4; __prog_complete\n"
                              "words=(prog service create web ''); CURRENT=5; __prog_complete\n"
                              "words=(prog completion ''); CURRENT=3; __prog_complete || print none\n"
                              "words=(prog service create --restart=o); CURRENT=4; __prog_complete\n");
  // Name and description are joined by a colon here, not a tab. A line ending in a space had no
  // further options. The words after "create web" have no completer, so `_files` is called. For
  // "--restart=o" the candidate is the bare value, and -P passes the "--restart=" prefix
  // separately.
  EXPECT_EQ(out,
            "compdef __prog_complete prog\n"
            "describe service:Manage long-running services \n"
            "describe --command:command to run (required)|--cwd:working directory \n"
            "files\n"
            "describe bash:Generate the autocompletion script for bash|fish:Generate the autocompletion script "
            "for fish|zsh:Generate the autocompletion script for zsh \n"
            "describe on-failure:restart when it fails -P --restart=\n");
}

}  // namespace
