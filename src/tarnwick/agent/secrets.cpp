// The `secrets` commands: set, list, bind, unbind and remove. No command ever prints a value.
#include <unistd.h>

#include "tarnwick/agent/call.hpp"
#include "tarnwick/agent/runtime.hpp"
#include "tarnwick/agent/runtime_text.hpp"
#include "tarnwick/cmd/emit.hpp"
#include "tarnwick/cmd/text.hpp"

namespace agent {

void secretsSet(const std::string& name) {
  // Read first: the user is asked for the value even when the agent is down.
  pb::SetSecretRequest request;
  request.set_name(name);
  request.set_value(readSecretValue(name, STDIN_FILENO, STDERR_FILENO));
  const auto response = callAgent([&] { return client()->SetSecret(request); });
  cmd::emit("tarnwick.cli.secret-set/v1", response,
            [&] { cmd::writeOut(std::string(response.replaced() ? "replaced " : "stored ") + cmd::shown(name) + "\n"); });
}

void secretsList() {
  const auto response = callAgent([] { return client()->ListSecrets({}); });
  cmd::emit("tarnwick.cli.secrets/v1", response, [&response] { cmd::writeOut(secretsListText(response)); });
}

void bindOp(const std::string& name, const std::string& service, const std::string& cron, bool bind) {
  if (service.empty() == cron.empty()) {
    throw domain::New(domain::CodeUserError, "name exactly one target").WithHint("--service NAME or --cron NAME");
  }
  const std::string kind = service.empty() ? "cron" : "service";
  const std::string& target = service.empty() ? cron : service;
  std::string hint;
  if (bind) {
    pb::BindSecretRequest request;
    request.set_name(name);
    request.set_target_kind(kind);
    request.set_target_name(target);
    hint = callAgent([&] { return client()->BindSecret(request); }).restart_hint();
  } else {
    pb::UnbindSecretRequest request;
    request.set_name(name);
    request.set_target_kind(kind);
    request.set_target_name(target);
    hint = callAgent([&] { return client()->UnbindSecret(request); }).restart_hint();
  }
  std::string out = bind ? "bound " + cmd::shown(name) + " -> " + kind + " " + cmd::shown(target) + "\n"
                         : "unbound " + cmd::shown(name) + " from " + kind + " " + cmd::shown(target) + "\n";
  if (!hint.empty()) out += hint + "\n";
  cmd::writeOut(out);
}

void secretsRemove(const std::string& name, bool yes) {
  if (!yes) {
    throw domain::New(domain::CodeUserError, "removing " + cmd::quote(name) + " cannot be undone")
        .WithHint("re-run with --yes to confirm");
  }
  pb::RemoveSecretRequest request;
  request.set_name(name);
  const auto response = callAgent([&] { return client()->RemoveSecret(request); });
  cmd::emit("tarnwick.cli.secret-removed/v1", response, [&] {
    std::string out = "removed " + cmd::shown(name) + "\n";
    if (!response.was_bound().empty()) {
      out += "was bound to " + bindingsLine(response.was_bound()) +
             "; running targets keep the old value until restarted\n";
    }
    cmd::writeOut(out);
  });
}

}  // namespace agent
