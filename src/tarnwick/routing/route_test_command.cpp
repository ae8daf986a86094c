// `routing test <domain-or-ip>`: where a destination would go under the saved profile, and which rule
// or tier default decides it, answered for an HTTPS connection without the engine running.
#include "tarnwick/account/state_dir.hpp"
#include "tarnwick/cmd/text.hpp"
#include "tarnwick/domain/errors.hpp"
#include "tarnwick/routing/commands.hpp"
#include "tarnwick/routing/destination.hpp"
#include "tarnwick/routing/display.hpp"
#include "tarnwick/routing/geo_resolver.hpp"
#include "tarnwick/routing/policy.hpp"
#include "tarnwick/routing/profile.hpp"
#include "tarnwick/routing/rulesets.hpp"

namespace routing {
namespace {

std::string asciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) out += (i > 0 ? ", " : "") + names[i];
  return out;
}

}  // namespace

void runRouteTest(const std::string& destination) {
  // A text that is not a destination is refused before anything is read.
  const Destination target = parseDestination(destination);
  const std::string dir = account::stateDir();
  const pb::RoutingProfile profile = loadProfile(dir);
  std::vector<pb::RouteRule> rules;
  try {
    rules = FlattenRules(profile, BuiltinPacks());
  } catch (const std::exception& e) {
    throw domain::New(domain::CodeUserError, e.what());
  }

  RouteQuery query;
  if (target.ip) {
    query.IP = *target.ip;
  } else {
    query.Domain = asciiLower(target.host);
  }
  query.Protocol = "tcp";
  query.Port = 443;

  // A fresh device answers questions about the shipped "cn" data too.
  try {
    InstallBundledRulesets(rulesetDir(dir));
  } catch (const std::exception&) {
    // Whatever is missing after this is reported below.
  }
  const FileGeoResolver resolver = loadGeoResolver(rulesetDir(dir));
  // Refuse rather than guess: without the data of a rule the answer could be exactly backwards. A file
  // that is there but damaged is named, so that the user can repair it.
  const auto [geosites, geoips] = geoTagsUsed(rules);
  for (const auto& [kind, tags] : {std::pair{"geosite-", geosites}, std::pair{"geoip-", geoips}}) {
    for (const auto& tag : tags) {
      if (auto it = resolver.damaged.find(kind + tag); it != resolver.damaged.end()) {
        throw damagedRulesetError(rulesetDir(dir) + "/" + it->first + ".srs", it->second);
      }
    }
  }
  if (const auto missing = missingGeoData(rules, resolver); !missing.empty()) {
    throw domain::New(domain::CodeIncompatible, "cannot answer accurately: this device has no rule-set data for " + joined(missing))
        .WithHint("those rules decide where traffic goes, and without the data the answer could be exactly backwards; "
                  "the packs that need them cannot be enabled either");
  }

  const Decision d = Evaluate(rules, DefaultAction(profile.mode()), &resolver, query);
  std::string out = target.host + " → " + actionName(d.action) + "\n";
  // An address spelt another way ("127.1", "::ffff:127.0.0.1") is named as the rules saw it.
  if (target.ip) {
    const auto literal = base::tryParseIpAddress(target.host);
    if (!literal || *literal != *target.ip) out += "  " + target.host + " is the address " + target.ip->toString() + "\n";
  }
  if (d.index == UnspecifiedAddressRefused) {
    out += "  the unspecified address names no host: a connection to it reaches this machine itself, so it is "
           "refused whatever the rules say\n";
  } else if (d.index < 0) {
    out += "  no rule matched; the " + modeName(profile.mode()) + " tier sends it " + actionName(DefaultAction(profile.mode())) + "\n";
  } else if (d.index >= profile.user_rules_size()) {
    out += "  matched pack " + packForFlatIndex(profile, d.index) + ": " + matchSummary(rules[static_cast<size_t>(d.index)].match()) + "\n";
  } else {
    out += "  matched your rule [" + std::to_string(d.index) + "]: " + matchSummary(rules[static_cast<size_t>(d.index)].match()) + "\n";
  }
  cmd::writeOut(out);
}

}  // namespace routing
