// The text forms of the runtime commands' results: derived words and the list layouts.
#pragma once

#include <string>

#include "tarnwick/agent/v1/local.pb.h"

namespace agent {

// "running(PID)", "stopped" or "disabled".
std::string runState(const tarnwick::agent::v1::Service& service);

// "-" for no bindings, otherwise "kind:name" joined with ", " in the order given.
std::string bindingsLine(const google::protobuf::RepeatedPtrField<tarnwick::agent::v1::SecretBinding>& bindings);

// "running", "failed" or "ok".
std::string resultWord(const tarnwick::agent::v1::CronRun& run);

std::string serviceListText(const tarnwick::agent::v1::ListServicesResponse& response);
std::string serviceStatusText(const tarnwick::agent::v1::Service& service);
std::string cronListText(const tarnwick::agent::v1::ListCronResponse& response);
std::string cronHistoryText(const tarnwick::agent::v1::CronHistoryResponse& response);
std::string secretsListText(const tarnwick::agent::v1::ListSecretsResponse& response);

}  // namespace agent
