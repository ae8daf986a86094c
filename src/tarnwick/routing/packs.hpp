// The built-in scenario packs and what a routing tier means for unmatched traffic and for packs.
#pragma once

#include <string>
#include <vector>

#include "tarnwick/v1/network.pb.h"

namespace routing {

namespace pb = tarnwick::v1;

struct ScenarioPack {
  std::string ID;     // the handle users type
  std::string Title;  // shown in lists
  std::vector<pb::RouteRule> Rules;
};

// "ai", "dev", "cn-direct", "china-split", in that order; fresh objects on every call.
std::vector<ScenarioPack> BuiltinPacks();

// The pack with `id` in `packs`, or null.
const ScenarioPack* findPack(const std::vector<ScenarioPack>& packs, const std::string& id);

// Where unmatched traffic goes: through the worker in the global tier, direct in every other.
pb::RouteAction DefaultAction(pb::RoutingMode mode);

// Packs take part in every tier except the direct one.
bool PacksApply(pb::RoutingMode mode);

}  // namespace routing
