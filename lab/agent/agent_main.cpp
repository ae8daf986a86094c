// Runs the agent stand-in: loads its state, listens, and stops cleanly on a signal (children
// stopped, socket file gone) so that tests can rely on nothing being left behind.
#include "agent/agent_main.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "agent/agent_service.hpp"
#include "agent/runtime.hpp"
#include "kit/admin_token.hpp"
#include "kit/connect_server.hpp"
#include "kit/http_listener.hpp"

extern char** environ;

namespace lab {
namespace {

// Procedures may wait for children (a stop, a job run), so several threads serve connections.
constexpr int ServerThreads = 4;

std::string besideSocket(const std::string& socketPath, const char* name) {
  const std::filesystem::path parent = std::filesystem::path(socketPath).parent_path();
  return (parent.empty() ? std::filesystem::path(name) : parent / name).string();
}

}  // namespace

int runAgent(const AgentOptions& options) {
  AgentSnapshot snapshot = options.fixturePath.empty() ? defaultAgentSnapshot() : loadAgentFixture(options.fixturePath);
  RuntimeOptions runtimeOptions;
  runtimeOptions.dataDir = options.dataDir.empty() ? besideSocket(options.socketPath, "agent-data") : options.dataDir;
  runtimeOptions.workspaceDir =
      options.workspaceDir.empty() ? besideSocket(options.socketPath, "workspace") : options.workspaceDir;
  for (char** entry = environ; *entry != nullptr; ++entry) runtimeOptions.baseEnv.emplace_back(*entry);
  const std::string dataDir = runtimeOptions.dataDir;
  Runtime runtime(std::move(runtimeOptions));

  AgentService agent(std::move(snapshot), runtime);
  ConnectServer server;
  // The token lives beside the runtime's state, in the data folder that the runtime has made.
  agent.install(server, loadOrCreateAdminToken(dataDir));

  // A peer that hangs up while we write must cost that connection only.
  std::signal(SIGPIPE, SIG_IGN);
  boost::asio::io_context io;
  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });

  // The fault table is changed only by the admin routes; every other request reads it.
  std::shared_mutex faultsMu;
  listenUnix(io, options.socketPath, 0660, ConnectionLimits{}, [&server, &faultsMu](const HttpRequest& request) {
    if (request.path == "/admin/fault" || request.path == "/admin/reset") {
      std::unique_lock lock(faultsMu);
      return server.dispatch(request);
    }
    std::shared_lock lock(faultsMu);
    return server.dispatch(request);
  });
  runtime.start();
  std::cout << "agent listening on " << options.socketPath << std::endl;

  std::vector<std::thread> threads;
  for (int i = 1; i < ServerThreads; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  // Stopping the children also releases requests that wait for them.
  runtime.shutdown();
  for (auto& thread : threads) thread.join();

  std::error_code ignored;
  std::filesystem::remove(options.socketPath, ignored);
  return 0;
}

}  // namespace lab
