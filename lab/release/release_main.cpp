// Reads `release serve`'s command line and serves the publication over HTTPS.
#include "release/release_main.hpp"

#include <arpa/inet.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <iostream>
#include <string>

#include "kit/certificates.hpp"
#include "kit/http_listener.hpp"
#include "kit/lab_args.hpp"
#include "release/publication.hpp"
#include "release_signer.hpp"

namespace lab {
namespace {

struct ReleaseOptions {
  std::string dataDir;
  std::string program;
  std::string version;
  std::string notes;
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  ReleaseFault fault = ReleaseFault::none;
};

void parseListen(const std::string& text, ReleaseOptions& options) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) throw UsageError{"--listen wants HOST:PORT, got \"" + text + "\""};
  const std::string host = text.substr(0, colon);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) != 1 || (ntohl(v4.s_addr) >> 24) != 127) {
    throw UsageError{"--listen accepts only an IPv4 loopback address, got \"" + host + "\""};
  }
  options.host = host;
  options.port = static_cast<unsigned short>(integerFlag("--listen port", text.substr(colon + 1), 0, 65535));
}

ReleaseOptions parseServe(const std::vector<std::string_view>& args) {
  ReleaseOptions options;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (auto data = flagValue(args, i, "--data")) {
      options.dataDir = *data;
    } else if (auto program = flagValue(args, i, "--program")) {
      options.program = *program;
    } else if (auto version = flagValue(args, i, "--version")) {
      options.version = *version;
    } else if (auto notes = flagValue(args, i, "--notes")) {
      options.notes = *notes;
    } else if (auto listen = flagValue(args, i, "--listen")) {
      parseListen(*listen, options);
    } else if (auto fault = flagValue(args, i, "--fault")) {
      options.fault = releaseFault(*fault);
    } else {
      throw UsageError{"unknown argument \"" + std::string(args[i]) + "\""};
    }
  }
  if (options.dataDir.empty() || options.program.empty()) throw UsageError{"release serve needs --data DIR and --program PATH"};
  return options;
}

HttpReply answer(const Publication& publication, ReleaseFault fault, const HttpRequest& request) {
  if (request.method != "GET") return HttpReply::text(405, "method not allowed\n");
  if (fault == ReleaseFault::notFound) return HttpReply::text(404, "not found\n");
  if (fault == ReleaseFault::escapeStatus) {
    HttpReply reply = HttpReply::text(404, "not found\n");
    reply.reason = "Not Found\x1b]0;owned\x07\x1b[2J";
    return reply;
  }
  HttpReply reply;
  reply.headers = {{"content-type", "application/octet-stream"}};
  if (request.path == "/manifest.json") {
    reply.headers = {{"content-type", "application/json"}};
    reply.body = publication.envelope;
    reply.endless = fault == ReleaseFault::endlessManifest;
  } else if (request.path == "/" + publication.artefactName) {
    reply.body = publication.artefact;
    reply.endless = fault == ReleaseFault::oversizedArtefact || fault == ReleaseFault::endlessArtefact;
  } else {
    return HttpReply::text(404, "not found\n");
  }
  return reply;
}

int serve(const ReleaseOptions& options) {
  const std::string version = options.version.empty() ? releasesign::programVersion(options.program) : options.version;
  const Publication publication = publish(options.dataDir, options.program, version, options.notes, options.fault);
  const TlsIdentity tls = issueLoopbackCertificate(loadOrCreateCa(options.dataDir), options.host);

  std::signal(SIGPIPE, SIG_IGN);
  boost::asio::io_context io;
  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
  const unsigned short port = listenTcp(io, options.host, options.port, tls, ConnectionLimits{},
                                        [&](const HttpRequest& request) { return answer(publication, options.fault, request); });
  std::cout << "release key " << publication.publicKey << "\n"
            << "release " << version << " listening on https://" << options.host << ":" << port << std::endl;
  io.run();
  return 0;
}

}  // namespace

int runRelease(const std::vector<std::string_view>& args) {
  if (args.size() < 2 || args[1] != "serve") throw UsageError{"release wants serve"};
  return serve(parseServe(args));
}

}  // namespace lab
