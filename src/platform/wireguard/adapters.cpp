// The choice between the batched and the plain adapters, made once where a device is created.
#include "platform/wireguard/adapters.hpp"

#include <cstdlib>
#include <cstring>

#include "platform/wireguard/batch_bind.hpp"
#include "platform/wireguard/offload_tun.hpp"
#include "platform/wireguard/plain_bind.hpp"
#include "platform/wireguard/plain_tun.hpp"

namespace wireguard {

bool plainPathRequested() {
  const char* value = std::getenv("TARNWICK_WG_PLAIN");
  return value && std::strcmp(value, "1") == 0;
}

Adapters openAdapters(const std::string& name, int mtu, bool plain) {
  if (plain) return Adapters{createPlainTUN(name, mtu), std::make_unique<plainBind>()};
  Adapters adapters;
  if (auto offload = createOffloadTUN(name, mtu)) {
    adapters.tun = std::move(offload);
  } else {
    adapters.tun = createPlainTUN(name, mtu);
  }
  adapters.bind = std::make_unique<batchBind>();
  return adapters;
}

}  // namespace wireguard
