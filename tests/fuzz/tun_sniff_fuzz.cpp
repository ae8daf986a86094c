// Feeds hostile first bytes of a connection to the capture's sniffer: a host it finds must be a host
// name in its one spelling, and an answer other than "need more" must already stand on a shorter
// prefix's bytes, as the capture acts on it before the rest arrives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/proxy/protocol/host_name.hpp"
#include "platform/proxy/tun/sniff.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const proxy::SniffResult whole = proxy::sniffHost(bytes);
  if (whole.status == proxy::SniffStatus::Found) {
    const auto again = proxy::destinationFromHost(whole.host, 0);
    if (!again || again->host != whole.host || whole.protocol == proxy::SniffedProtocol::None) std::abort();
  } else if (!whole.host.empty() || whole.protocol != proxy::SniffedProtocol::None) {
    std::abort();
  }
  // Every short prefix, then a few cuts further in.
  for (size_t cut = 0; cut < size; cut = cut < 64 ? cut + 1 : cut + 1 + (cut + data[cut]) % (size / 8 + 1)) {
    const proxy::SniffResult part = proxy::sniffHost(bytes.first(cut));
    if (part.status != proxy::SniffStatus::NeedMore && part != whole) std::abort();
  }
  return 0;
}
