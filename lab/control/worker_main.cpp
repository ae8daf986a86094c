// `tarnwick-lab worker http --listen ADDR:PORT --body-worker ID`: answers GET / with "hello from ID",
// so that a request through the tunnel shows which worker it reached. Runs until SIGTERM or SIGINT.
#include "control/worker_main.hpp"

#include <arpa/inet.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cctype>
#include <csignal>
#include <iostream>
#include <optional>
#include <string>

#include "kit/http_listener.hpp"
#include "kit/lab_args.hpp"

namespace lab {
namespace {

constexpr std::size_t MaxBodyWorker = 64;

bool printableId(const std::string& id) {
  if (id.empty() || id.size() > MaxBodyWorker) return false;
  for (const char c : id) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

int serveHello(const std::string& host, unsigned short port, const std::string& workerId) {
  std::signal(SIGPIPE, SIG_IGN);
  boost::asio::io_context io;
  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
  const std::string body = "hello from " + workerId + "\n";
  const unsigned short bound =
      listenTcp(io, host, port, std::nullopt, ConnectionLimits{}, [&body](const HttpRequest& request) {
        if (request.path != "/") return HttpReply::text(404, "not found\n");
        if (request.method != "GET" && request.method != "HEAD") return HttpReply::text(405, "method not allowed\n");
        return HttpReply::text(200, body);
      });
  std::cout << "worker http listening on " << host << ":" << bound << std::endl;
  io.run();
  return 0;
}

int runHttp(const std::vector<std::string_view>& args) {
  std::string listen;
  std::string workerId;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (auto value = flagValue(args, i, "--listen")) {
      listen = *value;
    } else if (auto id = flagValue(args, i, "--body-worker")) {
      workerId = *id;
    } else {
      throw UsageError{"unknown argument \"" + std::string(args[i]) + "\""};
    }
  }
  const auto colon = listen.rfind(':');
  in_addr address{};
  if (colon == std::string::npos || inet_pton(AF_INET, listen.substr(0, colon).c_str(), &address) != 1) {
    throw UsageError{"worker http needs --listen IPV4:PORT"};
  }
  const auto port = static_cast<unsigned short>(integerFlag("--listen port", listen.substr(colon + 1), 1, 65535));
  if (!printableId(workerId)) throw UsageError{"worker http needs --body-worker ID (letters, digits, \"-_.\")"};
  return serveHello(listen.substr(0, colon), port, workerId);
}

}  // namespace

int runWorker(const std::vector<std::string_view>& args) {
  if (args.size() < 2) throw UsageError{"worker needs a subcommand: http"};
  if (args[1] == "http") return runHttp(args);
  throw UsageError{"unknown worker subcommand \"" + std::string(args[1]) + "\""};
}

}  // namespace lab
