// The receiving side: UDP -> by type, a batch of datagrams at a time. Transport data is matched to its
// keypair, decrypted in place (the batch spread over the crypto workers), then, back in the order
// received, checked against the replay window and the peer's allowed source addresses and written to
// the TUN adapter on this thread.
// Handshake messages are copied to a bounded queue for the control thread, so public-key work never
// delays data and a flood shows up as queue length ("under load").
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/wireguard/device.hpp"

namespace wireguard {

namespace {

constexpr size_t BufferSize = 65536 + 64;

uint16_t loadBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

void Device::rxLoop(ReceiveFunc receive) {
  // Allocated untouched: memory is used only as far as datagrams fill the slots.
  const size_t batch = std::max<size_t>(1, bind_->batchSize());
  auto storage = std::make_unique_for_overwrite<uint8_t[]>(batch * BufferSize);
  std::vector<std::span<uint8_t>> buffers(batch);
  for (size_t i = 0; i < batch; ++i) buffers[i] = {storage.get() + i * BufferSize, BufferSize};
  std::vector<size_t> sizes(batch);
  std::vector<plainEndpoint> sources(batch);
  std::vector<Incoming> incoming;
  incoming.reserve(batch);
  std::vector<std::span<uint8_t>> packets;
  packets.reserve(batch);
  auto openOne = [&incoming](size_t i) {
    Incoming& message = incoming[i];
    uint8_t* plain = message.buffer + transport::HeaderSize;
    message.opened =
        crypto::open(message.keypair->receiveKey, message.counter, {plain, message.size - transport::HeaderSize}, {}, plain);
  };
  while (true) {
    const IoResult received = receive(buffers, sizes, sources);
    if (received.error == ErrClosed) break;
    // Other errors (such as a port-unreachable report for an earlier send) concern one datagram.
    if (received.error != 0 || received.count == 0) continue;
    incoming.clear();
    packets.clear();
    {
      // The span covers the workers too: they read the keypairs this thread looked up.
      Reclaimer::Guard guard(reclaimer_, RxSlot);
      const Nanos now = clock_.monotonic();
      for (size_t i = 0; i < received.count; ++i) {
        uint8_t* buffer = buffers[i].data();
        const size_t size = sizes[i];
        if (size < 4) continue;
        switch (loadLe32(buffer)) {
          case static_cast<uint32_t>(MessageType::Initiation):
            if (size == initiation::Size) enqueueHandshake(buffer, size, sources[i]);
            break;
          case static_cast<uint32_t>(MessageType::Response):
            if (size == response::Size) enqueueHandshake(buffer, size, sources[i]);
            break;
          case static_cast<uint32_t>(MessageType::CookieReply):
            if (size == cookie_reply::Size) enqueueHandshake(buffer, size, sources[i]);
            break;
          case static_cast<uint32_t>(MessageType::Transport):
            if (size >= transport::MinSize) admitTransport(buffer, size, sources[i], now, incoming);
            break;
          default:
            break;
        }
      }
      cryptoPool_.run(incoming.size(), openOne);
      for (const Incoming& message : incoming) {
        if (!message.opened) continue;
        if (const std::span<uint8_t> packet = acceptTransport(message, now); !packet.empty()) packets.push_back(packet);
      }
    }
    if (!packets.empty()) tun_->write(packets, 0);
  }
}

void Device::enqueueHandshake(const uint8_t* data, size_t size, const plainEndpoint& source) {
  {
    std::lock_guard lock(queueMutex_);
    if (queueLength_ == QueueCapacity) return;  // dropped: the flood is bigger than we handle
    QueuedMessage& slot = queue_[(queueHead_ + queueLength_) % QueueCapacity];
    std::memcpy(slot.data, data, size);
    slot.size = static_cast<uint16_t>(size);
    slot.source = source;
    ++queueLength_;
  }
  wakeControl();
}

void Device::admitTransport(uint8_t* buffer, size_t size, const plainEndpoint& source, Nanos now,
                            std::vector<Incoming>& incoming) {
  const IndexEntry* entry = indices_.lookup(loadLe32(buffer + transport::Receiver));
  if (!entry || !entry->keypair) return;
  Keypair& keypair = *entry->keypair;
  const uint64_t counter = loadLe64(buffer + transport::Counter);
  if (!keypair.fresh(now) || counter >= RejectAfterMessages) return;
  incoming.push_back({entry->peer, &keypair, counter, buffer, size, &source, false});
}

std::span<uint8_t> Device::acceptTransport(const Incoming& message, Nanos now) {
  Keypair& keypair = *message.keypair;
  Peer& peer = *message.peer;
  const size_t size = message.size;
  uint8_t* plain = message.buffer + transport::HeaderSize;
  // Only authenticated packets may move the window, so the check comes after decryption, in the order
  // the datagrams arrived.
  if (!keypair.replay.accept(message.counter, RejectAfterMessages)) return {};

  peer.endpoint.update(*message.source);
  peer.rxBytes.fetch_add(size, std::memory_order_relaxed);
  noteDeadline(peer.timers.anyAuthenticatedReceived(now));
  if (peer.next.load(std::memory_order_relaxed) == &keypair && rotateOnFirstUse(peer, keypair)) {
    peer.lastHandshakeWall.store(
        std::chrono::duration_cast<Nanos>(clock_.wall().time_since_epoch()).count(), std::memory_order_relaxed);
    peer.completedAsResponder.store(true);
    wakeControl();
  }
  // Rekey on receive: a session we initiated is close to rejection and the peer is still talking.
  if (!peer.sentLastMinuteHandshake.load(std::memory_order_relaxed)) {
    const Keypair* current = peer.current.load(std::memory_order_acquire);
    if (current && current->initiator && now - current->created > RejectAfterTime - KeepaliveTimeout - RekeyTimeout) {
      peer.sentLastMinuteHandshake.store(true, std::memory_order_relaxed);
      requestInitiation(peer, now);
    }
  }

  const size_t plainSize = size - transport::MinSize;
  if (plainSize == 0) return {};  // keepalive
  auto family = base::IpAddress::Family::None;
  size_t length = 0;
  const uint8_t* sourceAddress = nullptr;
  if ((plain[0] >> 4) == 4 && plainSize >= 20) {
    family = base::IpAddress::Family::V4;
    length = loadBe16(plain + 2);
    sourceAddress = plain + 12;
    if (length < 20) return {};
  } else if ((plain[0] >> 4) == 6 && plainSize >= 40) {
    family = base::IpAddress::Family::V6;
    length = size_t{loadBe16(plain + 4)} + 40;
    sourceAddress = plain + 8;
  } else {
    return {};
  }
  if (length > plainSize) return {};
  if (routes_.load(std::memory_order_acquire)->trie.lookup(family, sourceAddress) != &peer) return {};
  noteDeadline(peer.timers.dataReceived(now));
  return {plain, length};
}

bool Device::rotateOnFirstUse(Peer& peer, Keypair& keypair) {
  std::lock_guard lock(peer.keypairsMutex);
  if (peer.next.load(std::memory_order_relaxed) != &keypair) return false;
  Keypair* old = peer.previous.exchange(peer.current.load(std::memory_order_relaxed), std::memory_order_acq_rel);
  peer.current.store(&keypair, std::memory_order_release);
  peer.next.store(nullptr, std::memory_order_release);
  retireKeypair(old);
  return true;
}

}  // namespace wireguard
