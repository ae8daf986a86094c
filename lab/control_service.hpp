// The control-plane stand-in's procedures (AccountService, WorkerService, DeviceService,
// NodeAuthService, NetworkService) over its store, plus /healthz and the fault switches, installed on
// a ConnectServer. Every procedure runs on the server's one io thread.
#pragma once

#include <cstdint>
#include <string>

#include "lab/connect_server.hpp"
#include "lab/control_store.hpp"

namespace lab {

struct ControlSettings {
  std::int64_t accessTtlSeconds = 3600;
  std::int64_t nodeTtlSeconds = 3600;
  std::int64_t workerReadyAfterSeconds = 3;
  Subnet24 subnet = *Subnet24::parse("10.77.0.0/24");
};

struct ControlContext {
  ControlStore& store;
  ControlSettings settings;
};

// Registers everything on server; context must outlive it.
void installControl(ConnectServer& server, ControlContext& context);

// Answers one request through server and logs one line to standard error: the path and the result
// (the Connect code, or the HTTP status of a plain route). Credentials are never logged.
HttpReply serveLogged(const ConnectServer& server, const HttpRequest& request);

// The parts, one per service group.
void installAccountService(ConnectServer& server, ControlContext& context);
void installWorkerAndDeviceServices(ConnectServer& server, ControlContext& context);
void installNodeServices(ConnectServer& server, ControlContext& context);

// The bearer token of a request's Authorization header, or "" when there is none.
std::string bearerToken(const HttpRequest& request);

// The caller of a session-authenticated procedure: the account behind the access token and its
// default workspace. Throws ConnectError unauthenticated "session is not valid" for a missing, unknown
// or expired token.
struct SessionCaller {
  std::string accountId;
  std::string workspaceId;
};
SessionCaller sessionCaller(ControlContext& context, const HttpRequest& request);

}  // namespace lab
