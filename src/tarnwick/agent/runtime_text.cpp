// Layouts of the service, cron and secrets listings.
#include "tarnwick/agent/runtime_text.hpp"

#include "tarnwick/cmd/text.hpp"

namespace agent {

namespace pb = tarnwick::agent::v1;
using cmd::padRight;

std::string runState(const pb::Service& service) {
  if (service.running()) return "running(" + std::to_string(service.pid()) + ")";
  return service.enabled() ? "stopped" : "disabled";
}

std::string bindingsLine(const google::protobuf::RepeatedPtrField<pb::SecretBinding>& bindings) {
  if (bindings.empty()) return "-";
  std::string line;
  for (const auto& b : bindings) line += (line.empty() ? "" : ", ") + b.target_kind() + ":" + b.target_name();
  return line;
}

std::string resultWord(const pb::CronRun& run) {
  if (run.running()) return "running";
  return run.exit_code() != 0 ? "failed" : "ok";
}

std::string serviceListText(const pb::ListServicesResponse& response) {
  if (response.services().empty()) return "no services yet \u2014 create one with `tarnwick service create`\n";
  std::string out = padRight("NAME", 16) + " " + padRight("STATE", 10) + " " + padRight("RESTART", 10) + " COMMAND\n";
  for (const auto& s : response.services()) {
    out += padRight(s.name(), 16) + " " + padRight(runState(s), 10) + " " + padRight(s.restart(), 10) + " " +
           s.command() + "\n";
  }
  return out;
}

std::string serviceStatusText(const pb::Service& service) {
  return "name     " + service.name() + "\n" + "state    " + runState(service) + "\n" + "restart  " +
         service.restart() + "\n" + "command  " + service.command() + "\n" + "cwd      " + service.cwd() + "\n" +
         "logs     " + service.log_path() + "\n";
}

std::string cronListText(const pb::ListCronResponse& response) {
  if (response.jobs().empty()) return "no jobs yet \u2014 create one with `tarnwick cron add`\n";
  std::string out = padRight("NAME", 16) + " " + padRight("SCHEDULE", 14) + " " + padRight("TIMEZONE", 16) + " " +
                    padRight("STATE", 8) + " NEXT RUN\n";
  for (const auto& j : response.jobs()) {
    out += padRight(j.name(), 16) + " " + padRight(j.schedule(), 14) + " " + padRight(j.timezone(), 16) + " " +
           padRight(j.enabled() ? "enabled" : "disabled", 8) + " " + j.next_run_rfc3339() + "\n";
  }
  return out;
}

std::string cronHistoryText(const pb::CronHistoryResponse& response) {
  if (response.runs().empty()) return "no runs yet\n";
  std::string out = padRight("STARTED", 22) + " " + padRight("TRIGGER", 10) + " " + padRight("EXIT", 8) + " RESULT\n";
  for (const auto& r : response.runs()) {
    out += padRight(r.started_rfc3339(), 22) + " " + padRight(r.trigger(), 10) + " " +
           padRight(std::to_string(r.exit_code()), 8) + " " + resultWord(r) + "\n";
  }
  return out;
}

std::string secretsListText(const pb::ListSecretsResponse& response) {
  if (response.secrets().empty()) return "no secrets yet \u2014 add one with `tarnwick secrets set NAME`\n";
  std::string out = padRight("NAME", 24) + " " + padRight("UPDATED", 22) + " BOUND TO\n";
  for (const auto& s : response.secrets()) {
    out += padRight(s.name(), 24) + " " + padRight(s.updated_rfc3339(), 22) + " " + bindingsLine(s.bindings()) + "\n";
  }
  return out;
}

}  // namespace agent
