// Feeds every SOCKS parser whatever a client might send. Beyond not crashing, a message that parses
// must parse the same from exactly its own bytes, and a UDP header the proxy writes for a parsed
// destination must read back as that destination.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/proxy/protocol/socks_request.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

template <class Parse>
void checkPrefix(Parse parse, std::span<const uint8_t> input) {
  const auto whole = parse(input);
  if (!whole.done()) return;
  require(whole.consumed <= input.size());
  const auto own = parse(input.first(whole.consumed));
  require(own.done() && own.consumed == whole.consumed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const uint8_t> input(data, size);
  checkPrefix([](auto b) { return proxy::parseSocks5Greeting(b); }, input);
  checkPrefix([](auto b) { return proxy::parseSocks5Request(b); }, input);
  checkPrefix([](auto b) { return proxy::parseSocks4Request(b); }, input);

  const auto udp = proxy::parseSocks5UdpHeader(input);
  if (udp.done()) {
    require(udp.consumed <= size);
    const auto header = proxy::encodeSocks5UdpHeader(udp.value.destination);
    const auto back = proxy::parseSocks5UdpHeader(header);
    require(back.done() && back.consumed == header.size() && back.value.destination == udp.value.destination);
  }
  return 0;
}
