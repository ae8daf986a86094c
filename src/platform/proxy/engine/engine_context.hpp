// What every part of a running engine shares: the event loop, the host's settings, the log with its
// level, the router, the outbounds and the counts of connections and UDP associations being served.
// Lives as long as the instance and is used only on the loop's thread once the instance has started.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/proxy/document/engine_options.hpp"
#include "platform/proxy/document/router.hpp"
#include "platform/proxy/engine/engine.hpp"

namespace proxy {

class Outbound;
class DnsResolver;
class DnsService;

class EngineLog {
 public:
  EngineLog(LogLevel level, std::function<void(std::string_view)> sink) : level_(level), sink_(std::move(sink)) {}
  void write(LogLevel level, std::string_view line) const {
    if (sink_ && level >= level_) sink_(line);
  }
  void warn(std::string_view line) const { write(LogLevel::Warn, line); }
  void info(std::string_view line) const { write(LogLevel::Info, line); }
  void debug(std::string_view line) const { write(LogLevel::Debug, line); }

 private:
  LogLevel level_;
  std::function<void(std::string_view)> sink_;
};

// Counts what is being served against its limit. The first refusal after the limit is reached and the
// first acceptance after it clears are logged, one line each, however many come and go between.
class ConnectionCount {
 public:
  // `noun` names what is counted ("connections"), `state` what they are while counted ("being served").
  ConnectionCount(std::size_t limit, std::string noun, std::string state, const EngineLog& log)
      : limit_(limit), noun_(std::move(noun)), state_(std::move(state)), log_(log) {}
  // False when the limit holds.
  bool tryAcquire();
  void release() { --count_; }
  std::size_t count() const { return count_; }
  std::size_t limit() const { return limit_; }

 private:
  std::size_t limit_;
  std::string noun_;
  std::string state_;
  const EngineLog& log_;
  std::size_t count_ = 0;
  bool atLimit_ = false;
};

// A served connection's place in the count, given back when the connection ends.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(ConnectionCount& count) : count_(&count) {}
  ~ConnectionSlot() {
    if (count_ != nullptr) count_->release();
  }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  ConnectionCount* count_;
};

// The loop is the last member so that it goes first: the coroutines it still holds are destroyed while
// everything they refer to is alive.
struct EngineContext {
  EngineContext(std::shared_ptr<const EngineOptions> o, EngineSettings s);
  ~EngineContext();

  std::shared_ptr<const EngineOptions> options;
  EngineSettings settings;
  EngineLog log;
  Router router;
  std::vector<std::unique_ptr<Outbound>> outbounds;  // in the document's order, as the router counts them
  // Both limits are the settings' unless the descriptor limit in force leaves room for fewer.
  ConnectionCount connections;
  ConnectionCount udpAssociations;
  // The name of the local process that owns the client's end (its address, then the listener's), or
  // nothing; set when a rule asks for process names.
  std::function<std::optional<std::string>(const Destination&, const Destination&)> processName;
  bool originFormLogged = false;
  // SO_MARK for every socket the engine opens towards the outside while TUN capture steers traffic by
  // marks; 0 otherwise.
  uint32_t socketMark = 0;
  std::unique_ptr<boost::asio::io_context> io;
  std::unique_ptr<DnsResolver> resolver;  // its sockets are watched by the loop, so it goes before it
  // Answers the DNS queries that TUN capture takes in and names its fake addresses; set when the document
  // has DNS. Its sockets and timer belong to the loop too.
  std::unique_ptr<DnsService> dns;
};

}  // namespace proxy
