// The shared state of a running engine.
#include "platform/proxy/engine_context.hpp"

#include "platform/proxy/dns_resolver.hpp"
#include "platform/proxy/outbound.hpp"

namespace proxy {

bool ConnectionCount::tryAcquire() {
  if (count_ >= limit_) {
    if (!atLimit_) {
      atLimit_ = true;
      log_.warn("mixed: " + std::to_string(limit_) + " connections being served, the limit: new ones are refused");
    }
    return false;
  }
  if (atLimit_) {
    atLimit_ = false;
    log_.warn("mixed: below the limit of " + std::to_string(limit_) + " connections again: new ones are served");
  }
  ++count_;
  return true;
}

EngineContext::EngineContext(std::shared_ptr<const EngineOptions> o, EngineSettings s)
    : options(std::move(o)), settings(std::move(s)), log(options->logLevel, settings.log),
      connections(settings.maxConnections, log), io(std::make_unique<boost::asio::io_context>(1)) {}

EngineContext::~EngineContext() = default;

}  // namespace proxy#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including it

