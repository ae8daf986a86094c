// Runs the agent stand-in: loads its state, listens, and stops cleanly on a signal so that tests can
// rely on the socket file being gone afterwards.
#include "lab/agent_main.hpp"

#include <csignal>
#include <filesystem>
#include <iostream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "lab/agent_service.hpp"
#include "lab/connect_server.hpp"
#include "lab/http_listener.hpp"

namespace lab {

int runAgent(const AgentOptions& options) {
  AgentService agent(options.fixturePath.empty() ? defaultAgentSnapshot() : loadAgentFixture(options.fixturePath));
  ConnectServer server;
  agent.install(server);

  // A peer that hangs up while we write must cost that connection only.
  std::signal(SIGPIPE, SIG_IGN);
  boost::asio::io_context io;
  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });

  listenUnix(io, options.socketPath, 0660, [&server](const HttpRequest& request) { return server.dispatch(request); });
  std::cout << "agent listening on " << options.socketPath << std::endl;
  io.run();

  std::error_code ignored;
  std::filesystem::remove(options.socketPath, ignored);
  return 0;
}

}  // namespace lab
