// Entry point of tarnwick-lab, the local stand-ins for what lies outside tarnwick: picks the
// stand-in from the first argument and reads its flags.
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_main.hpp"
#include "control/control_main.hpp"
#include "control/worker_main.hpp"
#include "dns/dns_main.hpp"
#include "kit/lab_args.hpp"
#include "release/release_main.hpp"

namespace {

constexpr std::string_view Usage = R"(Usage:
  tarnwick-lab agent --socket PATH [--fixture FILE] [--workspace DIR] [--data DIR]
      serve the worker agent's LocalService on a Unix socket
      services and jobs run in --workspace unless they name a directory (default: workspace beside
      the socket); definitions, run history, logs and secrets live in --data (default: agent-data
      beside the socket)
      (--socket defaults to $TARNWICK_AGENT_SOCKET when that is set)
      admin routes on the same socket, plain HTTP POST with a JSON body and the header
      "Authorization: Bearer TOKEN", TOKEN being the content of admin-token in the --data folder
      (made at the first start, mode 0600):
        /admin/state  {"status"|"info"|"context"|"doctor": <response in protobuf JSON>}
        /admin/fault  {"procedure": "GetStatus"|"*", "mode": "error"|"empty"|"gzip"|"text_error"|
                       "delay"|"close"|"garbage"|"off", "code", "message", "http_status", "ms"}
        /admin/reset  clear the faults, restore the starting state, and stop and forget every
                      service, job, run and secret
  tarnwick-lab control serve --data DIR [--listen HOST:PORT] [--plain] [--access-ttl SECONDS]
                             [--refresh-grace SECONDS]
                             [--node-ttl SECONDS] [--worker-ready-after SECONDS] [--subnet CIDR]
                             [--worker-hosts DEVICE_NETNS [--dead-endpoint-first]]
                             [--login-codes-per-address N] [--login-guesses-per-address N]
                             [--login-codes-per-client N] [--login-guesses-per-client N]
                             [--handshake-timeout SECONDS] [--header-timeout SECONDS]
                             [--body-timeout SECONDS] [--idle-timeout SECONDS]
                             [--connections-per-client N]
      serve the control plane over HTTPS (its CA certificate: DIR/ca.pem) or, with --plain, HTTP,
      on a loopback address (default 127.0.0.1:0, an ephemeral port); data in DIR/control.db
      GET /healthz answers "ok"; POST /admin/fault and /admin/reset as for the agent, with the
      token in DIR/admin-token
      a renewal (RefreshSession) replaces both tokens; for --refresh-grace seconds (default 300,
      0 for none) the refresh token it replaced gets the same answer again, then it is refused
      within any 10 minutes, one e-mail address may be sent 5 login codes and try 10 wrong ones,
      and one client address may ask for 30 codes and try 30 wrong ones (the --login-* flags);
      over a budget, calls are refused with resource_exhausted
      a connection is closed when its TLS handshake takes over 10 seconds, a request's header over
      10, its body (or the answer's write) over 30, or it idles between requests over 30; a client
      address may hold 32 connections at once, more are closed on accept
      --worker-hosts (root): every live worker gets a host, a network namespace joined to the
      existing namespace DEVICE_NETNS by a veth pair (device end 10.210.N.1, worker end 10.210.N.2
      for host slot N), running wireguard-go on UDP 51820 with the workspace's active devices as
      peers, microsocks on the overlay address at the announced egress port, and an HTTP server on
      the overlay address port 80 answering "hello from WORKER_ID"; workers list 10.210.N.2:51820
      as endpoint and become ready once their host is up; hosts go when their worker is destroyed
      and when the server stops; DIR/worker-hosts/hosts lists the hosts that are up
      --dead-endpoint-first: every hosted worker lists 10.210.N.9:51820, where nobody listens, at
      priority 0 before its real endpoint
  tarnwick-lab control invite --data DIR [--count N]
      print N new invite codes
  tarnwick-lab control mailbox --data DIR EMAIL
      print the latest login code sent to EMAIL
  tarnwick-lab control worker-state --data DIR WORKER_ID STATE
      set a worker's state (provisioning, registering, ready, degraded, suspended, rebuilding, destroyed)
  tarnwick-lab control add-worker --data DIR WORKSPACE_ID_OR_EMAIL
      add another worker to the workspace (named by its ID or its account's e-mail address) and
      print its ID; a server running with --worker-hosts brings its host up
  tarnwick-lab worker http --listen ADDR:PORT --body-worker ID
      answer GET / with "hello from ID" (the control plane starts it inside each worker host)
  tarnwick-lab release serve --data DIR --program PATH [--version V] [--notes TEXT]
                             [--listen HOST:PORT] [--fault FAULT]
      sign a release of the built program PATH as version V (default: what `PATH --version`
      reports) with the signing key DIR/release.key (made at the first start, mode 0600, never
      printed) and serve it over HTTPS with the lab's CA (DIR/ca.pem) on a loopback address
      (default 127.0.0.1:0): GET /manifest.json, the signed envelope; GET /tarnwick-<os>-<arch>,
      the program; prints "release key PUBLIC_KEY", then "release V listening on URL"
      --fault spoils the release one way: wrong-key, tamper-manifest, tamper-artefact,
      upper-digest, no-artefact (only another platform listed), malformed-envelope, not-found
  tarnwick-lab dns serve --data DIR [--listen HOST:PORT] [--answer NAME=ADDRESS]... [--ttl SECONDS]
      answer DNS over HTTPS with the lab's CA (DIR/ca.pem) on a loopback address (default
      127.0.0.1:0): POST /dns-query with an application/dns-message body, or GET /dns-query?dns=
      with the query in base64url; prints "dns listening on https://HOST:PORT/dns-query"
      A and AAAA questions get the addresses given to the name with --answer (repeat it for more
      addresses, of either family; names compared without regard to case, at most 32 addresses a
      name); a known name without an address of the asked family, or asked for another type, gets
      an empty answer, an unknown one NXDOMAIN; records live --ttl seconds (default 60)
  tarnwick-lab help
)";

using lab::flagValue;
using lab::UsageError;

lab::AgentOptions parseAgentArgs(const std::vector<std::string_view>& args) {
  lab::AgentOptions options;
  if (const char* env = std::getenv("TARNWICK_AGENT_SOCKET")) options.socketPath = env;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (auto value = flagValue(args, i, "--socket")) {
      options.socketPath = *value;
    } else if (auto file = flagValue(args, i, "--fixture")) {
      options.fixturePath = *file;
    } else if (auto workspace = flagValue(args, i, "--workspace")) {
      options.workspaceDir = *workspace;
    } else if (auto data = flagValue(args, i, "--data")) {
      options.dataDir = *data;
    } else {
      throw UsageError{"unknown argument \"" + std::string(args[i]) + "\""};
    }
  }
  if (options.socketPath.empty()) throw UsageError{"agent needs --socket PATH"};
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  try {
    if (args.empty()) throw UsageError{"missing command"};
    if (args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
      std::cout << Usage;
      return 0;
    }
    if (args[0] == "agent") return lab::runAgent(parseAgentArgs(args));
    if (args[0] == "control") return lab::runControl(args);
    if (args[0] == "worker") return lab::runWorker(args);
    if (args[0] == "release") return lab::runRelease(args);
    if (args[0] == "dns") return lab::runDns(args);
    throw UsageError{"unknown command \"" + std::string(args[0]) + "\""};
  } catch (const UsageError& err) {
    std::cerr << "tarnwick-lab: " << err.text << "\n" << Usage;
    return 2;
  } catch (const std::exception& err) {
    std::cerr << "tarnwick-lab: " << err.what() << "\n";
    return 1;
  }
}
