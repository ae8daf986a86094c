// The daemon's one proxy engine instance: started from a compiled document, replaced only when the
// document's bytes change, kept when a new document cannot be parsed or built, and stopped.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/proxy/engine/engine.hpp"
#include "tarnwick/routing/engine_config.hpp"

namespace routing {

class routeEngine {
 public:
  // `settings` go to every instance; their log also takes the runner's own lines (a failed close).
  explicit routeEngine(proxy::EngineSettings settings);
  ~routeEngine();
  routeEngine(const routeEngine&) = delete;
  routeEngine& operator=(const routeEngine&) = delete;

  // Makes the running engine match `config`. The same text as the running instance's does nothing; a
  // new one is parsed and built before the old instance is closed, so a document the engine refuses
  // never takes a working engine down. Throws the serialiser's error unchanged, or base::Error
  // "engine: the compiled config is not valid engine input: ...", "engine: build: ..." (the old
  // instance still running) or "engine: start: ..." (nothing running any more).
  void Apply(const EngineConfig& config);
  // Closes the running instance, if any.
  void Stop();
  bool Running() const;

 private:
  void stopLocked();

  const proxy::EngineSettings settings_;
  mutable std::mutex mu_;
  std::unique_ptr<proxy::Engine> inst_;
  std::string applied_;  // the text `inst_` was started from; empty without an instance
};

// A runner with no instance yet; the daemon makes exactly one.
std::unique_ptr<routeEngine> newRouteEngine(proxy::EngineSettings settings);

}  // namespace routing
