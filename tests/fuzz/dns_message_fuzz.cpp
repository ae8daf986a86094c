// Feeds hostile messages to the DNS service's codec, as any program on this machine could send them to
// the captured port 53 and as an upstream server could reply: whatever parses as a query must give
// responses that read back with their code and addresses, and a query for its name that parses back to
// it; nothing may read past the input or loop.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/proxy/dns/dns_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> message(data, size);
  (void)proxy::parseDnsReply(message, proxy::DnsTypeA);
  (void)proxy::parseDnsReply(message, proxy::DnsTypeAaaa);
  const auto query = proxy::parseDnsQuery(message);
  if (!query) return 0;
  const proxy::DnsAddressRecord answers[] = {{base::parseIpAddress("198.18.0.1"), 1}, {base::parseIpAddress("2001:db8::1"), 60}};
  for (const auto rcode : {proxy::DnsRcode::NoError, proxy::DnsRcode::NxDomain}) {
    const auto response = proxy::buildDnsResponse(*query, rcode, answers);
    const auto read = proxy::parseDnsReply(response, proxy::DnsTypeA);
    if (!read || read->rcode != rcode || read->addresses.size() != 1 || read->addresses[0] != answers[0]) std::abort();
    if (response[0] != data[0] || response[1] != data[1]) std::abort();
  }
  if (query->plainName && !query->name.empty()) {
    const auto again = proxy::buildDnsQuery(query->id, query->name, query->type);
    if (!again) std::abort();
    const auto back = proxy::parseDnsQuery(*again);
    if (!back || back->name != query->name || back->type != query->type || back->id != query->id) std::abort();
  }
  return 0;
}
