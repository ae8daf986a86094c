// Feeds the engine's document reader any text. Besides the sanitizers' watch: only base::Error may
// escape for a document that is refused, and an accepted one (without rule-set files, which would make
// the target read whatever paths the input names) compiles into a router whose every decision names a
// declared outbound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/base/error.hpp"
#include "platform/proxy/document/engine_options.hpp"
#include "platform/proxy/document/router.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::shared_ptr<const proxy::EngineOptions> options;
  try {
    options = proxy::parseEngineOptions(text);
  } catch (const base::Error&) {
    return 0;
  }
  if (options->inbounds.empty() || options->outbounds.empty()) std::abort();
  if (!options->route.ruleSet.empty()) return 0;
  const proxy::Router router = proxy::Router::build(*options);
  const proxy::Destination destinations[] = {
      {"example.test", {}, 443}, {"", base::parseIpAddress("192.0.2.1"), 80}, {"", base::parseIpAddress("2001:db8::1"), 53}};
  for (const auto& d : destinations) {
    for (const auto network : {proxy::Network::Tcp, proxy::Network::Udp}) {
      const proxy::RouteDecision decision = router.decide({&d, network, nullptr, nullptr});
      if (!decision.reject && decision.outbound >= options->outbounds.size()) std::abort();
      if (decision.rule >= static_cast<int>(options->route.rules.size())) std::abort();
    }
  }
  return 0;
}
