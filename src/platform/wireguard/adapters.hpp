// The TUN adapter and UDP transport a device runs on: batched with offloads where the kernel allows
// them, or the plain one-packet-per-call pair when TARNWICK_WG_PLAIN=1 asks for it (for kernels whose
// offloads misbehave, and to compare the two).
#pragma once

#include <memory>
#include <string>

#include "platform/wireguard/bind.hpp"
#include "platform/wireguard/tun.hpp"

namespace wireguard {

struct Adapters {
  std::unique_ptr<Tun> tun;
  std::unique_ptr<Bind> bind;
};

// True when the environment sets TARNWICK_WG_PLAIN to 1.
bool plainPathRequested();

// Opens the TUN interface `name` and a UDP transport for it; the TUN adapter falls back to the plain
// one when the kernel refuses offloads. Throws base::Error as createPlainTUN does.
Adapters openAdapters(const std::string& name, int mtu, bool plain = plainPathRequested());

}  // namespace wireguard
