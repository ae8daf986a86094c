// Layouts of the service, cron and secrets listings; every value the agent sends is shown escaped
// where it would reach the terminal raw.
#include "tarnwick/agent/runtime_text.hpp"

#include "tarnwick/cmd/text.hpp"

namespace agent {

namespace pb = tarnwick::agent::v1;
using cmd::padRight;
using cmd::shown;

std::string runState(const pb::Service& service) {
  if (service.running()) return "running(" + std::to_string(service.pid()) + ")";
  return service.enabled() ? "stopped" : "disabled";
}

std::string bindingsLine(const google::protobuf::RepeatedPtrField<pb::SecretBinding>& bindings) {
  if (bindings.empty()) return "-";
  std::string line;
  for (const auto& b : bindings) line += (line.empty() ? "" : ", ") + shown(b.target_kind()) + ":" + shown(b.target_name());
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
    out += padRight(shown(s.name()), 16) + " " + padRight(runState(s), 10) + " " + padRight(shown(s.restart()), 10) +
           " " + shown(s.command()) + "\n";
  }
  return out;
}

std::string serviceStatusText(const pb::Service& service) {
  return "name     " + shown(service.name()) + "\n" + "state    " + runState(service) + "\n" + "restart  " +
         shown(service.restart()) + "\n" + "command  " + shown(service.command()) + "\n" + "cwd      " +
         shown(service.cwd()) + "\n" + "logs     " + shown(service.log_path()) + "\n";
}

std::string cronListText(const pb::ListCronResponse& response) {
  if (response.jobs().empty()) return "no jobs yet \u2014 create one with `tarnwick cron add`\n";
  std::string out = padRight("NAME", 16) + " " + padRight("SCHEDULE", 14) + " " + padRight("TIMEZONE", 16) + " " +
                    padRight("STATE", 8) + " NEXT RUN\n";
  for (const auto& j : response.jobs()) {
    out += padRight(shown(j.name()), 16) + " " + padRight(shown(j.schedule()), 14) + " " +
           padRight(shown(j.timezone()), 16) + " " + padRight(j.enabled() ? "enabled" : "disabled", 8) + " " +
           shown(j.next_run_rfc3339()) + "\n";
  }
  return out;
}

std::string cronHistoryText(const pb::CronHistoryResponse& response) {
  if (response.runs().empty()) return "no runs yet\n";
  std::string out = padRight("STARTED", 22) + " " + padRight("TRIGGER", 10) + " " + padRight("EXIT", 8) + " RESULT\n";
  for (const auto& r : response.runs()) {
    out += padRight(shown(r.started_rfc3339()), 22) + " " + padRight(shown(r.trigger()), 10) + " " +
           padRight(std::to_string(r.exit_code()), 8) + " " + resultWord(r) + "\n";
  }
  return out;
}

std::string secretsListText(const pb::ListSecretsResponse& response) {
  if (response.secrets().empty()) return "no secrets yet \u2014 add one with `tarnwick secrets set NAME`\n";
  std::string out = padRight("NAME", 24) + " " + padRight("UPDATED", 22) + " BOUND TO\n";
  for (const auto& s : response.secrets()) {
    out += padRight(shown(s.name()), 24) + " " + padRight(shown(s.updated_rfc3339()), 22) + " " + bindingsLine(s.bindings()) +
           "\n";
  }
  return out;
}

}  // namespace agent
