// Removing the local WireGuard interface, as disconnect and the stopping daemon do.
#pragma once

#include <string>

namespace tunnel {

// Deletes the interface; a missing one is success. Throws domain::Error: code 3 with the sudo hint when
// deletion fails without root, else code 5.
void removeWGInterface(const std::string& interfaceName);

}  // namespace tunnel
