// The host name a captured TCP connection is for, read from the first bytes its client sent: the
// server name of a TLS ClientHello, or the Host header of an HTTP/1.x request. Pure functions: the
// caller buffers what arrives and asks again while more bytes may tell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace proxy {

enum class SniffStatus : uint8_t {
  NeedMore,  // the bytes so far begin a ClientHello or request that has not reached its host yet
  NoHost,    // neither, or one that names no host name (none, an address, or a malformed one)
  Found,
};

enum class SniffedProtocol : uint8_t { None, Tls, Http };

struct SniffResult {
  SniffStatus status = SniffStatus::NeedMore;
  SniffedProtocol protocol = SniffedProtocol::None;  // set when Found
  std::string host;                                  // when Found: lower case, no trailing dot, no port

  bool operator==(const SniffResult&) const = default;
};

// The longest ClientHello read (its handshake length), and the longest request line and headers read
// before the Host header: past them the answer is NoHost, so a caller never waits for more than about
// this many bytes.
inline constexpr std::size_t MaxSniffedClientHello = 65536;
inline constexpr std::size_t MaxSniffedHttpHead = 16384;

// What `firstBytes`, everything the client has sent so far, say about the host. A ClientHello may span
// several handshake records; the host name of its first host_name entry counts. An HTTP/1.0 or 1.1
// request's first Host header counts, its port dropped. Either is validated as a host name (letters,
// digits, '-' and '_' in dot-separated labels, the last not all digits).
SniffResult sniffHost(std::span<const uint8_t> firstBytes);

}  // namespace proxy
