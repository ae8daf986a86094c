// The snapshot procedures and the admin routes of the agent stand-in.
#include "agent/agent_service.hpp"

#include "kit/admin_token.hpp"

namespace lab {
namespace {

namespace v1 = tarnwick::agent::v1;

const std::string Service = "tarnwick.agent.v1.LocalService/";

HttpReply adminDone() { return HttpReply::text(200, "ok\n"); }

// Runs an admin change, answering 400 with the reason when the request is wrong.
template <class Change>
HttpReply adminChange(Change change) {
  try {
    change();
  } catch (const std::invalid_argument& err) {
    return HttpReply::text(400, std::string(err.what()) + "\n");
  }
  return adminDone();
}

}  // namespace

void AgentService::install(ConnectServer& server, const std::string& adminToken) {
  server.addTypedUnary<v1::GetStatusRequest>(Service + "GetStatus", [this](const v1::GetStatusRequest&) {
    std::lock_guard lock(mu_);
    return current_.status;
  });
  server.addTypedUnary<v1::GetInfoRequest>(Service + "GetInfo", [this](const v1::GetInfoRequest&) {
    std::lock_guard lock(mu_);
    return current_.info;
  });
  server.addTypedUnary<v1::GetContextRequest>(Service + "GetContext", [this](const v1::GetContextRequest&) {
    std::lock_guard lock(mu_);
    return current_.context;
  });
  server.addTypedUnary<v1::DoctorRequest>(Service + "Doctor", [this](const v1::DoctorRequest&) {
    std::lock_guard lock(mu_);
    return current_.doctor;
  });
  installRuntime(server);

  server.addPlain("POST", "/admin/state", adminOnly(adminToken, [this](const HttpRequest& request) {
                    std::lock_guard lock(mu_);
                    return adminChange([&] { applySnapshotJson(current_, request.body); });
                  }));
  server.addPlain("POST", "/admin/fault", adminOnly(adminToken, [&server](const HttpRequest& request) {
                    return adminChange([&] { server.faults().command(request.body); });
                  }));
  server.addPlain("POST", "/admin/reset", adminOnly(adminToken, [this, &server](const HttpRequest&) {
                    server.faults().clear();
                    runtime_.reset();
                    std::lock_guard lock(mu_);
                    current_ = initial_;
                    return adminDone();
                  }));
}

}  // namespace lab
