// The network and routing commands as a user runs them against a temporary state directory: exact
// output, the saved profile, refusals with their codes, and a refused change leaving the file alone.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/proxy/ruleset/ruleset.hpp"
#include "routing_fixture.hpp"
#include "support/real_user.hpp"

namespace {

using routingcli::RoutingState;

// Runs the built program as separate processes against a temporary state directory and compares
// stdout, stderr, exit status and the saved profile byte for byte. The class adds nothing to its
// base, but gives these tests their own suite name. GoogleTest builds a new fixture object for
// each test, so tests share no profile. Within one test the commands build on each other: a save
// made by one step is the starting point of the next, and reordering steps changes the expected
// text. Refusal tests take a snapshot of the profile first and compare it afterwards.
class RoutingCommands : public RoutingState {};

TEST_F(RoutingCommands, AFreshDeviceShowsProxyCaptureAndTheSmartTier) {
  // Nothing has created the state directory yet, so these lines show the defaults used when there
  // is no profile.
  EXPECT_EQ(ok({"network"}),
            "network    proxy (HTTP/HTTPS only; does not resist DNS pollution)\n"
            "routing    smart (see `tarnwick routing`)\n"
            "tunnel     not running — `sudo tarnwick connect`\n");
  EXPECT_EQ(ok({"routing"}),
            "routing    smart (unmatched traffic: direct)\n"
            "network    proxy (HTTP/HTTPS only; does not resist DNS pollution)\n"
            "tunnel     not running — nothing applies until `sudo tarnwick connect`\n"
            "\n"
            "packs\n"
            "  --   ai         AI 服务走 Worker (unavailable: missing rule-set data)\n"
            "  --   dev        开发工具走 Worker (unavailable: missing rule-set data)\n"
            "  off  cn-direct  国内站点直连\n"
            "  off  china-split 内外分流：国内直连，其余走 Worker\n"
            "\n"
            "your rules  (none — add one with `tarnwick routing rule add`)\n");
  // The two reports above must not write anything: `profile()` turns a failed read into
  // "<absent>", which is how a missing file shows here.
  EXPECT_EQ(profile(), "<absent>");
  // The deprecated group shows the same.
  EXPECT_EQ(ok({"route"}), ok({"routing"}));
}

TEST_F(RoutingCommands, TheCaptureSwitch) {
  // Starting without a file, this save writes the default smart tier along with the switch, so the
  // profile below holds both fields.
  EXPECT_EQ(ok({"network", "off"}), savedOffline);
  EXPECT_EQ(profile(), "{\n  \"mode\": \"ROUTING_MODE_SMART\",\n  \"takeover\": \"TAKEOVER_MODE_OFF\"\n}\n");
  EXPECT_EQ(firstLines(ok({"network"}), 1), "network    off (no traffic is captured; workspace access only)\n");

  // Choosing a tier while capture is off still succeeds. The note goes to standard output ahead of
  // the saved line, since `ok()` also demands an empty standard error.
  EXPECT_EQ(ok({"routing", "global"}),
            std::string("note: the network switch is off, so no traffic is captured — `tarnwick network proxy` turns it on\n") +
                savedOffline);

  // Capture on again turns the legacy tier into smart in the same save.
  writeProfile(R"({"mode": "ROUTING_MODE_WORKSPACE_ONLY", "takeover": "TAKEOVER_MODE_OFF"})");
  // The legacy tier is displayed as stored; reading does not repair it. The repair comes with the
  // save in the next step.
  EXPECT_EQ(firstLines(ok({"network"}), 2),
            "network    off (no traffic is captured; workspace access only)\n"
            "routing    workspace-only (legacy — capture is off) (see `tarnwick routing`)\n");
  // `system-proxy` is accepted as well as `proxy`, although the refusal text below lists just off,
  // proxy and tun.
  EXPECT_EQ(ok({"network", "system-proxy"}), savedOffline);
  EXPECT_EQ(profile(), "{\n  \"mode\": \"ROUTING_MODE_SMART\",\n  \"takeover\": \"TAKEOVER_MODE_SYSTEM_PROXY\"\n}\n");

  // Taken after the last successful save, so that the comparison after the loop shows that none of
  // the refused commands rewrote the file.
  const std::string before = profile();
  struct Row {
    std::vector<std::string> args;
    int status;
    const char* err;
  };
  // Values are case-sensitive, hence `Proxy` is refused. The deprecated `route takeover` has a
  // shorter list than `network`: `off` is not a value it takes.
  const Row rows[] = {
      {{"network", "Proxy"}, 2, "tarnwick: network must be off, proxy or tun\n"},
      {{"routing", "fast"}, 2, "tarnwick: routing must be direct, smart or global\n"},
      {{"route", "takeover", "off"}, 2, "tarnwick: takeover must be proxy or tun\n"},
      {{"route", "mode", "nope"}, 2, "tarnwick: routing must be direct, smart or global\n"},
  };
  for (const auto& row : rows) {
    auto r = run(row.args);
    EXPECT_EQ(r.status, row.status) << row.args[1];
    EXPECT_EQ(r.err, row.err) << row.args[1];
    EXPECT_EQ(r.out, "") << row.args[1];
  }
  EXPECT_EQ(profile(), before);
}

// TUN capture is root's to choose: anyone else is refused before the profile is touched; root sets it
// (the legacy tier repaired as for `network proxy`), and every report names it.
TEST_F(RoutingCommands, TunCaptureIsRootsChoice) {
  // Root is needed twice: `setpriv` must switch to user 65534 for the refusals, and the later
  // `tun` commands must be allowed. GTEST_SKIP returns from the test at once.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user and as root";
  writeProfile(R"({"mode": "ROUTING_MODE_WORKSPACE_ONLY", "takeover": "TAKEOVER_MODE_OFF"})");
  const std::string before = profile();
  for (const auto& args : {std::vector<std::string>{"network", "tun"}, std::vector<std::string>{"route", "takeover", "tun"}}) {
    // The advice repeats the command as it was typed, so the expected text depends on the form:
    // two words for `network tun`, three for `route takeover tun`.
    const std::string typed = args.size() == 2 ? "network tun" : "route takeover tun";
    // The state directory was made by root with mode 0700, so user 65534 cannot open the profile
    // in it. The expected answer is nevertheless the admin-rights refusal with status 3, not a
    // read error.
    auto r = run(args, true);
    EXPECT_EQ(r.status, 3) << typed;
    EXPECT_EQ(r.err, "tarnwick: TUN capture needs admin rights (re-run as `sudo tarnwick " + typed +
                         "` \u2014 the password sudo asks for is this computer's own login password, not your "
                         "Tarnwick account; your login carries over)\n");
    EXPECT_EQ(r.out, "") << typed;
  }
  EXPECT_EQ(profile(), before);

  // Without the second argument `run` keeps this process's user, which is root here, so the same
  // command now succeeds.
  EXPECT_EQ(ok({"network", "tun"}), savedOffline);
  EXPECT_EQ(profile(), "{\n  \"mode\": \"ROUTING_MODE_SMART\",\n  \"takeover\": \"TAKEOVER_MODE_TUN\"\n}\n");
  EXPECT_EQ(firstLines(ok({"network"}), 2), "network    tun\nrouting    smart (see `tarnwick routing`)\n");
  EXPECT_EQ(firstLines(ok({"routing"}), 2), "routing    smart (unmatched traffic: direct)\nnetwork    tun\n");
  const std::string status = ok({"status"});
  // `status` prints more than these lines, so the test searches for them. The leading line break
  // in the pattern pins `network` to the start of a line.
  EXPECT_NE(status.find("\nnetwork    tun\nrouting    smart\n"), std::string::npos) << status;

  // The deprecated form leaves the legacy tier alone, as it does for proxy.
  writeProfile(R"({"mode": "ROUTING_MODE_WORKSPACE_ONLY", "takeover": "TAKEOVER_MODE_OFF"})");
  EXPECT_EQ(ok({"route", "takeover", "tun"}), std::string("`route takeover` is now `tarnwick network tun`\n") + savedOffline);
  EXPECT_EQ(profile(), "{\n  \"mode\": \"ROUTING_MODE_WORKSPACE_ONLY\",\n  \"takeover\": \"TAKEOVER_MODE_TUN\"\n}\n");
}

// Under sudo the profile is the invoking user's, in their folder and written with their rights.
TEST(RoutingUnderSudo, TunCaptureIsSavedAsTheInvoker) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  testsupport::TempDir tmp;
  // The other user has to pass through this directory to reach its home below it; without search
  // permission the home would be out of reach.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const std::string home = tmp.path() + "/home";
  // The user is set up with its home path before that directory exists, because the chown below
  // needs the new user's uid and gid.
  testsupport::RealUser user(home);
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(::chown(home.c_str(), user.uid(), user.gid()), 0);

  testsupport::ProcessOptions options;
  // With TARNWICK_STATE_DIR unset the program has to work out the folder itself, and the checks
  // below look for it under the invoker's home.
  options.unsetEnv = {"TARNWICK_STATE_DIR", "TARNWICK_CONTROL_URL"};
  // These variables imitate what sudo sets. The program itself still runs as root, so a file
  // written without regard to them would belong to root.
  options.env = {{"SUDO_USER", user.name()},
                 {"SUDO_UID", std::to_string(user.uid())},
                 {"SUDO_GID", std::to_string(user.gid())},
                 {"TARNWICK_AGENT_SOCKET", "/nonexistent/agent.sock"}};
  const auto r = testsupport::runProcess(TW_TARNWICK_BINARY, {"network", "tun"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat((home + "/.tarnwick/route-profile.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.uid());
  // The mask drops the file-type bits that `stat` reports in the same field, leaving just the
  // permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The folder's owner matters as much as the file's: in a folder left to root the user could not
  // create or replace files later without sudo.
  ASSERT_EQ(::stat((home + "/.tarnwick").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.uid());
  EXPECT_NE(base::readFile(home + "/.tarnwick/route-profile.json").find("TAKEOVER_MODE_TUN"), std::string::npos);
}

TEST_F(RoutingCommands, PacksNeedTheirRuleSetData) {
  // The refusal names all three missing sets at once and saves nothing, so the profile is still
  // absent afterwards.
  auto r = run({"routing", "pack", "ai", "on"});
  EXPECT_EQ(r.status, 6);
  EXPECT_EQ(r.err,
            "tarnwick: pack ai needs rule-set data this install does not have: geosite-anthropic, geosite-google-gemini, "
            "geosite-openai (rule-set distribution ships with the geosite channel (plan §7.6 ④); until then use "
            "`tarnwick routing rule add --suffix …`)\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(profile(), "<absent>");

  EXPECT_EQ(ok({"routing", "pack", "china-split", "on"}), savedOffline);
  EXPECT_EQ(ok({"routing", "pack", "cn-direct", "on"}), savedOffline);
  // Enabling a pack twice is accepted and adds no second entry. The list keeps the order of first
  // enabling: china-split, then cn-direct.
  EXPECT_EQ(ok({"routing", "pack", "china-split", "on"}), savedOffline);
  EXPECT_EQ(profile(),
            "{\n  \"mode\": \"ROUTING_MODE_SMART\",\n  \"enabledPacks\": [\n    \"china-split\",\n    \"cn-direct\"\n  ],\n"
            "  \"takeover\": \"TAKEOVER_MODE_SYSTEM_PROXY\"\n}\n");

  // Data placed by the user makes a pack available; an enabled pack is listed as on without a check.
  proxy::DefaultRule sites;
  sites.domainSuffix = {"example.com"};
  for (const char* tag : {"openai", "anthropic", "google-gemini"}) {
    // The three files cover exactly the sets named in the refusal above. Each is a real encoded
    // rule set with one suffix rule, not an empty placeholder.
    base::writeFileInPlace(rulesets() + "/geosite-" + std::string(tag) + ".srs", proxy::writeRuleSet({proxy::Rule{sites}}), 0644);
  }
  EXPECT_EQ(ok({"routing", "pack", "ai", "on"}), savedOffline);
  ::unlink((rulesets() + "/geosite-openai.srs").c_str());
  // Changing the tier still succeeds although one of the enabled pack's files was just removed.
  // The output is dropped, but `ok()` has checked the status.
  ok({"routing", "direct"});
  EXPECT_NE(ok({"routing"}).find("\npacks  (ignored in the direct tier)\n"
                                 "  on   ai         AI 服务走 Worker\n"
                                 "  --   dev        开发工具走 Worker (unavailable: missing rule-set data)\n"
                                 "  on   cn-direct  国内站点直连\n"
                                 "  on   china-split 内外分流：国内直连，其余走 Worker\n"),
            std::string::npos);

  // Switching off a pack that is already off succeeds too. The list goes from china-split,
  // cn-direct, ai to cn-direct, ai, with the order of the rest kept.
  EXPECT_EQ(ok({"routing", "pack", "china-split", "off"}), savedOffline);
  EXPECT_EQ(ok({"routing", "pack", "china-split", "off"}), savedOffline);
  EXPECT_NE(profile().find("\"enabledPacks\": [\n    \"cn-direct\",\n    \"ai\"\n  ]"), std::string::npos) << profile();

  const std::string before = profile();
  // Both the name and the state are wrong here, and the error is about the name, so the name is
  // checked first. The next command has a known pack and reaches the state check.
  r = run({"routing", "pack", "nope", "maybe"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "tarnwick: no scenario pack nope (`tarnwick routing` lists the packs this build has)\n");
  r = run({"route", "pack", "cn-direct", "maybe"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "tarnwick: state must be on or off\n");
  EXPECT_EQ(profile(), before);
}

TEST_F(RoutingCommands, UserRulesAreAddedListedAndRemovedByIndex) {
  // A rule that matches nothing in particular is refused. The index in the message is the place
  // the rule would have taken, 0 in an empty list.
  auto r = run({"routing", "rule", "add"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "tarnwick: networkpolicy: user rule 0: match has no predicate\n");
  EXPECT_EQ(profile(), "<absent>");

  // Comma lists and repeated flags add up to one rule, here with three suffixes in the order
  // given. Without `--via` the rule goes to the worker.
  EXPECT_EQ(ok({"routing", "rule", "add", "--suffix", "openai.com,chatgpt.com", "--suffix", "claude.ai"}), savedOffline);
  EXPECT_EQ(ok({"routing", "rule", "add", "--domain", "ads.example.net", "--cidr", "203.0.113.0/24", "--via", "block"}),
            savedOffline);
  // The address is kept as typed, with no prefix length added, and the trailing extra argument
  // does not stop the save.
  EXPECT_EQ(ok({"route", "rule", "add", "--cidr", "10.0.0.1", "--via", "direct", "ignored-argument"}), savedOffline);
  const std::string rules = ok({"routing"});
  // Compares from the heading to the end of the output, so a surplus rule would show. If the
  // heading were missing, `substr` would throw and fail the test.
  EXPECT_EQ(rules.substr(rules.find("\nyour rules")),
            "\nyour rules\n"
            "  [0] *.openai.com, *.chatgpt.com, *.claude.ai → worker\n"
            "  [1] ads.example.net, 203.0.113.0/24 → blocked\n"
            "  [2] 10.0.0.1 → direct\n");

  const std::string before = profile();
  struct Row {
    std::vector<std::string> args;
    const char* err;
  };
  // Three rules are saved, so a refused new one is reported as rule 3, and index 3 is the first
  // one past the end for `rm`. The `--` ends the options, letting `-1` arrive as an index rather
  // than a flag.
  const Row rows[] = {
      {{"routing", "rule", "add", "--suffix", "x.com", "--via", "proxy"}, "tarnwick: --via must be worker, direct or block\n"},
      {{"routing", "rule", "add", "--suffix", "OpenAI.com"},
       "tarnwick: networkpolicy: user rule 3: invalid domain \"OpenAI.com\" (want lowercase, no spaces)\n"},
      {{"routing", "rule", "add", "--domain", "a b.com"},
       "tarnwick: networkpolicy: user rule 3: invalid domain \"a b.com\" (want lowercase, no spaces)\n"},
      {{"routing", "rule", "add", "--cidr", "10.0.0.0/33"},
       "tarnwick: networkpolicy: user rule 3: invalid cidr \"10.0.0.0/33\": prefix length 33 out of range for IPv4\n"},
      {{"routing", "rule", "rm", "x"}, "tarnwick: index must be a number\n"},
      {{"routing", "rule", "rm", "3"}, "tarnwick: no rule at index 3\n"},
      {{"routing", "rule", "rm", "--", "-1"}, "tarnwick: no rule at index -1\n"},
  };
  for (const auto& row : rows) {
    auto res = run(row.args);
    EXPECT_EQ(res.status, 2) << row.args.back();
    EXPECT_EQ(res.err, row.err) << row.args.back();
  }
  EXPECT_EQ(profile(), before);

  EXPECT_EQ(ok({"routing", "rule", "rm", "0"}), std::string("removed [0] *.openai.com, *.chatgpt.com, *.claude.ai → worker\n") + savedOffline);
  EXPECT_EQ(ok({"routing", "rule", "rm", "+1"}), std::string("removed [1] 10.0.0.1 → direct\n") + savedOffline);
  const std::string left = ok({"routing"});
  EXPECT_EQ(left.substr(left.find("\nyour rules")), "\nyour rules\n  [0] ads.example.net, 203.0.113.0/24 → blocked\n");
}

TEST_F(RoutingCommands, TheSavedLineKnowsARunningTunnel) {
  // The pid file is written before any command has run, so the test must create the directory
  // itself.
  base::makeDirs(state(), 0700);
  // Only a process of this program counts as the daemon: one that waits for a secret on its input
  // stands in for it, while the test's own pid does not.
  base::writeFileInPlace(state() + "/wg.pid", std::to_string(::getpid()) + "\n", 0600);
  EXPECT_EQ(ok({"routing", "smart"}), savedOffline);
  const testsupport::PipedChild stand_in = testsupport::spawnPiped(
      TW_TARNWICK_BINARY, {"secrets", "set", "WAITING"}, {{"TARNWICK_AGENT_SOCKET", "/nonexistent/agent.sock"}}, {});
  // Replaces the test's own pid with the child's; the child has to stay alive until the three
  // checks below are done.
  base::writeFileInPlace(state() + "/wg.pid", std::to_string(stand_in.pid) + "\n", 0600);
  EXPECT_EQ(ok({"routing", "global"}), "saved — the running tunnel applies it within ~30s\n");
  EXPECT_NE(ok({"network"}).find("\ntunnel     running\n"), std::string::npos);
  EXPECT_NE(ok({"routing"}).find("\ntunnel     running\n"), std::string::npos);
  // Closing the pipes must come before the wait: the child is reading its input and ends when that
  // input does. In the other order the test would wait forever.
  for (int fd : {stand_in.in, stand_in.out, stand_in.err}) ::close(fd);
  int status = 0;
  ::waitpid(stand_in.pid, &status, 0);
}

TEST_F(RoutingCommands, AHandEditedProfile) {
  writeProfile(R"({"mode": "ROUTING_MODE_SMART", "colour": "blue"})");
  // Columns count from 1 and point at the opening quote of the unknown key: the brace is 1, the
  // `mode` value spans 10 to 29, the comma is 30, the space 31, and `"colour"` starts at 32.
  const std::string malformed =
      "tarnwick: route profile is malformed: line 1, column 32: unknown field (fix or delete " + profilePath() + ")\n";
  // Mixes commands that just read with ones that would save: a malformed profile stops both kinds
  // with the same message.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"network"}, {"routing"}, {"routing", "global"}, {"routing", "test", "example.com"}, {"routing", "pack", "cn-direct", "off"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.err, malformed) << args[0];
    EXPECT_EQ(r.out, "");
  }

  // An empty object loads, but only setting a tier can be saved.
  writeProfile("{}");
  // A missing capture field is shown as proxy, while a missing tier is shown as unset instead of
  // the smart default of an absent file.
  EXPECT_EQ(firstLines(ok({"network"}), 2),
            "network    proxy (HTTP/HTTPS only; does not resist DNS pollution)\nrouting    unset (see `tarnwick routing`)\n");
  // The first two change other fields and leave the tier unspecified, so validation refuses the
  // save. `routing test` saves nothing, yet needs a valid profile as well.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"network", "off"}, {"routing", "pack", "cn-direct", "on"}, {"routing", "test", "example.com"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 2) << args[1];
    EXPECT_EQ(r.err, "tarnwick: networkpolicy: routing mode is unspecified\n") << args[1];
  }
  EXPECT_EQ(profile(), "{}");
  EXPECT_EQ(ok({"routing", "direct"}), savedOffline);
  // The capture field was absent and the tier command does not fill it in, so just the mode is
  // written.
  EXPECT_EQ(profile(), "{\n  \"mode\": \"ROUTING_MODE_DIRECT\"\n}\n");

  // The enum is given as a number here and the file still parses; what is refused is the duplicate
  // pack, with a policy error rather than the malformed-file message.
  writeProfile(R"({"mode": 2, "enabledPacks": ["cn-direct", "cn-direct"]})");
  auto r = run({"routing", "smart"});
  EXPECT_EQ(r.err, "tarnwick: networkpolicy: scenario pack \"cn-direct\" enabled twice\n");
}

TEST_F(RoutingCommands, DeprecatedRouteFormsSayTheNewOnes) {
  EXPECT_EQ(ok({"route", "mode", "global"}), std::string("`route mode` is now `tarnwick routing global`\n") + savedOffline);
  // `workspace` is taken as a short form, and the note spells it in full. It switches capture off
  // and leaves the tier alone, so the mode below is still global from the previous command.
  EXPECT_EQ(ok({"route", "mode", "workspace"}), std::string("`route mode workspace-only` is now `tarnwick network off`\n") + savedOffline);
  EXPECT_EQ(profile(), "{\n  \"mode\": \"ROUTING_MODE_GLOBAL\",\n  \"takeover\": \"TAKEOVER_MODE_OFF\"\n}\n");
  EXPECT_EQ(ok({"route", "takeover", "system-proxy"}), std::string("`route takeover` is now `tarnwick network system-proxy`\n") + savedOffline);
  EXPECT_EQ(profile(), "{\n  \"mode\": \"ROUTING_MODE_GLOBAL\",\n  \"takeover\": \"TAKEOVER_MODE_SYSTEM_PROXY\"\n}\n");

  // The legacy tier stays as it is under `route takeover`, unlike `network proxy`.
  writeProfile(R"({"mode": 1, "takeover": 3})");
  // The numbers are read as enum values and saved back by name: mode 1 comes out as
  // ROUTING_MODE_WORKSPACE_ONLY, while takeover 3 is replaced by the new choice.
  ok({"route", "takeover", "proxy"});
  EXPECT_EQ(profile(), "{\n  \"mode\": \"ROUTING_MODE_WORKSPACE_ONLY\",\n  \"takeover\": \"TAKEOVER_MODE_SYSTEM_PROXY\"\n}\n");
  EXPECT_EQ(ok({"route", "mode", "direct"}), std::string("`route mode` is now `tarnwick routing direct`\n") + savedOffline);
}

}  // namespace
