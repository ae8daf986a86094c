// Reads `dns serve`'s command line and serves DNS over HTTPS with the lab's CA.
#include "dns/dns_main.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>

#include "dns/answers.hpp"
#include "dns/doh.hpp"
#include "kit/certificates.hpp"
#include "kit/http_listener.hpp"
#include "kit/lab_args.hpp"

namespace lab {
namespace {

// The largest time-to-live a record may carry (RFC 2181).
constexpr long long MaxTtl = 2147483647;

// An empty dataDir stands for "no --data given", which parseServe turns into a usage error; the
// table starts without names and ttl is in seconds.
struct DnsOptions {
  std::string dataDir;
  ListenAddress listen;
  dns::AnswerTable table;
  std::uint32_t ttl = 60;
};

DnsOptions parseServe(const std::vector<std::string_view>& args) {
  DnsOptions options;
  // args[0] is "dns" and args[1] is "serve", which runDns has already checked. A repeated --data,
  // --listen or --ttl replaces the earlier value, while each --answer adds to the table.
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (auto data = flagValue(args, i, "--data")) {
      options.dataDir = *data;
    } else if (auto listen = flagValue(args, i, "--listen")) {
      options.listen = loopbackListen(*listen);
    } else if (auto entry = flagValue(args, i, "--answer")) {
      try {
        options.table.add(*entry);
      } catch (const std::invalid_argument& err) {
        // The table knows nothing of flags, so its complaint gets the flag's name in front and
        // becomes a command-line error like the others.
        throw UsageError{std::string("--answer ") + err.what()};
      }
    } else if (auto ttl = flagValue(args, i, "--ttl")) {
      // The bounds passed here, 0 to 2147483647, fit in 32 unsigned bits, so the cast loses
      // nothing.
      options.ttl = static_cast<std::uint32_t>(integerFlag("--ttl", *ttl, 0, MaxTtl));
    } else {
      throw UsageError{"unknown argument \"" + std::string(args[i]) + "\""};
    }
  }
  // Tested after the loop because the flags may come in any order.
  if (options.dataDir.empty()) throw UsageError{"dns serve needs --data DIR"};
  return options;
}

// Blocks until a signal stops it. The request handler holds options by reference, so they must
// outlive io.run(); runDns passes a temporary, which lives until this call returns.
int serve(const DnsOptions& options) {
  const TlsIdentity tls = issueLoopbackCertificate(loadOrCreateCa(options.dataDir), options.listen.host);
  ConnectionLimits limits;
  limits.bodySize = dns::MaxQueryBody;

  // A write to a connection the client has closed would otherwise end the process; ignored, it
  // comes back as a write error.
  std::signal(SIGPIPE, SIG_IGN);
  boost::asio::io_context io;
  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  // Stopping the context makes io.run() return, so SIGTERM and SIGINT end in a normal return of 0.
  signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
  const unsigned short port = listenTcp(io, options.listen.host, options.listen.port, tls, limits,
                                        [&options](const HttpRequest& request) {
                                          return dns::answerDoh(options.table, options.ttl, request);
                                        });
  // The port is the one listenTcp returned, not the one asked for, and std::endl flushes the line
  // before io.run() blocks, so a program waiting on a pipe sees it.
  std::cout << "dns listening on https://" << urlHost(options.listen.host) << ":" << port << dns::DohPath
            << std::endl;
  io.run();
  return 0;
}

}  // namespace

int runDns(const std::vector<std::string_view>& args) {
  // The size is tested first, so args[1] is read only when it exists.
  if (args.size() < 2 || args[1] != "serve") throw UsageError{"dns wants serve"};
  return serve(parseServe(args));
}

}  // namespace lab
