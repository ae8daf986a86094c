// Assembling the device's engine document: the saved routing profile, the workspace's network
// configuration and the device's own identity in, the document the daemon hands to the engine out.
#pragma once

#include <optional>
#include <string>

#include "tarnwick/account/identity.hpp"
#include "tarnwick/routing/engine_config.hpp"

namespace routing {

// Reads the profile afresh (so a saved change reaches the running daemon), installs the shipped
// rule-set files and compiles. Nothing comes back when no engine is wanted: capture off, or the
// workspace-only tier. In TUN mode direct lookups go to the DNS-over-HTTPS server TARNWICK_DOH_SERVER
// names (an IP address with an optional port), else to the built-in resolver. Throws the profile's
// domain::Error, the rule-set installation's error, or base::Error for an invalid subnet, a workspace
// without an egress worker, a TARNWICK_DOH_SERVER that is no address and whatever CompileEngine refuses.
std::optional<EngineConfig> compileRouteConfig(const pb::NetworkConfig& cfg, const account::Identity& id,
                                               const std::string& stateDir);

}  // namespace routing
