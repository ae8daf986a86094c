// The `service` commands: create, list, status, restart, logs and remove a supervised service.
#include "tarnwick/agent/call.hpp"
#include "tarnwick/agent/runtime.hpp"
#include "tarnwick/agent/runtime_text.hpp"
#include "tarnwick/cmd/emit.hpp"
#include "tarnwick/cmd/text.hpp"

namespace agent {
namespace {

constexpr const char* ServiceSchema = "tarnwick.cli.service/v1";

}  // namespace

pb::Service findService(const LocalClient& client, const std::string& name) {
  const auto list = callAgent([&] { return client.ListServices({}); });
  for (const auto& service : list.services()) {
    if (service.name() == name) return service;
  }
  throw domain::New(domain::CodeUserError, "no such service " + cmd::quote(name))
      .WithHint("run `tarnwick service list`");
}

void serviceCreate(const std::string& name, const std::string& command, const std::string& cwd,
                   const std::string& restart) {
  pb::CreateServiceRequest request;
  request.set_name(name);
  request.set_command(command);
  request.set_cwd(cwd);
  request.set_restart(restart);
  const auto response = callAgent([&] { return client()->CreateService(request); });
  const pb::Service& s = response.service();
  cmd::emit(ServiceSchema, s,
            [&s] { cmd::writeOut("created " + cmd::shown(s.name()) + " (" + runState(s) + ")\nlogs: " + cmd::shown(s.log_path()) + "\n"); });
}

void serviceList() {
  const auto response = callAgent([] { return client()->ListServices({}); });
  cmd::emit("tarnwick.cli.services/v1", response, [&response] { cmd::writeOut(serviceListText(response)); });
}

void serviceStatus(const std::string& name) {
  const auto c = client();
  const pb::Service s = findService(*c, name);
  cmd::emit(ServiceSchema, s, [&s] { cmd::writeOut(serviceStatusText(s)); });
}

void serviceRestart(const std::string& name) {
  pb::RestartServiceRequest request;
  request.set_name(name);
  const auto response = callAgent([&] { return client()->RestartService(request); });
  cmd::emit(ServiceSchema, response.service(), [&name] { cmd::writeOut("restarted " + cmd::shown(name) + "\n"); });
}

void serviceLogs(const std::string& name) {
  const auto c = client();
  catFile(findService(*c, name).log_path());
}

void serviceRemove(const std::string& name, bool yes) {
  if (!yes) {
    throw domain::New(domain::CodeUserError, "removing " + cmd::quote(name) + " stops it and deletes its definition")
        .WithHint("re-run with --yes to confirm");
  }
  pb::RemoveServiceRequest request;
  request.set_name(name);
  callAgent([&] { return client()->RemoveService(request); });
  cmd::writeOut("removed " + cmd::shown(name) + "\n");
}

}  // namespace agent
