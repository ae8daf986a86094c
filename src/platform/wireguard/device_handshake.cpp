// Handshake processing on the control thread, with the device lock held: the checks on every incoming
// handshake message (mac1, then cookies and the per-source rate limit when under load), consuming
// initiations and responses, and creating our own initiations.
#include <cstring>

#include "platform/wireguard/device.hpp"

namespace wireguard {

namespace {

std::span<const uint8_t> identifier() {
  return {reinterpret_cast<const uint8_t*>(Identifier.data()), Identifier.size()};
}

}  // namespace

void Device::processHandshakes() {
  while (true) {
    QueuedMessage message;
    size_t backlog = 0;
    {
      std::lock_guard lock(queueMutex_);
      if (queueLength_ == 0) return;
      message = queue_[queueHead_];
      queueHead_ = (queueHead_ + 1) % QueueCapacity;
      backlog = queueLength_--;
    }
    const Nanos now = clock_.monotonic();
    if (backlog >= UnderLoadQueueLength) underLoadUntil_ = now + 1s;
    const bool underLoad = alwaysUnderLoad_ || now < underLoadUntil_;
    std::lock_guard lock(mutex_);
    processHandshake(message, underLoad, now);
  }
}

void Device::processHandshake(QueuedMessage& message, bool underLoad, Nanos now) {
  const uint32_t type = loadLe32(message.data);
  if (type == static_cast<uint32_t>(MessageType::CookieReply)) {
    consumeCookieReply(message, now);
    return;
  }
  if (!up_.load() || !hasPrivateKey_) return;
  const std::span<const uint8_t> bytes(message.data, message.size);
  if (!cookieChecker_.checkMac1(bytes)) return;
  if (underLoad) {
    const EndpointBytes source = message.source.dstToBytes();
    if (!cookieChecker_.checkMac2(bytes, source.span(), now)) {
      uint8_t reply[cookie_reply::Size];
      cookieChecker_.createReply(reply, bytes, source.span(), now);
      const std::span<const uint8_t> buffers[1] = {reply};
      bind_->send(buffers, message.source);
      return;
    }
    if (!ratelimiter_.allow(message.source.ip, now)) return;
  }
  if (type == static_cast<uint32_t>(MessageType::Initiation)) {
    consumeInitiation(message, now);
  } else {
    consumeResponse(message, now);
  }
}

void Device::consumeInitiation(QueuedMessage& message, Nanos now) {
  const uint8_t* m = message.data;
  const std::span<const uint8_t> body(m + initiation::Body, initiation::Mac1 - initiation::Body);
  noise::SymmetricState state = noise::begin(identifier(), publicKey_);
  PublicKey remoteStatic{};
  if (!noise::readInitiationStatic(state, privateKey_, body, remoteStatic)) return;
  const auto found = peers_.find(remoteStatic);
  if (found == peers_.end()) return;
  Peer& peer = *found->second;
  if (!peer.staticStaticValid) return;
  Timestamp timestamp{};
  if (!noise::readInitiationPayload(state, peer.staticStatic, body, timestamp)) return;
  Handshake& handshake = peer.handshake;
  // Replays carry an old timestamp; a burst of fresh ones is cut to 50 per second.
  if (handshake.consumedAny &&
      (!isAfter(timestamp, handshake.greatestTimestamp) || now - handshake.lastInitiationConsumed <= HandshakeInitiationRate)) {
    return;
  }
  handshake.greatestTimestamp = timestamp;
  handshake.lastInitiationConsumed = now;
  handshake.consumedAny = true;
  // This handshake replaces any initiation of ours still in flight.
  handshake.clear();
  indices_.remove(peer.handshakeEntry);

  peer.endpoint.update(message.source);
  peer.rxBytes.fetch_add(initiation::Size, std::memory_order_relaxed);
  peer.timers.anyAuthenticatedReceived(now);

  PublicKey remoteEphemeral{};
  std::memcpy(remoteEphemeral.data(), body.data(), remoteEphemeral.size());
  const SecretKey ephemeral = crypto::generatePrivateKey();
  uint8_t reply[response::Size] = {};
  storeLe32(reply, static_cast<uint32_t>(MessageType::Response));
  storeLe32(reply + response::Receiver, loadLe32(m + initiation::Sender));
  if (!noise::writeResponse(state, ephemeral, remoteEphemeral, peer.publicKey, peer.presharedKey, {},
                            std::span<uint8_t>(reply + response::Body, response::Mac1 - response::Body))) {
    return;
  }
  auto keypair = std::make_unique<Keypair>();
  noise::split(state, keypair->receiveKey, keypair->sendKey);
  keypair->remoteIndex = loadLe32(m + initiation::Sender);
  keypair->created = now;
  keypair->initiator = false;
  keypair->entry.peer = &peer;
  keypair->entry.keypair = keypair.get();
  storeLe32(reply + response::Sender, indices_.insert(keypair->entry));
  peer.cookies.addMacs(reply, now);
  installKeypair(peer, keypair.release(), false);

  peer.lastInitiationSent.store(now.count(), std::memory_order_relaxed);
  peer.timers.sessionDerived(now);
  peer.timers.anyAuthenticatedSent(now);
  sendRaw(peer, reply);
}

void Device::consumeResponse(QueuedMessage& message, Nanos now) {
  const uint8_t* m = message.data;
  IndexEntry* entry = indices_.lookup(loadLe32(m + response::Receiver));
  if (!entry || entry->keypair) return;
  Peer& peer = *entry->peer;
  Handshake& handshake = peer.handshake;
  if (!handshake.initiationSent) return;
  // Work on a copy: a forged response must leave the handshake waiting for the real one.
  noise::SymmetricState state = handshake.state;
  if (!noise::readResponse(state, handshake.ephemeralPrivate, privateKey_, peer.presharedKey,
                           {m + response::Body, response::Mac1 - response::Body}, {})) {
    return;
  }
  auto keypair = std::make_unique<Keypair>();
  noise::split(state, keypair->sendKey, keypair->receiveKey);
  keypair->remoteIndex = loadLe32(m + response::Sender);
  keypair->created = now;
  keypair->initiator = true;
  keypair->entry.peer = &peer;
  keypair->entry.keypair = keypair.get();
  indices_.replace(peer.handshakeEntry, keypair->entry);
  handshake.clear();
  installKeypair(peer, keypair.release(), true);

  peer.endpoint.update(message.source);
  peer.rxBytes.fetch_add(response::Size, std::memory_order_relaxed);
  peer.timers.anyAuthenticatedReceived(now);
  peer.timers.sessionDerived(now);
  peer.lastHandshakeWall.store(std::chrono::duration_cast<Nanos>(clock_.wall().time_since_epoch()).count(),
                               std::memory_order_relaxed);
  handshakeCompleted(peer, now);
  // Key confirmation: the responder may not send until it hears from us on the new session.
  sendKeepalive(peer, now);
}

void Device::consumeCookieReply(QueuedMessage& message, Nanos now) {
  IndexEntry* entry = indices_.lookup(loadLe32(message.data + cookie_reply::Receiver));
  if (!entry) return;
  entry->peer->cookies.consumeReply(std::span<const uint8_t, cookie_reply::Size>(message.data, cookie_reply::Size), now);
}

void Device::sendInitiation(Peer& peer, bool retry, Nanos now) {
  if (!up_.load() || !hasPrivateKey_ || !peer.staticStaticValid) return;
  if (!retry && now.count() - peer.lastInitiationSent.load(std::memory_order_relaxed) < RekeyTimeout.count()) return;
  if (!peer.endpoint.load().valid()) return;
  Handshake& handshake = peer.handshake;
  handshake.ephemeralPrivate = crypto::generatePrivateKey();
  handshake.state = noise::begin(identifier(), peer.publicKey);
  uint8_t message[initiation::Size] = {};
  storeLe32(message, static_cast<uint32_t>(MessageType::Initiation));
  storeLe32(message + initiation::Sender, indices_.insert(peer.handshakeEntry));
  const Timestamp timestamp = tai64n(clock_.wall());
  if (!noise::writeInitiation(handshake.state, handshake.ephemeralPrivate, publicKey_, peer.publicKey,
                              peer.staticStatic, timestamp,
                              std::span<uint8_t>(message + initiation::Body, initiation::Mac1 - initiation::Body))) {
    handshake.clear();
    indices_.remove(peer.handshakeEntry);
    return;
  }
  handshake.initiationSent = true;
  peer.cookies.addMacs(message, now);
  peer.lastInitiationSent.store(now.count(), std::memory_order_relaxed);
  peer.timers.anyAuthenticatedSent(now);
  peer.timers.handshakeInitiated(now, jitter(), retry);
  sendRaw(peer, message);
}

void Device::installKeypair(Peer& peer, Keypair* keypair, bool initiator) {
  std::lock_guard lock(peer.keypairsMutex);
  if (initiator) {
    Keypair* next = peer.next.exchange(nullptr, std::memory_order_acq_rel);
    Keypair* oldPrevious = peer.previous.load(std::memory_order_relaxed);
    Keypair* oldCurrent = peer.current.load(std::memory_order_relaxed);
    if (next) {
      peer.previous.store(next, std::memory_order_release);
      retireKeypair(oldCurrent);
    } else {
      peer.previous.store(oldCurrent, std::memory_order_release);
    }
    retireKeypair(oldPrevious);
    peer.current.store(keypair, std::memory_order_release);
  } else {
    // The responder's new session waits in "next" until the initiator uses it.
    retireKeypair(peer.next.exchange(keypair, std::memory_order_acq_rel));
    retireKeypair(peer.previous.exchange(nullptr, std::memory_order_acq_rel));
  }
}

void Device::handshakeCompleted(Peer& peer, Nanos) {
  peer.timers.handshakeComplete();
  peer.sentLastMinuteHandshake.store(false, std::memory_order_relaxed);
}

}  // namespace wireguard
