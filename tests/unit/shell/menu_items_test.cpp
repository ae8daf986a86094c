// The entries the menu builds from a state directory: the "(current)" markers of the network and
// routing submenus, and the pack entries with and without their rule-set data.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "platform/base/files.hpp"
#include "support/process.hpp"
#include "support/real_user.hpp"
#include "tarnwick/cmd/settings.hpp"
#include "tarnwick/routing/profile.hpp"
#include "tarnwick/routing/rulesets.hpp"
#include "tarnwick/shell/menu.hpp"

namespace {

namespace pb = tarnwick::v1;

std::vector<std::string> labels(const std::vector<shell::item>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.label);
  return out;
}

// Index of the only entry marked current, or -1 for none; -2 for more than one.
int currentEntry(const std::vector<shell::item>& entries) {
  int found = -1;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& l = entries[i].label;
    if (l.size() >= 10 && l.compare(l.size() - 10, 10, " (current)") == 0)
      found = found == -1 ? static_cast<int>(i) : -2;
  }
  return found;
}

class MenuItems : public ::testing::Test {
 protected:
  void SetUp() override {
    cmd::stateFlag.clear();
    env.set("TARNWICK_AGENT_SOCKET", "/nonexistent/agent.sock");
    env.set("TARNWICK_STATE_DIR", state.c_str());
    env.set("SUDO_UID", nullptr);
    env.set("SUDO_GID", nullptr);
  }
  void saveProfile(pb::TakeoverMode takeover, pb::RoutingMode mode) const {
    pb::RoutingProfile p = routing::defaultProfile();
    p.set_takeover(takeover);
    p.set_mode(mode);
    routing::saveProfile(state, p);
  }

  testsupport::TempDir tmp;
  std::string state = tmp.path() + "/state";
  testsupport::EnvGuard env;
};

TEST_F(MenuItems, CurrentMarkersFollowTheProfile) {
  struct Row {
    std::optional<std::pair<pb::TakeoverMode, pb::RoutingMode>> profile;  // none: no file
    int network;                                                          // entry marked current
    int routing;
  };
  const Row rows[] = {
      {std::nullopt, 1, 3},
      {std::pair{pb::TAKEOVER_MODE_OFF, pb::ROUTING_MODE_DIRECT}, 0, 2},
      {std::pair{pb::TAKEOVER_MODE_SYSTEM_PROXY, pb::ROUTING_MODE_GLOBAL}, 1, 4},
      {std::pair{pb::TAKEOVER_MODE_TUN, pb::ROUTING_MODE_SMART}, 2, 3},
  };
  for (const auto& row : rows) {
    std::filesystem::remove(routing::routeProfilePath(state));
    if (row.profile) saveProfile(row.profile->first, row.profile->second);
    const std::string name = row.profile ? std::to_string(row.profile->first) : "no profile";
    EXPECT_EQ(currentEntry(shell::networkMenu()), row.network) << name;
    EXPECT_EQ(currentEntry(shell::routingMenu()), row.routing) << name;
  }

  // A profile that does not load counts as the defaults, and the routing menu offers no packs.
  base::writeFileInPlace(routing::routeProfilePath(state), "{not json", 0600);
  EXPECT_EQ(currentEntry(shell::networkMenu()), 1);
  const auto routingEntries = shell::routingMenu();
  EXPECT_EQ(currentEntry(routingEntries), 3);
  EXPECT_EQ(routingEntries.size(), 10u) << testing::PrintToString(labels(routingEntries));
}

TEST_F(MenuItems, PacksWithoutTheirDataAreOnlyNamed) {
  pb::RoutingProfile p = routing::defaultProfile();
  p.add_enabled_packs("ai");
  routing::saveProfile(state, p);
  auto packs = [](const std::vector<shell::item>& entries) {
    return std::vector<shell::item>(entries.begin() + 5, entries.begin() + 9);
  };
  struct Expect {
    const char* label;
    std::vector<std::string> args;
  };
  const std::string ai = "AI \u670d\u52a1\u8d70 Worker", dev = "\u5f00\u53d1\u5de5\u5177\u8d70 Worker",
                    cn = "\u56fd\u5185\u7ad9\u70b9\u76f4\u8fde",
                    split = "\u5185\u5916\u5206\u6d41\uff1a\u56fd\u5185\u76f4\u8fde\uff0c\u5176\u4f59\u8d70 Worker";

  // No rule-set files: an enabled pack can still be turned off, the others are only named.
  auto before = packs(shell::routingMenu());
  EXPECT_EQ(labels(before), (std::vector<std::string>{ai + " \u2014 currently on, turn it off",
                                                      dev + " \u2014 unavailable (missing rule-set data)",
                                                      cn + " \u2014 unavailable (missing rule-set data)",
                                                      split + " \u2014 unavailable (missing rule-set data)"}));
  EXPECT_EQ(before[0].args, (std::vector<std::string>{"routing", "pack", "ai", "off"}));
  EXPECT_TRUE(before[1].args.empty() && !before[1].sub && before[1].prompt.empty());

  // The shipped files make the two packs that need only them switchable.
  routing::InstallBundledRulesets(routing::rulesetDir(state));
  auto after = packs(shell::routingMenu());
  EXPECT_EQ(after[2].label, cn + " \u2014 currently off, turn it on");
  EXPECT_EQ(after[2].args, (std::vector<std::string>{"routing", "pack", "cn-direct", "on"}));
  EXPECT_EQ(after[3].args, (std::vector<std::string>{"routing", "pack", "china-split", "on"}));
  EXPECT_EQ(after[1].label, dev + " \u2014 unavailable (missing rule-set data)");
}

}  // namespace
