// Assembles the control-plane stand-in: its procedures, /healthz, the fault switches, call logging.
#include "control/control_service.hpp"

#include <iostream>
#include <nlohmann/json.hpp>

#include "kit/admin_token.hpp"

namespace lab {
namespace {

HttpReply adminDone() { return HttpReply::text(200, "ok\n"); }

// The Connect code of an error reply, or "" when the body is not one.
std::string errorCode(const HttpReply& reply) {
  const auto body = nlohmann::json::parse(reply.body, nullptr, false);
  if (!body.is_object() || !body.contains("code") || !body["code"].is_string()) return {};
  return body["code"].get<std::string>();
}

bool isProtoReply(const HttpReply& reply) {
  for (const auto& [name, value] : reply.headers) {
    if (name == "Content-Type") return value == "application/proto";
  }
  return false;
}

}  // namespace

void installControl(ConnectServer& server, ControlContext& context, const std::string& adminToken) {
  installAccountService(server, context);
  installWorkerAndDeviceServices(server, context);
  installNodeServices(server, context);

  server.addPlain("GET", "/healthz", [](const HttpRequest&) { return HttpReply::text(200, "ok\n"); });
  server.addPlain("POST", "/admin/fault", adminOnly(adminToken, [&server](const HttpRequest& request) {
                    try {
                      server.faults().command(request.body);
                    } catch (const std::invalid_argument& err) {
                      return HttpReply::text(400, std::string(err.what()) + "\n");
                    }
                    return adminDone();
                  }));
  server.addPlain("POST", "/admin/reset", adminOnly(adminToken, [&server](const HttpRequest&) {
                    server.faults().clear();
                    return adminDone();
                  }));
}

void promoteUnhostedWorkers(ControlContext& context) {
  if (!context.settings.workerHosts) promoteReadyWorkers(context.store.db());
}

HttpReply serveLogged(const ConnectServer& server, const HttpRequest& request) {
  HttpReply reply = server.dispatch(request);
  std::string result = std::to_string(reply.status);
  if (reply.hangUp) {
    result = "connection closed";
  } else if (reply.status == 200 && isProtoReply(reply)) {
    result = "ok";
  } else if (const std::string code = errorCode(reply); !code.empty()) {
    result = code;
  }
  std::cerr << "control: " << request.method << " " << request.path << " " << result << std::endl;
  return reply;
}

}  // namespace lab
