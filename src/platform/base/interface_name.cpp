// The kernel's own rule (dev_valid_name) with control characters refused as well, since a name also
// becomes part of paths and messages.
#include "platform/base/interface_name.hpp"

#include <net/if.h>

namespace base {

bool isInterfaceName(std::string_view name) {
  if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") return false;
  for (const unsigned char c : name) {
    if (c == '/' || c == ':' || c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

}  // namespace base
