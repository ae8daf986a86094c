// Reads the control subcommands' command lines and runs them.
#include "control/control_main.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "control/control_service.hpp"
#include "control/mailbox.hpp"
#include "control/worker_hosts.hpp"
#include "kit/admin_token.hpp"
#include "kit/certificates.hpp"
#include "kit/http_listener.hpp"
#include "kit/lab_args.hpp"

namespace lab {
namespace {

constexpr int MaxInvites = 1000;
constexpr long long MaxSeconds = 10LL * 365 * 24 * 3600;
constexpr long long MaxTimeoutSeconds = 3600;
constexpr long long MaxBudget = 1000000;

struct ServeOptions {
  std::string dataDir;
  ListenAddress listen;
  bool plain = false;
  std::string workerHostsNetns;  // empty: no worker hosts
  ControlSettings settings;
  ConnectionLimits connections;
};

int serve(const ServeOptions& options) {
  ControlStore store(options.dataDir);
  ControlContext context{store, options.settings};
  std::optional<TlsIdentity> tls;
  if (!options.plain) tls = issueLoopbackCertificate(loadOrCreateCa(options.dataDir), options.listen.host);
  ConnectServer server;
  installControl(server, context, loadOrCreateAdminToken(options.dataDir));

  // A peer that hangs up while we write must cost that connection only.
  std::signal(SIGPIPE, SIG_IGN);
  boost::asio::io_context io;
  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
  // Made after the signal handler is in place, so that a signal during the hosts' teardown cannot
  // cut it short; torn down before this function returns.
  std::unique_ptr<WorkerHostSupervisor> hosts;
  if (!options.workerHostsNetns.empty()) {
    hosts = std::make_unique<WorkerHostSupervisor>(options.dataDir, options.workerHostsNetns);
    context.workersChanged = [supervisor = hosts.get()] { supervisor->wake(); };
  }
  const unsigned short port =
      listenTcp(io, options.listen.host, options.listen.port, tls, options.connections,
                [&server](const HttpRequest& request) { return serveLogged(server, request); });
  std::cout << "control listening on " << (tls ? "https" : "http") << "://" << urlHost(options.listen.host) << ":" << port
            << std::endl;
  io.run();
  return 0;
}

// Splits the arguments after the subcommand into --data (required), the named extra flags (handled
// by onFlag, which returns false for a flag it does not know) and positional arguments.
template <class OnFlag>
std::vector<std::string> readArgs(const std::vector<std::string_view>& args, std::string& dataDir, OnFlag onFlag) {
  std::vector<std::string> positional;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (auto value = flagValue(args, i, "--data")) {
      dataDir = *value;
    } else if (args[i].size() > 1 && args[i].front() == '-') {
      if (!onFlag(args, i)) throw UsageError{"unknown flag \"" + std::string(args[i]) + "\""};
    } else {
      positional.emplace_back(args[i]);
    }
  }
  if (dataDir.empty()) throw UsageError{"control " + std::string(args[1]) + " needs --data DIR"};
  return positional;
}

// The serve flags that set a login budget or a connection limit; false for any other flag.
bool limitFlag(const std::vector<std::string_view>& args, std::size_t& i, ServeOptions& options) {
  const auto budget = [&](const char* name, int& field) {
    auto value = flagValue(args, i, name);
    if (value) field = static_cast<int>(integerFlag(name, *value, 1, MaxBudget));
    return value.has_value();
  };
  const auto timeout = [&](const char* name, std::chrono::milliseconds& field) {
    auto value = flagValue(args, i, name);
    if (value) field = std::chrono::seconds(integerFlag(name, *value, 1, MaxTimeoutSeconds));
    return value.has_value();
  };
  LoginLimits& login = options.settings.login;
  ConnectionLimits& connections = options.connections;
  if (budget("--login-codes-per-address", login.codesPerAddress) ||
      budget("--login-guesses-per-address", login.guessesPerAddress) ||
      budget("--login-codes-per-client", login.codesPerClient) ||
      budget("--login-guesses-per-client", login.guessesPerClient) ||
      timeout("--handshake-timeout", connections.handshake) || timeout("--header-timeout", connections.header) ||
      timeout("--body-timeout", connections.body) || timeout("--idle-timeout", connections.idle)) {
    return true;
  }
  if (auto value = flagValue(args, i, "--connections-per-client")) {
    connections.perClient = static_cast<std::size_t>(integerFlag("--connections-per-client", *value, 1, MaxBudget));
    return true;
  }
  return false;
}

void wantPositional(const std::vector<std::string>& positional, std::size_t count, const std::string& usage) {
  if (positional.size() != count) throw UsageError{"usage: tarnwick-lab control " + usage};
}

int runServe(const std::vector<std::string_view>& args) {
  ServeOptions options;
  const auto positional =
      readArgs(args, options.dataDir, [&](const std::vector<std::string_view>& all, std::size_t& i) {
        if (auto value = flagValue(all, i, "--listen")) {
          options.listen = loopbackListen(*value);
        } else if (all[i] == "--plain") {
          options.plain = true;
        } else if (auto ttl = flagValue(all, i, "--access-ttl")) {
          options.settings.accessTtlSeconds = integerFlag("--access-ttl", *ttl, 1, MaxSeconds);
        } else if (auto grace = flagValue(all, i, "--refresh-grace")) {
          options.settings.refreshGraceSeconds = integerFlag("--refresh-grace", *grace, 0, MaxSeconds);
        } else if (auto node = flagValue(all, i, "--node-ttl")) {
          options.settings.nodeTtlSeconds = integerFlag("--node-ttl", *node, 1, MaxSeconds);
        } else if (auto ready = flagValue(all, i, "--worker-ready-after")) {
          options.settings.workerReadyAfterSeconds = integerFlag("--worker-ready-after", *ready, 0, MaxSeconds);
        } else if (auto subnet = flagValue(all, i, "--subnet")) {
          const auto parsed = Subnet24::parse(*subnet);
          if (!parsed) throw UsageError{"--subnet wants an IPv4 /24 such as 10.77.0.0/24, got \"" + *subnet + "\""};
          options.settings.subnet = *parsed;
        } else if (auto netns = flagValue(all, i, "--worker-hosts")) {
          if (!validNetnsName(*netns)) {
            throw UsageError{"--worker-hosts wants the name of a namespace, got \"" + *netns + "\""};
          }
          options.workerHostsNetns = *netns;
          options.settings.workerHosts = true;
        } else if (all[i] == "--dead-endpoint-first") {
          options.settings.deadEndpointFirst = true;
        } else if (!limitFlag(all, i, options)) {
          return false;
        }
        return true;
      });
  wantPositional(positional, 0, "serve --data DIR [flags]");
  if (options.settings.deadEndpointFirst && !options.settings.workerHosts) {
    throw UsageError{"--dead-endpoint-first needs --worker-hosts"};
  }
  return serve(options);
}

int runInvite(const std::vector<std::string_view>& args) {
  std::string dataDir;
  int count = 1;
  const auto positional = readArgs(args, dataDir, [&](const std::vector<std::string_view>& all, std::size_t& i) {
    auto value = flagValue(all, i, "--count");
    if (value) count = static_cast<int>(integerFlag("--count", *value, 1, MaxInvites));
    return value.has_value();
  });
  wantPositional(positional, 0, "invite --data DIR [--count N]");
  ControlStore store(dataDir);
  for (const std::string& code : createInvites(store.db(), count)) std::cout << code << '\n';
  return 0;
}

int runMailbox(const std::vector<std::string_view>& args) {
  std::string dataDir;
  const auto positional = readArgs(args, dataDir, [](const auto&, std::size_t&) { return false; });
  wantPositional(positional, 1, "mailbox --data DIR EMAIL");
  const auto email = normalEmail(positional[0]);
  if (!email) throw std::runtime_error("\"" + positional[0] + "\" is not a plain e-mail address");
  const auto code = latestLoginCode(dataDir + "/mailbox", *email);
  if (!code) throw std::runtime_error("no login code has been sent to " + *email);
  std::cout << *code << '\n';
  return 0;
}

int runWorkerState(const std::vector<std::string_view>& args) {
  std::string dataDir;
  const auto positional = readArgs(args, dataDir, [](const auto&, std::size_t&) { return false; });
  wantPositional(positional, 2, "worker-state --data DIR WORKER_ID STATE");
  const auto state = workerStateFromWord(positional[1]);
  if (!state) {
    throw UsageError{"unknown worker state \"" + positional[1] +
                     "\": want provisioning, registering, ready, degraded, suspended, rebuilding or destroyed"};
  }
  ControlStore store(dataDir);
  if (!setWorkerState(store.db(), positional[0], *state)) throw std::runtime_error("no worker " + positional[0]);
  return 0;
}

// The workspace named by its ID or by its account's e-mail address.
std::string findWorkspace(SqliteDb& db, const std::string& idOrEmail) {
  if (idOrEmail.find('@') != std::string::npos) {
    const auto email = normalEmail(idOrEmail);
    if (!email) throw std::runtime_error("\"" + idOrEmail + "\" is not a plain e-mail address");
    auto row = db.prepare("SELECT w.id FROM workspaces w JOIN accounts a ON a.id = w.account_id WHERE a.email = ?1");
    if (!row.bind(1, *email).step()) throw std::runtime_error("no account " + *email);
    return row.text(0);
  }
  auto row = db.prepare("SELECT id FROM workspaces WHERE id = ?1");
  if (!row.bind(1, idOrEmail).step()) throw std::runtime_error("no workspace " + idOrEmail);
  return row.text(0);
}

int runAddWorker(const std::vector<std::string_view>& args) {
  std::string dataDir;
  const auto positional = readArgs(args, dataDir, [](const auto&, std::size_t&) { return false; });
  wantPositional(positional, 1, "add-worker --data DIR WORKSPACE_ID_OR_EMAIL");
  ControlStore store(dataDir);
  SqliteTransaction transaction(store.db());
  const std::string workspaceId = findWorkspace(store.db(), positional[0]);
  // Ready at once, or, where worker hosts run, once the server has its host up (the server also
  // gives it a host slot: only the server knows whether hosts run).
  const std::string workerId = createWorker(store.db(), workspaceId, nowMs(), false);
  transaction.commit();
  std::cout << workerId << '\n';
  return 0;
}

}  // namespace

int runControl(const std::vector<std::string_view>& args) {
  if (args.size() < 2) {
    throw UsageError{"control needs a subcommand: serve, invite, mailbox, worker-state or add-worker"};
  }
  if (args[1] == "serve") return runServe(args);
  if (args[1] == "invite") return runInvite(args);
  if (args[1] == "mailbox") return runMailbox(args);
  if (args[1] == "worker-state") return runWorkerState(args);
  if (args[1] == "add-worker") return runAddWorker(args);
  throw UsageError{"unknown control subcommand \"" + std::string(args[1]) + "\""};
}

}  // namespace lab
