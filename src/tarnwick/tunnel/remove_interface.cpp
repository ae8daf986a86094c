// Interface removal over rtnetlink, tolerant of the interface going away meanwhile.
#include "tarnwick/tunnel/remove_interface.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/base/error.hpp"
#include "platform/netlink/rtnetlink.hpp"
#include "tarnwick/domain/errors.hpp"

namespace tunnel {

void removeWGInterface(const std::string& interfaceName) {
  std::optional<netlink::Link> link;
  try {
    netlink::RtNetlink rt;
    link = rt.linkByName(interfaceName);
    if (!link) return;
    rt.deleteLink(link->index);
  } catch (const std::exception& e) {
    // The daemon removes the interface as it stops, which may happen between the lookup and the
    // delete: an interface that is gone by then is what was asked for.
    if (link && base::chainHasErrno(std::current_exception(), ENODEV)) return;
    if (!link) throw domain::New(domain::CodePlatform, "look up " + interfaceName + ": " + e.what());
    if (::geteuid() != 0) {
      throw domain::New(domain::CodePermission, "removing " + interfaceName + " needs root")
          .WithHint("re-run as `sudo tarnwick disconnect`");
    }
    throw domain::New(domain::CodePlatform, "remove " + interfaceName + ": " + e.what());
  }
}

}  // namespace tunnel
