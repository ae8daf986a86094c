// Cookie = MAC(Rm, source address || port), with the random Rm replaced after two minutes. A cookie
// reply encrypts it under HASH(LABEL_COOKIE || responder key) with the answered mac1 as associated
// data, so only the sender of that very message can use it.
#include "platform/wireguard/cookie.hpp"

#include <cstring>

namespace wireguard {

namespace {

crypto::Bytes labelBytes(std::string_view label) {
  return crypto::Bytes(reinterpret_cast<const uint8_t*>(label.data()), label.size());
}

// mac1 covers everything before it; mac2 everything before it, mac1 included.
size_t mac1Offset(std::span<const uint8_t> message) { return message.size() - 2 * crypto::MacSize; }
size_t mac2Offset(std::span<const uint8_t> message) { return message.size() - crypto::MacSize; }

}  // namespace

MacKeys MacKeys::forKey(const PublicKey& key) {
  MacKeys keys;
  crypto::hash(keys.mac1, {labelBytes(LabelMac1), key});
  crypto::hash(keys.cookie, {labelBytes(LabelCookie), key});
  return keys;
}

void CookieChecker::setPublicKey(const PublicKey& own) { keys_ = MacKeys::forKey(own); }

bool CookieChecker::checkMac1(std::span<const uint8_t> message) const {
  if (message.size() < 2 * crypto::MacSize) return false;
  Mac expected;
  crypto::mac(expected, keys_.mac1, message.first(mac1Offset(message)));
  return equalConstantTime(expected.data(), message.data() + mac1Offset(message), crypto::MacSize);
}

void CookieChecker::cookieFor(Mac& out, std::span<const uint8_t> source, Nanos now) {
  std::lock_guard lock(mutex_);
  if (!hasSecret_ || now - secretBirth_ >= CookieRefreshTime) {
    crypto::randomBytes(secret_.data(), secret_.size());
    secretBirth_ = now;
    hasSecret_ = true;
  }
  crypto::mac(out, secret_.span(), source);
}

bool CookieChecker::checkMac2(std::span<const uint8_t> message, std::span<const uint8_t> source, Nanos now) {
  if (message.size() < 2 * crypto::MacSize) return false;
  Mac cookie;
  cookieFor(cookie, source, now);
  Mac expected;
  crypto::mac(expected, cookie, message.first(mac2Offset(message)));
  const bool ok = equalConstantTime(expected.data(), message.data() + mac2Offset(message), crypto::MacSize);
  wipeBytes(cookie.data(), cookie.size());
  return ok;
}

void CookieChecker::createReply(std::span<uint8_t, cookie_reply::Size> out, std::span<const uint8_t> message,
                                std::span<const uint8_t> source, Nanos now) {
  Mac cookie;
  cookieFor(cookie, source, now);
  std::memset(out.data(), 0, out.size());
  storeLe32(out.data(), static_cast<uint32_t>(MessageType::CookieReply));
  // The answered message's sender index sits at offset 4 in both handshake messages.
  std::memcpy(out.data() + cookie_reply::Receiver, message.data() + 4, 4);
  crypto::randomBytes(out.data() + cookie_reply::Nonce, crypto::XNonceSize);
  crypto::xseal(keys_.cookie, out.data() + cookie_reply::Nonce, cookie,
                message.subspan(mac1Offset(message), crypto::MacSize), out.data() + cookie_reply::Cookie);
  wipeBytes(cookie.data(), cookie.size());
}

void CookieGenerator::setPeerKey(const PublicKey& peer) {
  keys_ = MacKeys::forKey(peer);
  mac1Sent_ = false;
  hasCookie_ = false;
  cookie_.wipe();
}

void CookieGenerator::addMacs(std::span<uint8_t> message, Nanos now) {
  const size_t at1 = mac1Offset(message);
  crypto::mac(std::span<uint8_t, crypto::MacSize>(message.data() + at1, crypto::MacSize), keys_.mac1,
              message.first(at1));
  std::memcpy(lastMac1_.data(), message.data() + at1, crypto::MacSize);
  mac1Sent_ = true;
  uint8_t* mac2 = message.data() + mac2Offset(message);
  if (hasCookie_ && now - cookieTime_ < CookieRefreshTime) {
    crypto::mac(std::span<uint8_t, crypto::MacSize>(mac2, crypto::MacSize), cookie_.span(),
                message.first(mac2Offset(message)));
  } else {
    std::memset(mac2, 0, crypto::MacSize);
  }
}

bool CookieGenerator::consumeReply(std::span<const uint8_t, cookie_reply::Size> reply, Nanos now) {
  if (!mac1Sent_) return false;
  Secret<crypto::MacSize> cookie;
  if (!crypto::xopen(keys_.cookie, reply.data() + cookie_reply::Nonce,
                     reply.subspan(cookie_reply::Cookie, crypto::MacSize + crypto::TagSize), lastMac1_,
                     cookie.data())) {
    return false;
  }
  cookie_ = cookie;
  cookieTime_ = now;
  hasCookie_ = true;
  mac1Sent_ = false;  // one reply per message
  return true;
}

}  // namespace wireguard
