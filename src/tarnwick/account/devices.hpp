// `tarnwick devices` and `tarnwick devices revoke`.
#pragma once

#include <string>

namespace account {

// Lists the devices of `workspace` (empty: the account's default), marking this one.
void runDevices(const std::string& workspace);

// Revokes device `id` at the control plane.
void runDevicesRevoke(const std::string& id);

}  // namespace account
