// One configured peer: its keys, endpoint, handshake, keypairs, timers, staged packets and counters.
// Fields marked "device lock" belong to the configuration and the control thread; the data threads
// touch only the atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/wireguard/cookie.hpp"
#include "platform/wireguard/endpoint.hpp"
#include "platform/wireguard/keypair.hpp"
#include "platform/wireguard/noise.hpp"
#include "platform/wireguard/reclaim.hpp"
#include "platform/wireguard/secret.hpp"
#include "platform/wireguard/tai64n.hpp"
#include "platform/wireguard/timers.hpp"

namespace wireguard {

// The handshake in progress with a peer (device lock).
struct Handshake {
  bool initiationSent = false;  // we are the initiator, waiting for the response
  noise::SymmetricState state;
  SecretKey ephemeralPrivate;
  Timestamp greatestTimestamp{};  // latest accepted initiation timestamp from the peer
  Nanos lastInitiationConsumed{};
  bool consumedAny = false;

  void clear() {
    initiationSent = false;
    state = noise::SymmetricState{};
    ephemeralPrivate.wipe();
  }
};

// A packet waiting for a session: the bytes sit at HeaderSize in `buffer`, leaving room to encrypt in place.
struct StagedPacket {
  std::vector<uint8_t> buffer;
  size_t length = 0;
};

class Peer : public Retired {
 public:
  explicit Peer(const PublicKey& key);

  const PublicKey publicKey;

  // Device lock.
  SecretKey presharedKey;
  SecretKey staticStatic;  // DH(own private, peer public); zero when it cannot be computed
  std::vector<base::IpPrefix> allowedIps;  // in the order they were added, as "get" reports them
  bool staticStaticValid = false;
  CookieGenerator cookies;
  Handshake handshake;
  IndexEntry handshakeEntry;

  AtomicEndpoint endpoint;
  PeerTimers timers;

  // Keypair slots: read by any thread inside a reclaimer span, changed under keypairsMutex.
  std::mutex keypairsMutex;
  std::atomic<Keypair*> previous{nullptr};
  std::atomic<Keypair*> current{nullptr};
  std::atomic<Keypair*> next{nullptr};

  std::mutex stagedMutex;
  std::deque<StagedPacket> staged;

  // Signals from the data threads to the control thread.
  std::atomic<bool> wantsInitiation{false};
  std::atomic<bool> completedAsResponder{false};
  std::atomic<bool> sentLastMinuteHandshake{false};
  std::atomic<int64_t> lastInitiationSent{INT64_MIN / 2};  // monotonic ns

  std::atomic<int64_t> lastHandshakeWall{0};  // Unix ns; 0 = never
  alignas(64) std::atomic<uint64_t> txBytes{0};
  alignas(64) std::atomic<uint64_t> rxBytes{0};
};

}  // namespace wireguard
