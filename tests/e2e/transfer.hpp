// A bulk TCP transfer through a tunnel between two test namespaces, with SHA-256 digests of what was
// sent and what arrived.
#pragma once

#include <cstddef>
#include <string>

namespace e2e {

struct TransferResult {
  std::string sentDigest;
  std::string receivedDigest;
  size_t receivedBytes = 0;
  std::string error;  // empty when the transfer ran to the end
};

// Sends `bytes` pseudo-random bytes from namespace `fromNs` to `toAddress`:5001 (IPv4 or IPv6) in `toNs`.
TransferResult tcpTransfer(const std::string& fromNs, const std::string& toNs, const std::string& toAddress, size_t bytes);

}  // namespace e2e
