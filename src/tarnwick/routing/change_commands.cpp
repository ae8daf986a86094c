// The commands that change the profile: capture switch, tier, packs, user rules, and the deprecated
// `route mode` and `route takeover` forms.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tarnwick/account/state_dir.hpp"
#include "tarnwick/cmd/text.hpp"
#include "tarnwick/domain/errors.hpp"
#include "tarnwick/routing/commands.hpp"
#include "tarnwick/routing/display.hpp"
#include "tarnwick/routing/profile.hpp"
#include "tarnwick/routing/rulesets.hpp"
#include "tarnwick/tunnel/commands.hpp"

namespace routing {
namespace {

// Turns command words into edits of the routing profile, each made in a callback given to
// withProfile. Words are parsed before that call, so a mistyped tier, action or state throws
// before the profile is opened for the edit; only the bounds of a rule index are tested inside,
// where the rule count is known. Capture and tier are separate fields, and most commands set one
// and leave the other. The deprecated forms print the current spelling and then make their edit
// themselves.
pb::RoutingMode parseTier(const std::string& tier) {
  if (tier == "direct") return pb::ROUTING_MODE_DIRECT;
  if (tier == "smart") return pb::ROUTING_MODE_SMART;
  if (tier == "global") return pb::ROUTING_MODE_GLOBAL;
  throw domain::New(domain::CodeUserError, "routing must be direct, smart or global");
}

// Only three of the actions can be chosen for a user rule; actionName in display.cpp also has
// words for private network and managed exit, which are refused here.
pb::RouteAction parseAction(const std::string& via) {
  if (via == "worker") return pb::ROUTE_ACTION_WORKER_EGRESS;
  if (via == "direct") return pb::ROUTE_ACTION_DIRECT;
  if (via == "block") return pb::ROUTE_ACTION_BLOCK;
  throw domain::New(domain::CodeUserError, "--via must be worker, direct or block");
}

// Capture on again after the legacy tier, which meant "capture nothing", turns that tier into smart.
void setCapture(pb::RoutingProfile& p, pb::TakeoverMode takeover) {
  p.set_takeover(takeover);
  if (p.mode() == pb::ROUTING_MODE_WORKSPACE_ONLY) p.set_mode(pb::ROUTING_MODE_SMART);
}

// Capturing every connection of the machine is root's choice, whoever may edit the profile.
void requireRootForTun(const std::string& commandLine) { tunnel::requireRoot("TUN capture", commandLine); }

// A decimal integer with an optional sign, as typed; nothing when it is not one or does not fit.
std::optional<int64_t> parseIndex(const std::string& text) {
  std::string_view digits = text;
  // std::from_chars reads a minus sign but not a plus, so one plus is dropped: "+5" gives 5. It is
  // kept in "+-5", which would otherwise pass as -5, and a lone "+" is left to fail in the parse.
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The end test refuses trailing text: "12x" parses as 12 but stops before the x. A number too
  // large for int64_t is reported through ec.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

void runNetworkSet(const std::string& value) {
  if (value == "off") {
    // The tier stays as it is, so turning capture on later finds the earlier choice.
    withProfile([](pb::RoutingProfile& p) { p.set_takeover(pb::TAKEOVER_MODE_OFF); });
  } else if (value == "proxy" || value == "system-proxy") {
    withProfile([](pb::RoutingProfile& p) { setCapture(p, pb::TAKEOVER_MODE_SYSTEM_PROXY); });
  } else if (value == "tun") {
    // Asked before withProfile, so a refusal comes before any edit.
    requireRootForTun("network tun");
    withProfile([](pb::RoutingProfile& p) { setCapture(p, pb::TAKEOVER_MODE_TUN); });
  } else {
    throw domain::New(domain::CodeUserError, "network must be off, proxy or tun");
  }
}

void runRoutingTier(const std::string& tier) {
  const pb::RoutingMode mode = parseTier(tier);
  withProfile([mode](pb::RoutingProfile& p) {
    p.set_mode(mode);
    // The tier is set either way; the note only tells the user that it has no effect on traffic
    // yet.
    if (p.takeover() == pb::TAKEOVER_MODE_OFF) {
      cmd::writeOut("note: the network switch is off, so no traffic is captured — `tarnwick network proxy` turns it on\n");
    }
  });
}

void runPack(const std::string& id, const std::string& state) {
  const auto packs = BuiltinPacks();
  // The pointer leads into packs, which therefore has to live until the last use of pack. An
  // unknown ID is refused for "off" as well as for "on".
  const ScenarioPack* pack = findPack(packs, id);
  if (pack == nullptr) {
    throw domain::New(domain::CodeUserError, "no scenario pack " + cmd::shown(id)).WithHint("`tarnwick routing` lists the packs this build has");
  }
  if (state == "on") {
    try {
      InstallBundledRulesets(rulesetDir(account::stateDir()));
    } catch (const std::exception&) {
      // requireRulesets below reports what is missing, which is the error that matters here.
    }
    // Comes before the edit, so that a pack whose rule sets are missing is not enabled.
    requireRulesets(*pack);
    withProfile([&id](pb::RoutingProfile& p) {
      const auto& on = p.enabled_packs();
      // Keeps the ID from being listed twice when the pack is already on; a repeated "on" changes
      // nothing.
      if (std::find(on.begin(), on.end(), id) == on.end()) p.add_enabled_packs(id);
    });
  } else if (state == "off") {
    withProfile([&id](pb::RoutingProfile& p) {
      auto* on = p.mutable_enabled_packs();
      // Removes every copy of the ID, and does nothing when the pack was not on.
      on->erase(std::remove(on->begin(), on->end(), id), on->end());
    });
  } else {
    throw domain::New(domain::CodeUserError, "state must be on or off");
  }
}

void runRuleAdd(const std::vector<std::string>& suffixes, const std::vector<std::string>& domains,
                const std::vector<std::string>& cidrs, const std::string& via) {
  pb::RouteRule rule;
  rule.set_action(parseAction(via));
  auto* m = rule.mutable_match();
  for (const auto& s : suffixes) m->add_domain_suffixes(s);
  for (const auto& d : domains) m->add_domains(d);
  for (const auto& c : cidrs) m->add_cidrs(c);
  // The rule goes to the end of the list, so the indexes of the existing rules stay the same.
  withProfile([&rule](pb::RoutingProfile& p) { *p.add_user_rules() = rule; });
}

void runRuleRemove(const std::string& index) {
  const auto i = parseIndex(index);
  if (!i) throw domain::New(domain::CodeUserError, "index must be a number");
  withProfile([&](pb::RoutingProfile& p) {
    // Compared as a 64-bit number before the cast to int: 4294967296 is refused here, whereas a
    // cast first could turn it into 0.
    if (*i < 0 || *i >= p.user_rules_size()) throw domain::New(domain::CodeUserError, "no rule at index " + index);
    const int at = static_cast<int>(*i);
    const auto& rule = p.user_rules(at);
    // Printed before the deletion because rule refers into the list that is about to change.
    cmd::writeOut("removed [" + std::to_string(at) + "] " + matchSummary(rule.match()) + " → " + actionName(rule.action()) + "\n");
    // Later rules move down by one: after removing index 1 of four rules, the old 2 and 3 are 1
    // and 2. Anyone removing several must allow for that.
    p.mutable_user_rules()->DeleteSubrange(at, 1);
  });
}

void runRouteMode(const std::string& value) {
  if (value == "workspace-only" || value == "workspace") {
    cmd::writeOut("`route mode workspace-only` is now `tarnwick network off`\n");
    // The old mode is expressed through the capture switch alone; the tier is not touched.
    withProfile([](pb::RoutingProfile& p) { p.set_takeover(pb::TAKEOVER_MODE_OFF); });
    return;
  }
  // Parsed before the notice is printed, so a wrong word gives only the error.
  const pb::RoutingMode mode = parseTier(value);
  cmd::writeOut("`route mode` is now `tarnwick routing " + value + "`\n");
  withProfile([mode](pb::RoutingProfile& p) { p.set_mode(mode); });
}

void runRouteTakeover(const std::string& value) {
  if (value == "tun") {
    requireRootForTun("route takeover tun");
    cmd::writeOut("`route takeover` is now `tarnwick network tun`\n");
    withProfile([](pb::RoutingProfile& p) { p.set_takeover(pb::TAKEOVER_MODE_TUN); });
    return;
  }
  if (value != "proxy" && value != "system-proxy") throw domain::New(domain::CodeUserError, "takeover must be proxy or tun");
  cmd::writeOut("`route takeover` is now `tarnwick network " + value + "`\n");
  withProfile([](pb::RoutingProfile& p) { p.set_takeover(pb::TAKEOVER_MODE_SYSTEM_PROXY); });
}

}  // namespace routing
