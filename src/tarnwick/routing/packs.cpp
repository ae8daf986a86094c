// The scenario-pack table.
#include "tarnwick/routing/packs.hpp"

#include <initializer_list>

namespace routing {
namespace {

struct MatchLists {
  std::initializer_list<const char*> geosites, suffixes, cidrs, geoips;
  bool invert = false;
};

pb::RouteRule rule(const MatchLists& lists, pb::RouteAction action) {
  pb::RouteRule r;
  auto* m = r.mutable_match();
  for (const char* s : lists.geosites) m->add_geosites(s);
  for (const char* s : lists.suffixes) m->add_domain_suffixes(s);
  for (const char* s : lists.cidrs) m->add_cidrs(s);
  for (const char* s : lists.geoips) m->add_geoips(s);
  m->set_invert(lists.invert);
  r.set_action(action);
  return r;
}

}  // namespace

std::vector<ScenarioPack> BuiltinPacks() {
  // One rule per service group carries both the geosite tags and plain suffixes, so the rule covers the
  // service whether the rule-set data or the suffix list knows a name.
  return {
      {"ai",
       "AI 服务走 Worker",
       {rule({.geosites = {"openai", "anthropic", "google-gemini"}, .suffixes = {"chatgpt.com", "claude.ai", "perplexity.ai"}},
             pb::ROUTE_ACTION_WORKER_EGRESS)}},
      {"dev",
       "开发工具走 Worker",
       {rule({.geosites = {"github", "docker"}, .suffixes = {"go.dev", "quay.io", "pkg.dev"}}, pb::ROUTE_ACTION_WORKER_EGRESS)}},
      {"cn-direct",
       "国内站点直连",
       {rule({.geosites = {"cn"}}, pb::ROUTE_ACTION_DIRECT), rule({.suffixes = {"cn"}}, pb::ROUTE_ACTION_DIRECT),
        rule({.geoips = {"cn"}}, pb::ROUTE_ACTION_DIRECT)}},
      {"china-split",
       "内外分流：国内直连，其余走 Worker",
       {rule({.cidrs = {"127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "224.0.0.0/4",
                        "::1/128", "fc00::/7", "fe80::/10"}},
             pb::ROUTE_ACTION_DIRECT),
        rule({.geosites = {"cn"}}, pb::ROUTE_ACTION_DIRECT), rule({.geoips = {"cn"}}, pb::ROUTE_ACTION_DIRECT),
        // An address-only query has no host name, so this rule's host test fails and the inversion
        // sends it through the worker.
        rule({.geosites = {"cn"}, .invert = true}, pb::ROUTE_ACTION_WORKER_EGRESS)}},
  };
}

const ScenarioPack* findPack(const std::vector<ScenarioPack>& packs, const std::string& id) {
  for (const auto& p : packs) {
    if (p.ID == id) return &p;
  }
  return nullptr;
}

pb::RouteAction DefaultAction(pb::RoutingMode mode) {
  return mode == pb::ROUTING_MODE_GLOBAL ? pb::ROUTE_ACTION_WORKER_EGRESS : pb::ROUTE_ACTION_DIRECT;
}

bool PacksApply(pb::RoutingMode mode) { return mode != pb::ROUTING_MODE_DIRECT; }

}  // namespace routing
