// Peer table changes, with the device lock held. Anything a data thread might be reading is first
// unpublished (routes, index entries, keypair slots) and then handed to the reclaimer.
#include "platform/wireguard/device.hpp"

namespace wireguard {

Peer* Device::createPeer(const PublicKey& key) {
  auto peer = std::make_unique<Peer>(key);
  if (hasPrivateKey_) peer->staticStaticValid = crypto::dh(peer->staticStatic.span(), privateKey_, key);
  Peer* raw = peer.release();
  peers_.emplace(key, raw);
  return raw;
}

void Device::removePeer(Peer* peer) {
  peer->timers.stop();
  clearAllowedIps(peer);
  if (routesDirty_) publishRoutes();
  dropKeypairs(*peer);
  peer->handshake.clear();
  indices_.remove(peer->handshakeEntry);
  peers_.erase(peer->publicKey);
  reclaimer_.retire(std::unique_ptr<Retired>(peer));
}

void Device::removeAllPeers() {
  while (!peers_.empty()) removePeer(peers_.begin()->second);
}

void Device::retireKeypair(Keypair* keypair) {
  if (!keypair) return;
  indices_.remove(keypair->entry);
  reclaimer_.retire(std::unique_ptr<Retired>(keypair));
}

void Device::dropKeypairs(Peer& peer) {
  std::lock_guard lock(peer.keypairsMutex);
  retireKeypair(peer.previous.exchange(nullptr, std::memory_order_acq_rel));
  retireKeypair(peer.current.exchange(nullptr, std::memory_order_acq_rel));
  retireKeypair(peer.next.exchange(nullptr, std::memory_order_acq_rel));
}

void Device::expireCurrentKeypairs(Peer& peer) {
  peer.handshake.clear();
  indices_.remove(peer.handshakeEntry);
  // Let the next packet start a handshake at once.
  peer.lastInitiationSent.store(INT64_MIN / 2, std::memory_order_relaxed);
  std::lock_guard lock(peer.keypairsMutex);
  for (std::atomic<Keypair*>* slot : {&peer.current, &peer.next}) {
    if (Keypair* keypair = slot->load(std::memory_order_relaxed)) {
      keypair->sendCounter.store(RejectAfterMessages, std::memory_order_relaxed);
    }
  }
}

void Device::zeroAndFlush(Peer& peer) {
  dropKeypairs(peer);
  peer.handshake.clear();
  indices_.remove(peer.handshakeEntry);
  std::lock_guard lock(peer.stagedMutex);
  peer.staged.clear();
}

void Device::setPrivateKey(const SecretKey& key) {
  SecretKey clamped = key;
  if (!clamped.isZero()) crypto::clamp(clamped);
  if (clamped.isZero() ? !hasPrivateKey_ : hasPrivateKey_ && clamped == privateKey_) return;
  if (clamped.isZero()) {
    privateKey_.wipe();
    publicKey_ = PublicKey{};
    hasPrivateKey_ = false;
  } else {
    const PublicKey publicKey = crypto::publicKeyOf(clamped);
    // A peer with our own key could never complete a handshake.
    if (const auto same = peers_.find(publicKey); same != peers_.end()) removePeer(same->second);
    privateKey_ = clamped;
    publicKey_ = publicKey;
    hasPrivateKey_ = true;
  }
  cookieChecker_.setPublicKey(publicKey_);
  for (auto& [publicKey, peer] : peers_) {
    peer->staticStaticValid = hasPrivateKey_ && crypto::dh(peer->staticStatic.span(), privateKey_, publicKey);
    if (!peer->staticStaticValid) peer->staticStatic.wipe();
    expireCurrentKeypairs(*peer);
  }
}

void Device::assignAllowedIp(const base::IpPrefix& prefix, Peer* peer) {
  Peer*& owner = allowedIps_[prefix];
  if (owner == peer) return;
  if (owner) std::erase(owner->allowedIps, prefix);
  owner = peer;
  peer->allowedIps.push_back(prefix);
  routesDirty_ = true;
}

void Device::removeAllowedIp(const base::IpPrefix& prefix, Peer* peer) {
  const auto found = allowedIps_.find(prefix);
  if (found == allowedIps_.end() || found->second != peer) return;
  allowedIps_.erase(found);
  std::erase(peer->allowedIps, prefix);
  routesDirty_ = true;
}

void Device::clearAllowedIps(Peer* peer) {
  for (const base::IpPrefix& prefix : peer->allowedIps) allowedIps_.erase(prefix);
  routesDirty_ = routesDirty_ || !peer->allowedIps.empty();
  peer->allowedIps.clear();
}

void Device::publishRoutes() {
  auto routes = std::make_unique<Routes>();
  for (const auto& [prefix, peer] : allowedIps_) routes->trie.insert(prefix, peer);
  Routes* old = routes_.exchange(routes.release(), std::memory_order_acq_rel);
  reclaimer_.retire(std::unique_ptr<Retired>(old));
  routesDirty_ = false;
}

}  // namespace wireguard
