// mac1, mac2 and cookie replies: the defence of the handshake against floods. The checker is the
// receiving side (one per device), the generator the sending side (one per peer).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>

#include "platform/wireguard/crypto.hpp"
#include "platform/wireguard/messages.hpp"
#include "platform/wireguard/secret.hpp"

namespace wireguard {

using Mac = std::array<uint8_t, crypto::MacSize>;

// The keys derived from a public key: HASH(LABEL_MAC1 || key) and HASH(LABEL_COOKIE || key).
struct MacKeys {
  std::array<uint8_t, 32> mac1{};
  std::array<uint8_t, 32> cookie{};
  static MacKeys forKey(const PublicKey& key);
};

class CookieChecker {
 public:
  // Keys under the device's own public key.
  void setPublicKey(const PublicKey& own);

  // `message` is a whole initiation or response.
  bool checkMac1(std::span<const uint8_t> message) const;
  // mac2 against the cookie this device would give `source` (the sender's address and port bytes).
  bool checkMac2(std::span<const uint8_t> message, std::span<const uint8_t> source, Nanos now);
  // A cookie reply to `message` for `source`, addressed to the message's sender index.
  void createReply(std::span<uint8_t, cookie_reply::Size> out, std::span<const uint8_t> message,
                   std::span<const uint8_t> source, Nanos now);

 private:
  void cookieFor(Mac& out, std::span<const uint8_t> source, Nanos now);

  MacKeys keys_;
  std::mutex mutex_;  // guards the secret, which rotates lazily
  Secret<32> secret_;
  Nanos secretBirth_{};
  bool hasSecret_ = false;
};

class CookieGenerator {
 public:
  // Keys under the peer's public key (the recipient of our messages).
  void setPeerKey(const PublicKey& peer);

  // Fills mac1 and mac2 of a whole outgoing initiation or response.
  void addMacs(std::span<uint8_t> message, Nanos now);
  // Takes a cookie reply answering our last message; false when it does not decrypt.
  bool consumeReply(std::span<const uint8_t, cookie_reply::Size> reply, Nanos now);

 private:
  MacKeys keys_;
  Mac lastMac1_{};
  bool mac1Sent_ = false;
  Secret<crypto::MacSize> cookie_;
  Nanos cookieTime_{};
  bool hasCookie_ = false;
};

}  // namespace wireguard
