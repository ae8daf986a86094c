// The sending side: TUN packet -> route by destination -> take a counter and write the header -> encrypt
// in place (the batch spread over the crypto workers) -> UDP, in the order read. Packets without a
// usable session are staged on the peer and a handshake is requested from the control thread.
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/wireguard/device.hpp"

namespace wireguard {

namespace {

constexpr size_t MaxPacket = 65535;
constexpr size_t BufferSize = transport::HeaderSize + MaxPacket + PaddingMultiple + crypto::TagSize;

size_t paddedLength(size_t length, int mtu) {
  const size_t limit = mtu > 0 ? static_cast<size_t>(mtu) : MaxPacket;
  if (length >= limit) return length;
  return std::min(limit, (length + PaddingMultiple - 1) / PaddingMultiple * PaddingMultiple);
}

}  // namespace

void Device::txLoop() {
  // Allocated once and reused: the header goes in front of each packet, the tag behind. The slots are
  // not touched up front, so memory is used only as far as packets fill them.
  const size_t batch = std::max<size_t>(1, tun_->batchSize());
  auto storage = std::make_unique_for_overwrite<uint8_t[]>(batch * BufferSize);
  std::vector<std::span<uint8_t>> buffers(batch);
  for (size_t i = 0; i < batch; ++i) buffers[i] = {storage.get() + i * BufferSize, transport::HeaderSize + MaxPacket};
  std::vector<size_t> sizes(batch);
  std::vector<Outgoing> outgoing;
  outgoing.reserve(batch);
  std::vector<std::span<const uint8_t>> messages;
  messages.reserve(batch);
  // Sealing is the costly step; spread over the crypto workers, it leaves the order of `outgoing` alone.
  auto sealOne = [&outgoing](size_t i) {
    const Outgoing& packet = outgoing[i];
    uint8_t* plain = packet.buffer + transport::HeaderSize;
    crypto::seal(packet.keypair->sendKey, packet.counter,
                 {plain, packet.total - transport::HeaderSize - crypto::TagSize}, {}, plain);
  };
  while (true) {
    const IoResult read = tun_->read(buffers, sizes, transport::HeaderSize);
    if (read.error != 0) {
      if (read.error == ErrClosed || closing_.load()) break;
      if (read.error == EINTR) continue;
      log_.errorf("failed to read packet from TUN device: " + base::systemError(read.error).code().message());
      {
        std::lock_guard lock(waitMutex_);
        tunFailed_ = true;
      }
      waitCv_.notify_all();
      break;
    }
    if (read.count == 0 || !up_.load(std::memory_order_relaxed)) continue;
    // The span covers the workers too: they read the keypairs this thread looked up.
    Reclaimer::Guard guard(reclaimer_, TxSlot);
    const Nanos now = clock_.monotonic();
    outgoing.clear();
    for (size_t i = 0; i < read.count; ++i) {
      if (sizes[i] != 0) routeOutgoing(buffers[i].data(), sizes[i], now, outgoing);
    }
    cryptoPool_.run(outgoing.size(), sealOne);
    sendSealed(outgoing, messages, now);
  }
}

void Device::routeOutgoing(uint8_t* buffer, size_t length, Nanos now, std::vector<Outgoing>& outgoing) {
  const uint8_t* packet = buffer + transport::HeaderSize;
  auto family = base::IpAddress::Family::None;
  const uint8_t* destination = nullptr;
  if ((packet[0] >> 4) == 4 && length >= 20) {
    family = base::IpAddress::Family::V4;
    destination = packet + 16;
  } else if ((packet[0] >> 4) == 6 && length >= 40) {
    family = base::IpAddress::Family::V6;
    destination = packet + 24;
  } else {
    return;
  }
  Peer* peer = routes_.load(std::memory_order_acquire)->trie.lookup(family, destination);
  if (!peer) return;
  Keypair* keypair = peer->current.load(std::memory_order_acquire);
  if (keypair && keypair->fresh(now)) {
    const bool samePeer = !outgoing.empty() && outgoing.back().peer == peer;
    const plainEndpoint endpoint = samePeer ? outgoing.back().endpoint : peer->endpoint.load();
    if (!endpoint.valid()) return;  // nowhere to send it: dropped
    uint64_t counter = 0;
    if (const size_t total = prepare(*peer, *keypair, buffer, length, now, counter)) {
      outgoing.push_back({peer, keypair, endpoint, counter, buffer, total});
      return;
    }
  }
  stage(*peer, packet, length);
  requestInitiation(*peer, now);
}

void Device::sendSealed(std::span<const Outgoing> outgoing, std::vector<std::span<const uint8_t>>& messages, Nanos now) {
  // Consecutive messages to one peer on one keypair go out in one call.
  for (size_t first = 0; first < outgoing.size();) {
    const Outgoing& head = outgoing[first];
    size_t end = first;
    messages.clear();
    while (end < outgoing.size() && outgoing[end].peer == head.peer && outgoing[end].keypair == head.keypair) {
      messages.emplace_back(outgoing[end].buffer, outgoing[end].total);
      ++end;
    }
    const IoResult sent = bind_->send(messages, head.endpoint);
    uint64_t bytes = 0;
    for (size_t i = 0; i < sent.count && i < messages.size(); ++i) bytes += messages[i].size();
    head.peer->txBytes.fetch_add(bytes, std::memory_order_relaxed);
    keepKeyFreshSending(*head.peer, *head.keypair, outgoing[end - 1].counter, now);
    first = end;
  }
}

size_t Device::prepare(Peer& peer, Keypair& keypair, uint8_t* buffer, size_t length, Nanos now, uint64_t& counter) {
  counter = keypair.sendCounter.fetch_add(1, std::memory_order_relaxed);
  if (counter >= RejectAfterMessages) {
    keypair.sendCounter.store(RejectAfterMessages, std::memory_order_relaxed);
    return 0;
  }
  const size_t padded = paddedLength(length, mtu_);
  std::memset(buffer + transport::HeaderSize + length, 0, padded - length);
  storeLe32(buffer, static_cast<uint32_t>(MessageType::Transport));
  storeLe32(buffer + transport::Receiver, keypair.remoteIndex);
  storeLe64(buffer + transport::Counter, counter);
  // Timers first: the peer's answer may be processed before the send even returns.
  noteDeadline(peer.timers.anyAuthenticatedSent(now));
  if (length != 0) noteDeadline(peer.timers.dataSent(now, jitter()));
  return transport::HeaderSize + padded + crypto::TagSize;
}

bool Device::encryptAndSend(Peer& peer, Keypair& keypair, uint8_t* buffer, size_t length, Nanos now) {
  const plainEndpoint endpoint = peer.endpoint.load();
  if (!endpoint.valid()) return true;  // nowhere to send it: dropped
  uint64_t counter = 0;
  const size_t total = prepare(peer, keypair, buffer, length, now, counter);
  if (total == 0) return false;
  uint8_t* plain = buffer + transport::HeaderSize;
  crypto::seal(keypair.sendKey, counter, {plain, total - transport::HeaderSize - crypto::TagSize}, {}, plain);
  const std::span<const uint8_t> message[1] = {{buffer, total}};
  if (bind_->send(message, endpoint).error == 0) peer.txBytes.fetch_add(total, std::memory_order_relaxed);
  keepKeyFreshSending(peer, keypair, counter, now);
  return true;
}

void Device::keepKeyFreshSending(Peer& peer, const Keypair& keypair, uint64_t counter, Nanos now) {
  if (counter > RekeyAfterMessages || (keypair.initiator && now - keypair.created > RekeyAfterTime)) {
    requestInitiation(peer, now);
  }
}

void Device::requestInitiation(Peer& peer, Nanos now) {
  if (now.count() - peer.lastInitiationSent.load(std::memory_order_relaxed) < RekeyTimeout.count()) return;
  if (peer.wantsInitiation.load(std::memory_order_relaxed)) return;
  if (!peer.wantsInitiation.exchange(true)) wakeControl();
}

void Device::stage(Peer& peer, const uint8_t* packet, size_t length) {
  std::lock_guard lock(peer.stagedMutex);
  StagedPacket slot;
  if (peer.staged.size() >= MaxStagedPackets) {
    slot = std::move(peer.staged.front());
    peer.staged.pop_front();
  }
  slot.buffer.resize(transport::HeaderSize + length + PaddingMultiple + crypto::TagSize);
  if (length != 0) std::memcpy(slot.buffer.data() + transport::HeaderSize, packet, length);
  slot.length = length;
  peer.staged.push_back(std::move(slot));
}

void Device::sendStaged(Peer& peer, Nanos now) {
  if (!up_.load()) return;
  std::deque<StagedPacket> packets;
  {
    std::lock_guard lock(peer.stagedMutex);
    packets.swap(peer.staged);
  }
  if (packets.empty()) return;
  Reclaimer::Guard guard(reclaimer_, ControlSlot);
  Keypair* keypair = peer.current.load(std::memory_order_acquire);
  while (!packets.empty() && keypair && keypair->fresh(now) &&
         encryptAndSend(peer, *keypair, packets.front().buffer.data(), packets.front().length, now)) {
    packets.pop_front();
  }
  if (packets.empty()) return;
  {
    // Put the rest back in front of anything staged meanwhile, keeping the newest within the limit.
    std::lock_guard lock(peer.stagedMutex);
    for (auto& packet : peer.staged) packets.push_back(std::move(packet));
    while (packets.size() > MaxStagedPackets) packets.pop_front();
    peer.staged.swap(packets);
  }
  sendInitiation(peer, false, now);
}

void Device::sendKeepalive(Peer& peer, Nanos now) {
  {
    std::lock_guard lock(peer.stagedMutex);
    if (peer.staged.empty()) peer.staged.push_back(StagedPacket{std::vector<uint8_t>(transport::MinSize), 0});
  }
  sendStaged(peer, now);
}

void Device::sendRaw(Peer& peer, std::span<const uint8_t> message) {
  const plainEndpoint endpoint = peer.endpoint.load();
  if (!endpoint.valid()) return;
  const std::span<const uint8_t> buffers[1] = {message};
  if (bind_->send(buffers, endpoint).error == 0) peer.txBytes.fetch_add(message.size(), std::memory_order_relaxed);
}

}  // namespace wireguard
