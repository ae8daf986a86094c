// Starting, replacing and stopping the daemon's proxy engine.
#include "tarnwick/routing/route_engine.hpp"

#include "platform/base/error.hpp"
#include "platform/proxy/document/engine_options.hpp"

namespace routing {

routeEngine::routeEngine(proxy::EngineSettings settings) : settings_(std::move(settings)) {}

routeEngine::~routeEngine() { Stop(); }

std::unique_ptr<routeEngine> newRouteEngine(proxy::EngineSettings settings) {
  return std::make_unique<routeEngine>(std::move(settings));
}

void routeEngine::Apply(const EngineConfig& config) {
  const std::string text = config.JSON();
  // Held for the whole apply, start included, so that Running() never sees a half-replaced engine.
  const std::lock_guard lock(mu_);
  if (inst_ && text == applied_) return;
  std::shared_ptr<const proxy::EngineOptions> options;
  try {
    options = proxy::parseEngineOptions(text);
  } catch (...) {
    throw base::wrapError("engine: the compiled config is not valid engine input", std::current_exception());
  }
  std::unique_ptr<proxy::Engine> next;
  try {
    next = proxy::Engine::build(std::move(options), settings_);
  } catch (...) {
    throw base::wrapError("engine: build", std::current_exception());
  }
  // The old instance goes before the new one starts: both want the same listeners.
  stopLocked();
  try {
    next->start();
  } catch (...) {
    const auto startError = std::current_exception();
    try {
      next->close();
    } catch (...) {
      // The start's own failure is the one worth reporting; closing what half started is best effort.
    }
    throw base::wrapError("engine: start", startError);
  }
  inst_ = std::move(next);
  applied_ = text;
}

void routeEngine::stopLocked() {
  if (inst_) {
    try {
      inst_->close();
    } catch (...) {
      if (settings_.log) settings_.log("engine: close: " + base::errorText(std::current_exception()));
    }
  }
  inst_.reset();
  applied_.clear();
}

void routeEngine::Stop() {
  const std::lock_guard lock(mu_);
  stopLocked();
}

bool routeEngine::Running() const {
  const std::lock_guard lock(mu_);
  return inst_ != nullptr;
}

}  // namespace routing
