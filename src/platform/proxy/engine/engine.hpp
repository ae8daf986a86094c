// The in-process rule-based proxy engine: parse a configuration document, build an instance from it,
// start it and close it. The instance runs one event loop on a thread of its own; nothing here exposes
// the networking library, so callers stay light to compile.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace proxy {

struct EngineOptions;  // the parsed document (engine_options.hpp)

// What the host process decides and the document does not say.
struct EngineSettings {
  // One log line per call, without a line end. Unset: the engine logs nothing.
  std::function<void(std::string_view)> log;
  // Connections served at once; the next is refused with one log line while the limit holds. Fewer are
  // served when the process's descriptor limit leaves no room for this many beside the host's own work.
  std::size_t maxConnections = 4096;
  // SOCKS5 UDP associations open at once (each is also one of the connections), limited the same way.
  std::size_t maxUdpAssociations = 256;
  // Time a client has to finish its request, and time a relayed connection may stay silent both ways.
  std::chrono::milliseconds handshakeTimeout{15'000};
  std::chrono::milliseconds idleTimeout{300'000};
  // Time a UDP association may pass without a datagram either way before it and its connection close.
  std::chrono::milliseconds udpIdleTimeout{120'000};
  // The file that keeps the DNS service's fake-IP mappings across restarts, in a folder only root may
  // write (such as /run/tarnwick/<interface>/fakeip.pool); empty: they are not kept.
  std::string fakeIpPoolFile;
};

class Engine {
 public:
  // Creates the instance: outbounds, router and rule-set files are prepared, nothing listens yet.
  // Throws base::Error; a failed build leaves nothing to release.
  static std::unique_ptr<Engine> build(std::shared_ptr<const EngineOptions> options, EngineSettings settings);

  virtual ~Engine() = default;
  // Opens the listeners and starts serving. Throws base::Error; the instance must then still be closed.
  virtual void start() = 0;
  // Stops serving and releases everything start() opened (listeners, connections, the system-proxy
  // setting, the loop's thread). Throws base::Error when something could not be released cleanly; it is
  // released all the same. Calling it again does nothing.
  virtual void close() = 0;
};

}  // namespace proxy
