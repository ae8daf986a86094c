// The device's routing profile file, "route-profile.json" in the state directory: canonical protobuf
// JSON, read leniently, validated and replaced atomically on every save.
#pragma once

#include <functional>
#include <string>

#include "tarnwick/v1/network.pb.h"

namespace routing {

namespace pb = tarnwick::v1;

// Tier smart, system-proxy capture, no packs, no rules: the profile of a device without a file.
pb::RoutingProfile defaultProfile();

std::string routeProfilePath(const std::string& stateDir);

// The saved profile, or defaultProfile() when there is no file. Not validated. Throws domain::Error:
// code 5 "read route profile: ..." when the file cannot be read (a symbolic link, a FIFO or an
// oversized file included), code 2 "route profile is malformed: ..."
// with the hint "fix or delete <path>" when it is not a RoutingProfile in JSON.
pb::RoutingProfile loadProfile(const std::string& stateDir);

// Validates (domain::Error code 2 with the validation text), then writes the file atomically with mode
// 0600 (base::writeFileAtomic, handed to the sudo invoker) after account::ensureStateDir.
void saveProfile(const std::string& stateDir, const pb::RoutingProfile& profile);

// The file's text: lowerCamelCase names, enum names, zero and empty fields left out, two-space indent.
std::string profileJson(const pb::RoutingProfile& profile);

// Parses the file's text; unknown keys, wrong types and non-JSON are refused. Throws base::Error that
// says where the text is damaged (line and column) and never quotes it.
pb::RoutingProfile parseProfileJson(const std::string& text);

// The one way commands change the profile: under account::lockStateDir, load, `mutate` in place,
// save; then print whether the running tunnel picks the change up or whether it waits for the next
// connect. A command that cannot take the lock in time fails and saves nothing.
void withProfile(const std::function<void(pb::RoutingProfile&)>& mutate);

}  // namespace routing
