// The shared state of a running engine.
#include "platform/proxy/engine/engine_context.hpp"

#include <algorithm>

#include "platform/base/descriptor_limit.hpp"
#include "platform/proxy/dns/dns_service.hpp"
#include "platform/proxy/engine/dns_resolver.hpp"
#include "platform/proxy/engine/outbound.hpp"

namespace proxy {

namespace {

// The host keeps a quarter of the descriptors it may open for its own work (its files, its sockets, the
// resolver's), at least 64. Of the rest, half is for connections, each of which may hold three (the
// client, the remote, a second attempt while both address families race), and half for what UDP
// associations add: two for each outbound they send through.
struct ServiceLimits {
  std::size_t connections;
  std::size_t udpAssociations;
};

ServiceLimits serviceLimits(const EngineSettings& settings, std::size_t outbounds) {
  const std::size_t descriptors = base::descriptorLimit();
  const std::size_t reserve = std::max<std::size_t>(64, descriptors / 4);
  const std::size_t share = descriptors > reserve ? (descriptors - reserve) / 2 : 0;
  return {std::clamp<std::size_t>(share / 3, 1, std::max<std::size_t>(settings.maxConnections, 1)),
          std::min(share / (2 * std::max<std::size_t>(outbounds, 1)), settings.maxUdpAssociations)};
}

}  // namespace

bool ConnectionCount::tryAcquire() {
  if (count_ >= limit_) {
    if (!atLimit_) {
      atLimit_ = true;
      log_.warn("mixed: " + std::to_string(limit_) + " " + noun_ + " " + state_ + ", the limit: new ones are refused");
    }
    return false;
  }
  if (atLimit_) {
    atLimit_ = false;
    log_.warn("mixed: below the limit of " + std::to_string(limit_) + " " + noun_ + " again: new ones are served");
  }
  ++count_;
  return true;
}

EngineContext::EngineContext(std::shared_ptr<const EngineOptions> o, EngineSettings s)
    : options(std::move(o)), settings(std::move(s)), log(options->logLevel, settings.log),
      connections(serviceLimits(settings, options->outbounds.size()).connections, "connections", "being served", log),
      udpAssociations(serviceLimits(settings, options->outbounds.size()).udpAssociations, "UDP associations", "open", log),
      io(std::make_unique<boost::asio::io_context>(1)) {
  log.info("mixed: at most " + std::to_string(connections.limit()) + " connections and " +
           std::to_string(udpAssociations.limit()) + " UDP associations for a limit of " +
           std::to_string(base::descriptorLimit()) + " descriptors");
}

EngineContext::~EngineContext() = default;

}  // namespace proxy#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including it

