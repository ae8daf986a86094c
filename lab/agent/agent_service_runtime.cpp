// The service, cron and secret procedures of the agent stand-in, served by its runtime.
#include "agent/agent_service.hpp"

namespace lab {
namespace {

namespace v1 = tarnwick::agent::v1;

const std::string Service = "tarnwick.agent.v1.LocalService/";

}  // namespace

void AgentService::installRuntime(ConnectServer& server) {
  Runtime& rt = runtime_;
  server.addTypedUnary<v1::CreateServiceRequest>(Service + "CreateService", [&rt](const v1::CreateServiceRequest& r) {
    v1::CreateServiceResponse response;
    *response.mutable_service() = rt.createService(r);
    return response;
  });
  server.addTypedUnary<v1::ListServicesRequest>(Service + "ListServices",
                                                [&rt](const v1::ListServicesRequest&) { return rt.listServices(); });
  server.addTypedUnary<v1::RestartServiceRequest>(Service + "RestartService",
                                                  [&rt](const v1::RestartServiceRequest& r) {
                                                    v1::RestartServiceResponse response;
                                                    *response.mutable_service() = rt.restartService(r.name());
                                                    return response;
                                                  });
  server.addTypedUnary<v1::RemoveServiceRequest>(Service + "RemoveService", [&rt](const v1::RemoveServiceRequest& r) {
    rt.removeService(r.name());
    return v1::RemoveServiceResponse();
  });

  server.addTypedUnary<v1::AddCronRequest>(Service + "AddCron", [&rt](const v1::AddCronRequest& r) {
    v1::AddCronResponse response;
    *response.mutable_job() = rt.addCron(r);
    return response;
  });
  server.addTypedUnary<v1::ListCronRequest>(Service + "ListCron",
                                            [&rt](const v1::ListCronRequest&) { return rt.listCron(); });
  server.addTypedUnary<v1::RunCronRequest>(Service + "RunCron", [&rt](const v1::RunCronRequest& r) {
    v1::RunCronResponse response;
    *response.mutable_run() = rt.runCron(r.name());
    return response;
  });
  server.addTypedUnary<v1::CronHistoryRequest>(
      Service + "CronHistory", [&rt](const v1::CronHistoryRequest& r) { return rt.cronHistory(r.name(), r.limit()); });
  server.addTypedUnary<v1::SetCronEnabledRequest>(Service + "SetCronEnabled",
                                                  [&rt](const v1::SetCronEnabledRequest& r) {
                                                    rt.setCronEnabled(r.name(), r.enabled());
                                                    return v1::SetCronEnabledResponse();
                                                  });
  server.addTypedUnary<v1::RemoveCronRequest>(Service + "RemoveCron", [&rt](const v1::RemoveCronRequest& r) {
    rt.removeCron(r.name());
    return v1::RemoveCronResponse();
  });

  server.addTypedUnary<v1::SetSecretRequest>(Service + "SetSecret", [&rt](const v1::SetSecretRequest& r) {
    v1::SetSecretResponse response;
    response.set_replaced(rt.setSecret(r.name(), r.value()));
    return response;
  });
  server.addTypedUnary<v1::ListSecretsRequest>(Service + "ListSecrets",
                                               [&rt](const v1::ListSecretsRequest&) { return rt.listSecrets(); });
  server.addTypedUnary<v1::BindSecretRequest>(Service + "BindSecret", [&rt](const v1::BindSecretRequest& r) {
    v1::BindSecretResponse response;
    response.set_restart_hint(rt.bindSecret(r.name(), r.target_kind(), r.target_name()));
    return response;
  });
  server.addTypedUnary<v1::UnbindSecretRequest>(Service + "UnbindSecret", [&rt](const v1::UnbindSecretRequest& r) {
    v1::UnbindSecretResponse response;
    response.set_restart_hint(rt.unbindSecret(r.name(), r.target_kind(), r.target_name()));
    return response;
  });
  server.addTypedUnary<v1::RemoveSecretRequest>(Service + "RemoveSecret", [&rt](const v1::RemoveSecretRequest& r) {
    v1::RemoveSecretResponse response;
    for (const auto& b : rt.removeSecret(r.name())) {
      auto& binding = *response.add_was_bound();
      binding.set_target_kind(b.kind);
      binding.set_target_name(b.target);
    }
    return response;
  });
}

}  // namespace lab
