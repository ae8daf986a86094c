// The device doctor's look at TUN capture: whether the interface, the policy rules and the capture
// table's default routes that the engine sets up are in place, and then whether a name is answered
// under the capture.
#pragma once

#include <string>
#include <vector>

#include "tarnwick/agent/v1/local.pb.h"

namespace routing {

// The "capture" check for the device whose state is in `stateDir`, read in this process's network
// namespace, followed by the "capture dns" check (captureDnsCheck) when it passes; none when the
// profile does not load or does not choose TUN capture. The doctor asks only while the daemon runs, as
// only a running daemon captures.
std::vector<tarnwick::agent::v1::Check> captureChecks(const std::string& stateDir);

}  // namespace routing
