// The device's routing commands: the capture switch, the tier, packs, user rules, the route test and
// the deprecated `route` forms. They print text only and never touch the engine: a running daemon
// picks the saved profile up on its next tick.
#pragma once

#include <string>
#include <vector>

namespace routing {

void runNetworkShow();
// The "network" and "routing" lines of the device status report; nothing when the profile does not load.
void printStatusLines();
void runNetworkSet(const std::string& value);

void runRouteShow();
void runRoutingTier(const std::string& tier);
void runPack(const std::string& id, const std::string& state);
void runRuleAdd(const std::vector<std::string>& suffixes, const std::vector<std::string>& domains,
                const std::vector<std::string>& cidrs, const std::string& via);
void runRuleRemove(const std::string& index);
void runRouteTest(const std::string& destination);

// Deprecated `route mode` and `route takeover`.
void runRouteMode(const std::string& value);
void runRouteTakeover(const std::string& value);

}  // namespace routing
