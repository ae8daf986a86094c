// The four WireGuard message layouts and the protocol's constants. Integers on the wire are
// little-endian; handshake messages have fixed sizes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace wireguard {

// The type fills the first four bytes of a message, so as a little-endian integer Initiation is 01
// 00 00 00 on the wire.
enum class MessageType : uint32_t { Initiation = 1, Response = 2, CookieReply = 3, Transport = 4 };

namespace initiation {
// The offsets depend on each other: Body at 8 plus noise::initiationSize(12) = 108 gives Mac1 at
// 116, and two 16-byte MACs end the message at 148.
inline constexpr size_t Size = 148;
inline constexpr size_t Sender = 4;
inline constexpr size_t Body = 8;  // ephemeral, encrypted static, encrypted timestamp
inline constexpr size_t Mac1 = 116;
inline constexpr size_t Mac2 = 132;
}  // namespace initiation

namespace response {
// Body at 12 plus noise::responseSize(0) = 48 gives Mac1 at 60; two 16-byte MACs then make 92.
inline constexpr size_t Size = 92;
inline constexpr size_t Sender = 4;
inline constexpr size_t Receiver = 8;
inline constexpr size_t Body = 12;  // ephemeral, encrypted nothing
inline constexpr size_t Mac1 = 60;
inline constexpr size_t Mac2 = 76;
}  // namespace response

namespace cookie_reply {
inline constexpr size_t Size = 64;
inline constexpr size_t Receiver = 4;
// The nonce takes the 24 bytes up to Cookie, which leaves 32 bytes for the encrypted cookie with
// its tag.
inline constexpr size_t Nonce = 8;
inline constexpr size_t Cookie = 32;
}  // namespace cookie_reply

namespace transport {
inline constexpr size_t HeaderSize = 16;
inline constexpr size_t Receiver = 4;
inline constexpr size_t Counter = 8;
inline constexpr size_t MinSize = 32;  // header and tag: an empty keepalive
}  // namespace transport

// Both ends hash these strings byte for byte, so changing one character breaks handshakes with
// every other WireGuard implementation.
inline constexpr std::string_view Identifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr std::string_view LabelMac1 = "mac1----";
inline constexpr std::string_view LabelCookie = "cookie--";

using Nanos = std::chrono::nanoseconds;
using namespace std::chrono_literals;

inline constexpr uint64_t RekeyAfterMessages = uint64_t{1} << 60;
inline constexpr uint64_t RejectAfterMessages = UINT64_MAX - (uint64_t{1} << 13);  // 2^64 - 2^13 - 1
// This must stay below RejectAfterTime: the 60 seconds between them let a new handshake finish
// while Keypair::fresh still accepts the old keys.
inline constexpr Nanos RekeyAfterTime = 120s;
inline constexpr Nanos RejectAfterTime = 180s;
inline constexpr Nanos RekeyAttemptTime = 90s;
inline constexpr Nanos RekeyTimeout = 5s;
inline constexpr Nanos KeepaliveTimeout = 10s;
inline constexpr Nanos CookieRefreshTime = 120s;
inline constexpr Nanos HandshakeInitiationRate = 20ms;  // at most 50 accepted initiations per second
inline constexpr Nanos MaxJitter = 334ms;
// Dividing two durations gives a plain count, truncated, so a change to either time also changes
// the number of attempts.
inline constexpr int MaxHandshakeAttempts = static_cast<int>(RekeyAttemptTime / RekeyTimeout);  // 18
inline constexpr size_t PaddingMultiple = 16;
inline constexpr size_t MaxStagedPackets = 128;
inline constexpr int DefaultMtu = 1420;

// Each byte is widened before its shift, because a plain uint8_t would promote to signed int and a
// high top byte would shift into the sign bit. Reading bytewise also works for unaligned pointers
// and on hosts of either byte order.
inline uint32_t loadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t loadLe64(const uint8_t* p) { return uint64_t{loadLe32(p)} | uint64_t{loadLe32(p + 4)} << 32; }
inline void storeLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void storeLe64(uint8_t* p, uint64_t v) {
  storeLe32(p, static_cast<uint32_t>(v));
  storeLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace wireguard
