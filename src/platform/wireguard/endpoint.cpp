// Endpoint text forms and the sequence-lock cell.
#include "platform/wireguard/endpoint.hpp"

#include <charconv>
#include <cstring>

namespace wireguard {

std::string plainEndpoint::dstToString() const {
  // '[' as a character: GCC 12 at -O3 reports a false -Wrestrict for a string literal put in front of
  // a temporary string.
  if (ip.is6()) return '[' + ip.toString() + "]:" + std::to_string(port);
  return ip.toString() + ":" + std::to_string(port);
}

EndpointBytes plainEndpoint::dstToBytes() const {
  EndpointBytes out;
  const size_t length = ip.byteLength();
  out.size = length + 2;
  std::memcpy(out.data.data(), ip.bytes().data(), length);
  out.data[length] = static_cast<uint8_t>(port);
  out.data[length + 1] = static_cast<uint8_t>(port >> 8);
  return out;
}

std::optional<plainEndpoint> parseEndpoint(std::string_view text) {
  std::string_view host;
  std::string_view portText;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    portText = text.substr(close + 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;  // brackets are for IPv6 only
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    portText = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
  }
  // The parser drops a zone after an IPv6 address; an IPv4 address never parses with one.
  const auto ip = base::tryParseIpAddress(host);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (!ip || portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    return std::nullopt;
  }
  return plainEndpoint{ip->unmapped(), static_cast<uint16_t>(port)};
}

plainEndpoint AtomicEndpoint::load() const {
  uint64_t w[3];
  while (true) {
    const uint32_t before = sequence_.load(std::memory_order_acquire);
    if (before & 1) continue;
    for (int i = 0; i < 3; ++i) w[i] = words_[i].load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (sequence_.load(std::memory_order_relaxed) == before) break;
  }
  std::array<uint8_t, 16> bytes;
  std::memcpy(bytes.data(), w, bytes.size());
  const size_t length = w[2] & 0xFF;
  return plainEndpoint{base::IpAddress::fromBytes(std::span(bytes).first(length)), static_cast<uint16_t>(w[2] >> 8)};
}

void AtomicEndpoint::store(const plainEndpoint& endpoint) {
  uint64_t w[3];
  std::memcpy(w, endpoint.ip.bytes().data(), 16);
  // The address length stands for the family: fromBytes gives the unknown address for 0.
  w[2] = uint64_t{endpoint.ip.byteLength()} | uint64_t{endpoint.port} << 8;
  std::lock_guard lock(writer_);
  const uint32_t sequence = sequence_.load(std::memory_order_relaxed);
  sequence_.store(sequence + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  for (int i = 0; i < 3; ++i) words_[i].store(w[i], std::memory_order_relaxed);
  sequence_.store(sequence + 2, std::memory_order_release);
}

}  // namespace wireguard
