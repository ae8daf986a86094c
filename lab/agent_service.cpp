// LocalService procedures and the admin routes of the agent stand-in. Everything runs on the
// server's one io thread, so the snapshot needs no lock.
#include "lab/agent_service.hpp"

#include <array>
#include <string_view>

namespace lab {
namespace {

namespace v1 = tarnwick::agent::v1;

const std::string kService = "tarnwick.agent.v1.LocalService/";

// Procedures the stand-in does not serve yet; they answer unimplemented rather than 404 so that a
// client sees the procedure exists.
constexpr std::array<std::string_view, 15> kUnimplemented{
    "CreateService", "ListServices", "RestartService", "RemoveService", "AddCron",
    "ListCron",      "RunCron",      "CronHistory",    "SetCronEnabled", "RemoveCron",
    "SetSecret",     "ListSecrets",  "BindSecret",     "UnbindSecret",   "RemoveSecret",
};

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

void AgentService::install(ConnectServer& server) {
  server.addTypedUnary<v1::GetStatusRequest>(kService + "GetStatus",
                                             [this](const v1::GetStatusRequest&) { return current_.status; });
  server.addTypedUnary<v1::GetInfoRequest>(kService + "GetInfo",
                                           [this](const v1::GetInfoRequest&) { return current_.info; });
  server.addTypedUnary<v1::GetContextRequest>(kService + "GetContext",
                                              [this](const v1::GetContextRequest&) { return current_.context; });
  server.addTypedUnary<v1::DoctorRequest>(kService + "Doctor",
                                          [this](const v1::DoctorRequest&) { return current_.doctor; });
  for (const std::string_view name : kUnimplemented) {
    server.addUnary(kService + std::string(name), [](const std::string&) -> std::string {
      throw ConnectError("unimplemented", "not implemented in the lab yet");
    });
  }

  server.addPlain("POST", "/admin/state", [this](const HttpRequest& request) {
    return adminChange([&] { applySnapshotJson(current_, request.body); });
  });
  server.addPlain("POST", "/admin/fault", [&server](const HttpRequest& request) {
    return adminChange([&] { server.faults().command(request.body); });
  });
  server.addPlain("POST", "/admin/reset", [this, &server](const HttpRequest&) {
    server.faults().clear();
    current_ = initial_;
    return adminDone();
  });
}

}  // namespace lab
