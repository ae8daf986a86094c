// Feeds the HTTP proxy's head parser whatever a client might send. Beyond not crashing, a head that
// parses must parse the same from exactly its own bytes, and the head forwarded for an absolute-form
// request must itself be a valid origin-form head with the same method, host and body framing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/proxy/protocol/http_request.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto r = proxy::parseHttpRequestHead(input);
  if (!r.done()) return 0;
  require(r.consumed <= size);
  const auto own = proxy::parseHttpRequestHead(input.substr(0, r.consumed));
  require(own.done() && own.consumed == r.consumed);
  if (r.value.form != proxy::RequestTargetForm::Absolute) return 0;

  const auto forwarded = proxy::buildForwardHead(r.value);
  const auto again = proxy::parseHttpRequestHead(forwarded);
  require(again.done() && again.consumed == forwarded.size());
  require(again.value.form == proxy::RequestTargetForm::Origin && again.value.method == r.value.method);
  require(again.value.body == r.value.body && again.value.contentLength == r.value.contentLength);
  // The Host field names the target's destination, and no hop-by-hop field of the client's is left.
  const auto* host = again.value.field("Host");
  require(host != nullptr);
  const auto named = proxy::parseHttpRequestHead("GET http://" + host->value + "/ HTTP/1.1\r\n\r\n");
  require(named.done() && named.value.destination == r.value.destination);
  for (const char* hop : {"Proxy-Connection", "Keep-Alive", "Proxy-Authorization", "TE", "Trailer", "Upgrade"}) {
    require(again.value.field(hop) == nullptr);
  }
  return 0;
}
