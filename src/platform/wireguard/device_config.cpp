// Applying parsed UAPI operations, in order, with the device lock held. Lines after a peer's remove,
// after update_only on a new peer, or for a peer carrying our own public key, are skipped.
#include <type_traits>

#include "platform/wireguard/device.hpp"

namespace wireguard {

void Device::ipcSet(std::string_view text) {
  const uapi::ParsedSet parsed = uapi::parseSet(text);
  {
    std::lock_guard lock(mutex_);
    try {
      applyOperations(parsed.operations);
    } catch (...) {
      if (routesDirty_) publishRoutes();
      wakeControl();
      throw;
    }
    if (routesDirty_) publishRoutes();
  }
  wakeControl();
  if (parsed.error != 0) throw UapiError(parsed.error, "uapi: " + parsed.message);
}

void Device::applyOperations(const std::vector<uapi::Operation>& operations) {
  Peer* peer = nullptr;
  bool created = false;
  const Nanos now = clock_.monotonic();
  for (const uapi::Operation& operation : operations) {
    std::visit(
        [&](const auto& op) {
          using Op = std::decay_t<decltype(op)>;
          if constexpr (std::is_same_v<Op, uapi::SetPrivateKey>) {
            setPrivateKey(op.key);
          } else if constexpr (std::is_same_v<Op, uapi::SetListenPort>) {
            setListenPort(op.port);
          } else if constexpr (std::is_same_v<Op, uapi::SetFwmark>) {
            fwmark_ = op.mark;
            bind_->setMark(op.mark);
          } else if constexpr (std::is_same_v<Op, uapi::ReplacePeers>) {
            removeAllPeers();
          } else if constexpr (std::is_same_v<Op, uapi::SelectPeer>) {
            peer = nullptr;
            created = false;
            if (hasPrivateKey_ && op.key == publicKey_) return;
            const auto found = peers_.find(op.key);
            created = found == peers_.end();
            peer = created ? createPeer(op.key) : found->second;
          } else if (!peer) {
            return;  // the selected peer is being skipped
          } else if constexpr (std::is_same_v<Op, uapi::UpdateOnly>) {
            if (created) {
              removePeer(peer);
              peer = nullptr;
            }
          } else if constexpr (std::is_same_v<Op, uapi::RemovePeer>) {
            removePeer(peer);
            peer = nullptr;
          } else if constexpr (std::is_same_v<Op, uapi::SetPresharedKey>) {
            peer->presharedKey = op.key;
          } else if constexpr (std::is_same_v<Op, uapi::SetEndpoint>) {
            peer->endpoint.store(op.endpoint);
          } else if constexpr (std::is_same_v<Op, uapi::SetPersistentKeepalive>) {
            const bool wasOff = peer->timers.persistentKeepalive() == 0;
            peer->timers.setPersistentKeepalive(op.seconds, now);
            if (wasOff && op.seconds != 0 && up_.load()) sendKeepalive(*peer, now);
          } else if constexpr (std::is_same_v<Op, uapi::ReplaceAllowedIps>) {
            clearAllowedIps(peer);
          } else if constexpr (std::is_same_v<Op, uapi::AddAllowedIp>) {
            assignAllowedIp(op.prefix, peer);
          } else if constexpr (std::is_same_v<Op, uapi::RemoveAllowedIp>) {
            removeAllowedIp(op.prefix, peer);
          }
        },
        operation);
  }
}

void Device::setListenPort(uint16_t port) {
  const uint16_t previous = listenPort_;
  listenPort_ = port;
  if (!up_.load() || (port != 0 && port == boundPort_)) return;
  const uint16_t bound = boundPort_;
  stopReceiving();
  Bind::Opened opened;
  try {
    opened = bind_->open(port);
  } catch (const std::exception& e) {
    // Keep the device reachable on the port it had.
    listenPort_ = previous;
    try {
      opened = bind_->open(bound);
    } catch (const std::exception& again) {
      up_.store(false);
      log_.errorf(std::string("failed to reopen the UDP transport: ") + again.what());
    }
    if (up_.load()) {
      boundPort_ = opened.port;
      startReceiving(std::move(opened.receivers));
    }
    throw UapiError(EADDRINUSE, std::string("uapi: failed to set listen_port: ") + e.what());
  }
  boundPort_ = opened.port;
  startReceiving(std::move(opened.receivers));
}

}  // namespace wireguard
