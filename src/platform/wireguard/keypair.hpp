// A session's pair of transport keys with its counters. The send counter is shared by every thread
// that sends on the session; the replay window belongs to the receiving thread alone.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/wireguard/messages.hpp"
#include "platform/wireguard/reclaim.hpp"
#include "platform/wireguard/replay.hpp"
#include "platform/wireguard/secret.hpp"

namespace wireguard {

class Peer;
struct Keypair;

// What a local index (the receiver index in incoming messages) refers to: a pending handshake of a
// peer, or a keypair. Entries live inside their owner.
struct IndexEntry {
  std::atomic<uint32_t> index{0};
  Peer* peer = nullptr;
  Keypair* keypair = nullptr;  // null for a handshake
};

struct Keypair : Retired {
  IndexEntry entry;
  uint32_t remoteIndex = 0;
  SecretKey sendKey;
  SecretKey receiveKey;
  Nanos created{};
  bool initiator = false;

  alignas(64) std::atomic<uint64_t> sendCounter{0};
  alignas(64) ReplayFilter replay;

  // Usable for sending and receiving: younger than REJECT_AFTER_TIME (the counters are checked where
  // they are used).
  bool fresh(Nanos now) const { return now - created < RejectAfterTime; }
};

}  // namespace wireguard
