// The userspace WireGuard device: created from a TUN adapter, a UDP transport and a logger; configured
// with UAPI text (in-process or over its socket); brought up, down and closed by its owner.
//
// Threads: one reads the TUN adapter, encrypts and sends; one receives, decrypts and writes the TUN
// adapter (both a batch at a time, as many packets as the adapters move per call, sharing the
// encryption of each batch with the crypto workers and keeping the batch's order); one control thread
// runs handshakes and timers (and acts on the adapter's up and down events, so an adapter that starts
// with an "up" event brings the device up by itself). The data threads take no lock on the common
// path: they read the routing trie, keypairs and endpoints through atomics, and objects they might hold
// are freed through the reclaimer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/wireguard/bind.hpp"
#include "platform/wireguard/clock.hpp"
#include "platform/wireguard/cookie.hpp"
#include "platform/wireguard/crypto_pool.hpp"
#include "platform/wireguard/index_table.hpp"
#include "platform/wireguard/logger.hpp"
#include "platform/wireguard/peer.hpp"
#include "platform/wireguard/prefix_trie.hpp"
#include "platform/wireguard/ratelimiter.hpp"
#include "platform/wireguard/reclaim.hpp"
#include "platform/wireguard/tun.hpp"
#include "platform/wireguard/uapi.hpp"

namespace wireguard {

// A failed UAPI operation; `code` is the positive errno sent back as errno=-code.
class UapiError : public base::Error {
 public:
  UapiError(int code, std::string text) : base::Error(std::move(text)), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

struct DeviceOptions {
  const Clock* clock = nullptr;  // the system clock when null
  // Treat every handshake as arriving under load (cookies are demanded); for interoperability tests.
  bool alwaysUnderLoad = false;
  // Crypto worker threads besides the data threads; negative: CryptoPool::workersForMachine().
  int cryptoWorkers = -1;
};

class Device {
 public:
  Device(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind, Logger logger, DeviceOptions options = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Opens the UDP transport and starts receiving. Throws base::Error.
  void up();
  // Closes the transport and drops every session.
  void down();
  // Stops everything and closes the TUN adapter and the transport. Idempotent.
  void close();
  // Blocks until the device is closed or its TUN adapter failed (for example, the interface was deleted).
  void wait();
  bool isUp() const { return up_.load(std::memory_order_acquire); }

  // Applies a UAPI "set" text, line by line; a bad line stops it with the earlier lines applied.
  // Throws UapiError.
  void ipcSet(std::string_view text);
  // The UAPI "get" answer without the final errno line.
  std::string ipcGet();
  // Serves one UAPI connection until the client closes it; closes `fd`.
  void serveUapi(int fd);

  const std::string& name() const { return tunName_; }

 private:

  struct Routes : Retired {
    PrefixTrie<Peer*> trie;
  };

  // A handshake message waiting for the control thread.
  struct QueuedMessage {
    uint8_t data[148];
    uint16_t size;
    plainEndpoint source;
  };
  static constexpr size_t QueueCapacity = 1024;
  static constexpr size_t UnderLoadQueueLength = QueueCapacity / 8;

  enum Slot { TxSlot = 0, RxSlot = 1, ControlSlot = 2 };

  // device.cpp: lifecycle and the control loop.
  void controlLoop();
  void wakeControl();
  void noteDeadline(Nanos deadline);
  void runTimers(Nanos now);
  void startReceiving(std::vector<ReceiveFunc> receivers);
  void stopReceiving();
  void upLocked();
  void downLocked();
  Nanos jitter();

  // A packet of one read from the TUN adapter with its counter and header, waiting to be sealed.
  struct Outgoing {
    Peer* peer;
    Keypair* keypair;
    plainEndpoint endpoint;
    uint64_t counter;
    uint8_t* buffer;
    size_t total;  // the message length once sealed
  };

  // A transport message of one receive, matched to its keypair, waiting to be opened.
  struct Incoming {
    Peer* peer;
    Keypair* keypair;
    uint64_t counter;
    uint8_t* buffer;
    size_t size;
    const plainEndpoint* source;
    bool opened;
  };

  // device_send.cpp
  void txLoop();
  void routeOutgoing(uint8_t* buffer, size_t length, Nanos now, std::vector<Outgoing>& outgoing);
  void sendSealed(std::span<const Outgoing> outgoing, std::vector<std::span<const uint8_t>>& messages, Nanos now);
  // Takes the next counter, pads the packet and writes the header in front of it; returns the length
  // of the message once sealed, 0 when the keypair's counter is used up.
  size_t prepare(Peer& peer, Keypair& keypair, uint8_t* buffer, size_t length, Nanos now, uint64_t& counter);
  bool encryptAndSend(Peer& peer, Keypair& keypair, uint8_t* buffer, size_t length, Nanos now);
  void stage(Peer& peer, const uint8_t* packet, size_t length);
  void requestInitiation(Peer& peer, Nanos now);
  void sendStaged(Peer& peer, Nanos now);
  void sendKeepalive(Peer& peer, Nanos now);
  void keepKeyFreshSending(Peer& peer, const Keypair& keypair, uint64_t counter, Nanos now);
  void sendRaw(Peer& peer, std::span<const uint8_t> message);

  // device_receive.cpp
  void rxLoop(ReceiveFunc receive);
  // Adds a transport message for a known, fresh keypair to `incoming`.
  void admitTransport(uint8_t* buffer, size_t size, const plainEndpoint& source, Nanos now,
                      std::vector<Incoming>& incoming);
  // After opening: the replay check and the peer's bookkeeping; returns the inner packet to deliver,
  // or an empty span.
  std::span<uint8_t> acceptTransport(const Incoming& message, Nanos now);
  void enqueueHandshake(const uint8_t* data, size_t size, const plainEndpoint& source);
  bool rotateOnFirstUse(Peer& peer, Keypair& keypair);

  // device_handshake.cpp (control thread, device lock held)
  void processHandshakes();
  void processHandshake(QueuedMessage& message, bool underLoad, Nanos now);
  void consumeInitiation(QueuedMessage& message, Nanos now);
  void consumeResponse(QueuedMessage& message, Nanos now);
  void consumeCookieReply(QueuedMessage& message, Nanos now);
  void sendInitiation(Peer& peer, bool retry, Nanos now);
  void installKeypair(Peer& peer, Keypair* keypair, bool initiator);
  void handshakeCompleted(Peer& peer, Nanos now);

  // device_uapi.cpp
  void writeGet(std::string& out);

  // device_peers.cpp (device lock held)
  Peer* createPeer(const PublicKey& key);
  void removePeer(Peer* peer);
  void removeAllPeers();
  void dropKeypairs(Peer& peer);
  void expireCurrentKeypairs(Peer& peer);
  void zeroAndFlush(Peer& peer);
  void setPrivateKey(const SecretKey& key);
  void assignAllowedIp(const base::IpPrefix& prefix, Peer* peer);
  void removeAllowedIp(const base::IpPrefix& prefix, Peer* peer);
  void clearAllowedIps(Peer* peer);
  void publishRoutes();
  void retireKeypair(Keypair* keypair);

  // device_config.cpp
  void applyOperations(const std::vector<uapi::Operation>& operations);
  void setListenPort(uint16_t port);

  std::unique_ptr<Tun> tun_;
  std::unique_ptr<Bind> bind_;
  Logger log_;
  SystemClock systemClock_;
  const Clock& clock_;
  const bool alwaysUnderLoad_;
  const std::string tunName_;
  const int mtu_;

  Reclaimer reclaimer_;
  IndexTable indices_{reclaimer_};
  CryptoPool cryptoPool_;
  std::atomic<Routes*> routes_;

  // The device lock: configuration, handshakes, the peer table.
  std::mutex mutex_;
  SecretKey privateKey_;
  PublicKey publicKey_{};
  bool hasPrivateKey_ = false;
  CookieChecker cookieChecker_;
  Ratelimiter ratelimiter_;
  uint16_t listenPort_ = 0;  // configured
  uint16_t boundPort_ = 0;   // actually bound while up
  uint32_t fwmark_ = 0;
  std::map<PublicKey, Peer*> peers_;
  std::map<base::IpPrefix, Peer*> allowedIps_;  // the owner of each prefix
  bool routesDirty_ = false;
  Nanos underLoadUntil_{};

  std::atomic<bool> up_{false};
  std::atomic<bool> closing_{false};
  std::atomic<bool> closed_{false};

  std::mutex queueMutex_;
  std::unique_ptr<QueuedMessage[]> queue_;
  size_t queueHead_ = 0;
  size_t queueLength_ = 0;

  std::mutex wakeMutex_;
  std::condition_variable wakeCv_;
  bool wakeFlag_ = false;
  std::atomic<int64_t> plannedWake_{0};
  std::atomic<uint64_t> jitterState_;

  std::mutex closeMutex_;  // one close() at a time
  std::mutex waitMutex_;   // wait() and what it waits for
  std::condition_variable waitCv_;
  bool tunFailed_ = false;

  std::thread txThread_;
  std::thread rxThread_;
  std::thread controlThread_;
};

}  // namespace wireguard
