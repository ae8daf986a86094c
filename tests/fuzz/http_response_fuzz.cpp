// Feeds what an origin server might answer to the proxy's response framing: the response head reader
// never reads past its input and, when it finds a head, says it ends inside the input; the chunked-body
// scanner takes the same bytes to the same end whether fed all at once or one byte at a time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/proxy/document/http_framing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  for (const char* method : {"GET", "HEAD"}) {
    const auto head = proxy::parseHttpResponseHead(bytes, method);
    if (head.done() && (head.consumed == 0 || head.consumed > size)) std::abort();
  }
  proxy::ChunkedScanner whole;
  const std::size_t taken = whole.feed(bytes);
  if (taken > size) std::abort();
  proxy::ChunkedScanner single;
  std::size_t takenSingly = 0;
  for (std::size_t i = 0; i < size && !single.done() && !single.invalid(); ++i) takenSingly += single.feed(bytes.subspan(i, 1));
  if (single.done() != whole.done() || single.invalid() != whole.invalid()) std::abort();
  if (whole.done() && takenSingly != taken) std::abort();
  return 0;
}
