// The one rule for network interface names, shared by everything that names a link, a TUN device or a
// WireGuard socket.
#pragma once

#include <string_view>

namespace base {

// True when the kernel would accept `name` for a link and it is safe as a file name: 1 to 15 bytes,
// neither "." nor "..", and no "/", ":", white space or control character.
bool isInterfaceName(std::string_view name);

}  // namespace base
