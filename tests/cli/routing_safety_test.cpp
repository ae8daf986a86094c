// The routing commands against an unlucky world: many changes at once, a command that cannot get its
// turn, state files of the wrong kind, a damaged shipped rule-set file, and a pack name full of
// terminal escapes.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "platform/proxy/ruleset/ruleset.hpp"
#include "routing_fixture.hpp"
#include "tarnwick/routing/profile.hpp"

namespace {

using namespace std::chrono_literals;
using routingcli::RoutingState;

// Starts the real program in child processes that share one state folder, then judges each run by
// its exit status, its output and what is left on disk. runTogether sends many commands off at
// once, so they can meet only in the files they share, and saved() parses the profile afterwards
// to show which changes survived. The other tests first put an obstacle in the way, such as a held
// lock, a FIFO or a truncated rule-set, and pin the error text that names it.
class RoutingSafety : public RoutingState {
 protected:
  // Runs every argument list at once, each in its own process.
  std::vector<testsupport::ProcessResult> runTogether(const std::vector<std::vector<std::string>>& commands) {
    // Sized before a thread starts: each thread writes only its own element and the vector never
    // reallocates, so no lock is needed and results[i] belongs to commands[i].
    std::vector<testsupport::ProcessResult> results(commands.size());
    std::vector<std::thread> runners;
    for (size_t i = 0; i < commands.size(); ++i) runners.emplace_back([&, i] { results[i] = run(commands[i]); });
    // The threads hold references to results and commands, so they must all end before this
    // function returns.
    for (auto& t : runners) t.join();
    return results;
  }

  tarnwick::v1::RoutingProfile saved() { return routing::parseProfileJson(profile()); }
};

TEST_F(RoutingSafety, TwentyConcurrentRuleAddsKeepEveryRule) {
  std::vector<std::vector<std::string>> commands;
  for (int i = 0; i < 20; ++i) commands.push_back({"routing", "rule", "add", "--suffix", "site" + std::to_string(i) + ".example"});
  for (const auto& r : runTogether(commands)) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, savedOffline);
  }
  const auto p = saved();
  ASSERT_EQ(p.user_rules_size(), 20);
  std::set<std::string> suffixes;
  // The count alone would accept one rule saved twice in place of a lost one; the set has 20
  // entries only if site0 to site19 are all there.
  for (const auto& rule : p.user_rules()) suffixes.insert(rule.match().domain_suffixes(0));
  EXPECT_EQ(suffixes.size(), 20u);
}

TEST_F(RoutingSafety, RuleAddsMixedWithPackAndNetworkChangesAreAllKept) {
  std::vector<std::vector<std::string>> commands;
  for (int i = 0; i < 10; ++i) commands.push_back({"routing", "rule", "add", "--domain", 'd' + std::to_string(i) + ".example"});
  // These three changes land in different fields (enabled_packs, takeover, mode), so a command
  // that wrote back a stale copy of the whole profile would undo another's change and fail a check
  // below.
  commands.push_back({"routing", "pack", "cn-direct", "on"});
  commands.push_back({"network", "off"});
  commands.push_back({"routing", "global"});
  for (const auto& r : runTogether(commands)) EXPECT_EQ(r.status, 0) << r.err;
  const auto p = saved();
  EXPECT_EQ(p.user_rules_size(), 10);
  ASSERT_EQ(p.enabled_packs_size(), 1);
  EXPECT_EQ(p.enabled_packs(0), "cn-direct");
  EXPECT_EQ(p.takeover(), tarnwick::v1::TAKEOVER_MODE_OFF);
  EXPECT_EQ(p.mode(), tarnwick::v1::ROUTING_MODE_GLOBAL);
}

TEST_F(RoutingSafety, AChangeThatCannotGetItsTurnSavesNothing) {
  writeProfile(R"({"mode": "ROUTING_MODE_SMART"})");
  const std::string before = profile();
  // O_CREAT because no command has run yet to make the lock file. O_CLOEXEC keeps the descriptor
  // out of the child: a flock lock belongs to the open file, so an inherited copy would share it.
  const int held = ::open((state() + "/state.lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto r = run({"routing", "rule", "add", "--suffix", "late.example"});
  ::close(held);
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, "tarnwick: state directory " + state() +
                       " is busy: another tarnwick command holds its lock (nothing was saved; try again once it has "
                       "finished)\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(profile(), before);
}

// The profile or a rule-set file as a FIFO or a link to /dev/zero: the commands fail at once and name
// the file instead of waiting or reading forever.
TEST_F(RoutingSafety, StateFilesOfTheWrongKindFailAtOnce) {
  base::makeDirs(rulesets(), 0755);
  // Opening a FIFO for reading normally blocks until a writer comes, and /dev/zero has no end.
  ASSERT_EQ(::mkfifo((rulesets() + "/geosite-stray.srs").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", (rulesets() + "/geoip-zero.srs").c_str()), 0);
  auto test = run({"routing", "test", "www.example.com"});
  EXPECT_EQ(test.status, 0) << test.err;

  ASSERT_EQ(::mkfifo(profilePath().c_str(), 0600), 0);
  auto fifo = run({"routing"});
  EXPECT_EQ(fifo.err, "tarnwick: read route profile: read " + profilePath() + ": not a regular file\n");
  EXPECT_EQ(fifo.status, 5);
  // symlink fails on a name that exists, so the FIFO has to go first.
  ASSERT_EQ(::unlink(profilePath().c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", profilePath().c_str()), 0);
  auto zero = run({"routing", "rule", "add", "--suffix", "x.example"});
  EXPECT_EQ(zero.err, "tarnwick: read route profile: open " + profilePath() + ": is a symbolic link\n");
  EXPECT_EQ(zero.status, 5);
}

TEST_F(RoutingSafety, ADamagedShippedRulesetIsNamedWithTheWayBack) {
  ok({"routing", "test", "www.baidu.cn"});
  const std::string file = rulesets() + "/geosite-cn.srs";
  const std::string shipped = base::readFile(file);
  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(shipped.size() / 2)), 0);

  // Only the start and the end of the message are pinned; the parser's own detail between them may
  // vary.
  const std::string named = "tarnwick: rule-set file " + file + " is damaged or unreadable: ruleset: ";
  const std::string hint = " (delete it: the shipped copy is put back on next use)\n";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"routing", "pack", "china-split", "on"}, {"routing", "test", "www.baidu.cn"}}) {
    writeProfile(R"({"mode": "ROUTING_MODE_SMART", "enabledPacks": ["cn-direct"]})");
    auto r = run(args);
    EXPECT_EQ(r.status, 5) << args[1];
    EXPECT_TRUE(r.err.starts_with(named)) << r.err;
    EXPECT_TRUE(r.err.ends_with(hint)) << r.err;
  }
  EXPECT_EQ(profile(), R"({"mode": "ROUTING_MODE_SMART", "enabledPacks": ["cn-direct"]})") << "the pack was not turned on";
  EXPECT_EQ(base::readFile(file).size(), shipped.size() / 2) << "a file that is there is never replaced";

  // Follows the hint's advice: with the file gone, the next run installs it again, byte for byte.
  ASSERT_EQ(::unlink(file.c_str()), 0);
  EXPECT_NE(ok({"routing", "test", "www.baidu.cn"}).find("→ direct"), std::string::npos);
  EXPECT_EQ(base::readFile(file), shipped);
}

TEST_F(RoutingSafety, APackNameIsEchoedEscaped) {
  auto r = run({"routing", "pack", "\x1b[2J\x1b]0;owned\x07", "on"});
  EXPECT_EQ(r.status, 2);
  // The escape bytes come back as visible text, ESC as \x1b and BEL as \a, so the terminal does
  // not act on them.
  EXPECT_EQ(r.err, "tarnwick: no scenario pack \"\\x1b[2J\\x1b]0;owned\\a\" (`tarnwick routing` lists the packs this build has)\n");
}

}  // namespace
