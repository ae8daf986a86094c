// The control-plane stand-in's procedures (AccountService, WorkerService, DeviceService,
// NodeAuthService, NetworkService) over its store, plus /healthz and the fault switches, installed on
// a ConnectServer. Every procedure runs on the server's one io thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "control/control_store.hpp"
#include "control/login_limits.hpp"
#include "kit/connect_server.hpp"

namespace lab {

struct ControlSettings {
  std::int64_t accessTtlSeconds = 3600;
  // How long a renewed session's previous refresh token still renews it, getting the same answer
  // again (a client that never saw the answer, because it was killed while saving it, can try
  // again); 0 switches that off.
  std::int64_t refreshGraceSeconds = 300;
  std::int64_t nodeTtlSeconds = 3600;
  std::int64_t workerReadyAfterSeconds = 3;
  Subnet24 subnet = *Subnet24::parse("10.77.0.0/24");
  // Worker hosts run (lab/control/worker_hosts.hpp): new workers get a host slot's endpoint, and a worker
  // becomes ready only once the supervisor has its host up.
  bool workerHosts = false;
  // Every hosted worker lists its slot's blackhole before its real endpoint.
  bool deadEndpointFirst = false;
  LoginLimits login;
};

struct ControlContext {
  ControlStore& store;
  ControlSettings settings;
  // Called on the io thread after a procedure created a worker; empty when nobody listens.
  std::function<void()> workersChanged;
  // What the login procedures have spent of settings.login's budgets.
  LoginLimiter logins{settings.login};
};

// Registers everything on server, the admin routes behind adminToken; context must outlive it.
void installControl(ConnectServer& server, ControlContext& context, const std::string& adminToken);

// Answers one request through server and logs one line to standard error: the path and the result
// (the Connect code, or the HTTP status of a plain route). Credentials are never logged.
HttpReply serveLogged(const ConnectServer& server, const HttpRequest& request);

// The parts, one per service group.
void installAccountService(ConnectServer& server, ControlContext& context);
void installWorkerAndDeviceServices(ConnectServer& server, ControlContext& context);
void installNodeServices(ConnectServer& server, ControlContext& context);

// Adds a worker to the workspace inside the caller's transaction: provisioning until readyAtMs, a
// fresh WireGuard key pair, the lowest free overlay address of the workspace, and as endpoint a free
// host slot (onHostSlot) or the loopback stand-in address; bumps the workspace's configuration
// version. Returns the worker's ID. Throws ConnectError when the workspace is unknown or full.
std::string createWorker(SqliteDb& db, const std::string& workspaceId, std::int64_t readyAtMs, bool onHostSlot);

// promoteReadyWorkers for every worker, unless worker hosts run: their supervisor promotes a worker
// once its host is up.
void promoteUnhostedWorkers(ControlContext& context);

// The caller of a session-authenticated procedure: the account behind the access token and its
// default workspace. Throws ConnectError unauthenticated "session is not valid" for a missing, unknown
// or expired token.
struct SessionCaller {
  std::string accountId;
  std::string workspaceId;
};
SessionCaller sessionCaller(ControlContext& context, const HttpRequest& request);

}  // namespace lab
