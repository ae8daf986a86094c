// The world of the proxy engine's end-to-end tests: small HTTP servers in a namespace that answer every
// request with the address the connection came from, a SOCKS server that carries UDP, and the engine itself run in this process with its
// sockets in another namespace, its log lines kept for the test to read.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/proxy/engine/engine.hpp"
#include "support/process.hpp"

namespace e2e {

class OriginServers {
 public:
  // Listens on every address at each port inside namespace `ns`, for TCP and for UDP.
  OriginServers(const std::string& ns, const std::vector<uint16_t>& ports);
  ~OriginServers();
  OriginServers(const OriginServers&) = delete;
  OriginServers& operator=(const OriginServers&) = delete;

 private:
  void run(const std::string& ns, std::vector<uint16_t> ports);
  void serve(int fd, std::string peer);

  int stopFd_ = -1;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
  std::atomic<bool> ready_{false};
  std::string failure_;
};

class EngineInNamespace {
 public:
  // Builds the engine from `document` and starts it inside namespace `ns`.
  EngineInNamespace(const std::string& ns, const std::string& document, proxy::EngineSettings settings = {});
  ~EngineInNamespace();
  void close();
  std::vector<std::string> logLines() const;
  // How many log lines contain `text`.
  int countLog(const std::string& text) const;

 private:
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
  std::unique_ptr<proxy::Engine> engine_;
};

// Open descriptors of this process.
int openDescriptors();

// True once something listens on 10.200.0.2:`port` in namespace `ns`; false after five seconds.
bool listening(const std::string& ns, uint16_t port);

// A SOCKS server that carries UDP (UDP ASSOCIATE) on 10.200.0.2:`port` in namespace `ns`, standing for
// a worker's egress: danted, its configuration and log in `dir`. Returns once it listens.
std::unique_ptr<testsupport::Background> startUdpSocksServer(const std::string& ns, const testsupport::TempDir& dir,
                                                             uint16_t port);

}  // namespace e2e
