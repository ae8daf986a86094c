// The client of the worker agent's LocalService: Connect over HTTP/1.1 on the agent's Unix socket,
// 10 seconds per call unless told otherwise, no retries.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/rpc/connect.hpp"
#include "tarnwick/agent/v1/local.pb.h"

namespace agent {

namespace pb = tarnwick::agent::v1;

// The agent's socket: TARNWICK_AGENT_SOCKET when set, else the build's default path.
std::string socketPath();

// A machine is a worker when the agent's socket path exists (whether or not anything listens).
bool isWorker();

// The time limit of one call that a command makes.
inline constexpr std::chrono::milliseconds CallTimeout = std::chrono::seconds(10);

class LocalClient {
 public:
  explicit LocalClient(std::chrono::milliseconds timeout = CallTimeout);

  pb::GetStatusResponse GetStatus(const pb::GetStatusRequest& r) const { return call<pb::GetStatusResponse>("GetStatus", r); }
  pb::GetInfoResponse GetInfo(const pb::GetInfoRequest& r) const { return call<pb::GetInfoResponse>("GetInfo", r); }
  pb::GetContextResponse GetContext(const pb::GetContextRequest& r) const { return call<pb::GetContextResponse>("GetContext", r); }
  pb::DoctorResponse Doctor(const pb::DoctorRequest& r) const { return call<pb::DoctorResponse>("Doctor", r); }
  pb::CreateServiceResponse CreateService(const pb::CreateServiceRequest& r) const { return call<pb::CreateServiceResponse>("CreateService", r); }
  pb::ListServicesResponse ListServices(const pb::ListServicesRequest& r) const { return call<pb::ListServicesResponse>("ListServices", r); }
  pb::RestartServiceResponse RestartService(const pb::RestartServiceRequest& r) const { return call<pb::RestartServiceResponse>("RestartService", r); }
  pb::RemoveServiceResponse RemoveService(const pb::RemoveServiceRequest& r) const { return call<pb::RemoveServiceResponse>("RemoveService", r); }
  pb::AddCronResponse AddCron(const pb::AddCronRequest& r) const { return call<pb::AddCronResponse>("AddCron", r); }
  pb::ListCronResponse ListCron(const pb::ListCronRequest& r) const { return call<pb::ListCronResponse>("ListCron", r); }
  pb::RunCronResponse RunCron(const pb::RunCronRequest& r) const { return call<pb::RunCronResponse>("RunCron", r); }
  pb::CronHistoryResponse CronHistory(const pb::CronHistoryRequest& r) const { return call<pb::CronHistoryResponse>("CronHistory", r); }
  pb::SetCronEnabledResponse SetCronEnabled(const pb::SetCronEnabledRequest& r) const { return call<pb::SetCronEnabledResponse>("SetCronEnabled", r); }
  pb::RemoveCronResponse RemoveCron(const pb::RemoveCronRequest& r) const { return call<pb::RemoveCronResponse>("RemoveCron", r); }
  pb::SetSecretResponse SetSecret(const pb::SetSecretRequest& r) const { return call<pb::SetSecretResponse>("SetSecret", r); }
  pb::ListSecretsResponse ListSecrets(const pb::ListSecretsRequest& r) const { return call<pb::ListSecretsResponse>("ListSecrets", r); }
  pb::BindSecretResponse BindSecret(const pb::BindSecretRequest& r) const { return call<pb::BindSecretResponse>("BindSecret", r); }
  pb::UnbindSecretResponse UnbindSecret(const pb::UnbindSecretRequest& r) const { return call<pb::UnbindSecretResponse>("UnbindSecret", r); }
  pb::RemoveSecretResponse RemoveSecret(const pb::RemoveSecretRequest& r) const { return call<pb::RemoveSecretResponse>("RemoveSecret", r); }

 private:
  template <class Response>
  Response call(std::string_view method, const google::protobuf::MessageLite& request) const {
    Response response;
    unary(method, request, response);
    return response;
  }
  void unary(std::string_view method, const google::protobuf::MessageLite& request,
             google::protobuf::MessageLite& response) const;

  rpc::ConnectClient connect_;
};

// A fresh client, as every command that talks to the agent makes one.
std::unique_ptr<LocalClient> client();

}  // namespace agent
