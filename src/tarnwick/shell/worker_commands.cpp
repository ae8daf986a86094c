// The worker-side commands: status, info, context, doctor, and the service, cron and secrets groups.
#include <string>

#include "tarnwick/agent/client.hpp"
#include "tarnwick/agent/commands.hpp"
#include "tarnwick/agent/runtime.hpp"
#include "tarnwick/cmd/wrap.hpp"
#include "tarnwick/routing/capture_check.hpp"
#include "tarnwick/routing/commands.hpp"
#include "tarnwick/shell/completion_values.hpp"
#include "tarnwick/shell/tree.hpp"
#include "tarnwick/tunnel/commands.hpp"

namespace shell {
namespace {

struct DoctorOptions {
  std::string device;
};

struct ServiceCreateOptions {
  std::string command, cwd, restart;
};

struct ConfirmOptions {
  bool yes = false;
};

struct CronAddOptions {
  std::string schedule, command, cwd, timezone;
};

struct CronHistoryOptions {
  int limit = 20;
};

struct BindingOptions {
  std::string service, cron;
};

void addStatusCommands(cli::Command& root) {
  auto& status = root.addCommand("status", "Is this machine connected, and as whom?");
  status.run = [](cli::Command&, const cli::Args&) {
    if (!agent::isWorker()) return tunnel::runDeviceStatus(routing::printStatusLines);
    agent::status();
  };

  root.addCommand("info", "Identity and persistence rules").run = [](cli::Command&, const cli::Args&) { agent::info(); };
  root.addCommand("context", "Machine-readable environment description for AI tools").run =
      [](cli::Command&, const cli::Args&) { agent::context(); };

  auto& doctor = root.addCommand("doctor", "Diagnose network, storage, and agent problems");
  auto doctorOptions = std::make_shared<DoctorOptions>();
  doctor.flags().addString("device", &doctorOptions->device, tunnel::DefaultDevice, "WireGuard interface to inspect (device side)");
  addStateFlag(doctor.flags());
  bindAction<DoctorOptions>(doctor, doctorOptions, [](const DoctorOptions& o, const cli::Args&) {
    if (!agent::isWorker()) return tunnel::runDeviceDoctor(o.device, routing::captureChecks);
    agent::doctor();
  });
}

cli::Command& leaf(cli::Command& parent, const char* use, const char* shortText, int exactly) {
  auto& c = parent.addCommand(use, shortText);
  c.args = cli::exactArgs(exactly);
  return c;
}

// A leaf whose one argument names something the agent already has.
cli::Command& namedLeaf(cli::Command& parent, const char* use, const char* shortText, cli::ValueCompleter names) {
  auto& c = leaf(parent, use, shortText, 1);
  c.completeArgs = firstArgument(std::move(names));
  return c;
}

// An action of one NAME argument.
void nameAction(cli::Command& c, void (*action)(const std::string& name)) {
  c.run = [action](cli::Command&, const cli::Args& args) { action(args[0]); };
}

void addConfirm(cli::Command& c, void (*remove)(const std::string& name, bool yes)) {
  auto o = std::make_shared<ConfirmOptions>();
  c.flags().addBool("yes", &o->yes, false, "confirm removal");
  bindAction<ConfirmOptions>(c, o, [remove](const ConfirmOptions& opts, const cli::Args& args) { remove(args[0], opts.yes); });
}

void addServiceCommands(cli::Command& root) {
  auto& service = root.addCommand("service", "Manage long-running services");

  auto& create = leaf(service, "create NAME", "Register a service and start it", 1);
  auto createOptions = std::make_shared<ServiceCreateOptions>();
  create.flags().addString("command", &createOptions->command, "", "command to run (required)");
  create.flags().markRequired("command");
  create.flags().addString("cwd", &createOptions->cwd, "", "working directory (default ~/workspace)");
  create.flags().addString("restart", &createOptions->restart, "always", "restart policy: always|on-failure|never");
  create.flags().completeValues("restart", choices({"always", "on-failure", "never"}));
  bindAction<ServiceCreateOptions>(create, createOptions, [](const ServiceCreateOptions& o, const cli::Args& args) {
    agent::serviceCreate(args[0], o.command, o.cwd, o.restart);
  });

  service.addCommand("list", "List services").run = [](cli::Command&, const cli::Args&) { agent::serviceList(); };
  nameAction(namedLeaf(service, "status NAME", "Show one service", serviceNames()), agent::serviceStatus);
  nameAction(namedLeaf(service, "restart NAME", "Restart a service", serviceNames()), agent::serviceRestart);
  nameAction(namedLeaf(service, "logs NAME", "Show a service's log", serviceNames()), agent::serviceLogs);
  addConfirm(namedLeaf(service, "remove NAME", "Stop and forget a service", serviceNames()), agent::serviceRemove);
}

void addCronCommands(cli::Command& root) {
  auto& cron = root.addCommand("cron", "Manage scheduled jobs");

  auto& add = leaf(cron, "add NAME", "Add a scheduled job", 1);
  auto addOptions = std::make_shared<CronAddOptions>();
  add.flags().addString("schedule", &addOptions->schedule, "", "cron expression, e.g. \"0 9 * * *\" (required)");
  add.flags().markRequired("schedule");
  add.flags().addString("command", &addOptions->command, "", "command to run (required)");
  add.flags().markRequired("command");
  add.flags().addString("cwd", &addOptions->cwd, "", "working directory (default ~/workspace)");
  add.flags().addString("timezone", &addOptions->timezone, "UTC", "IANA timezone the schedule is interpreted in");
  bindAction<CronAddOptions>(add, addOptions, [](const CronAddOptions& o, const cli::Args& args) {
    agent::cronAdd(args[0], o.schedule, o.command, o.cwd, o.timezone);
  });

  cron.addCommand("list", "List scheduled jobs").run = [](cli::Command&, const cli::Args&) { agent::cronList(); };
  nameAction(namedLeaf(cron, "run NAME", "Run a job now", cronNames()), agent::cronRun);

  auto& history = namedLeaf(cron, "history NAME", "Show past executions", cronNames());
  auto historyOptions = std::make_shared<CronHistoryOptions>();
  history.flags().addInt("limit", &historyOptions->limit, 20, "how many runs to show");
  bindAction<CronHistoryOptions>(history, historyOptions, [](const CronHistoryOptions& o, const cli::Args& args) {
    agent::cronHistory(args[0], o.limit);
  });

  nameAction(namedLeaf(cron, "logs NAME", "Show the most recent run's output", cronNames()), agent::cronLogs);
  namedLeaf(cron, "disable NAME", "Stop scheduling a job (keeps its definition)", cronNames()).run =
      [](cli::Command&, const cli::Args& args) { agent::setCronEnabled(args[0], false); };
  namedLeaf(cron, "enable NAME", "Resume scheduling a job", cronNames()).run =
      [](cli::Command&, const cli::Args& args) { agent::setCronEnabled(args[0], true); };
  addConfirm(namedLeaf(cron, "remove NAME", "Delete a job and its history", cronNames()), agent::cronRemove);
}

void addBindingFlags(cli::Command& c, bool bind) {
  auto o = std::make_shared<BindingOptions>();
  c.flags().addString("service", &o->service, "", "target service name");
  c.flags().addString("cron", &o->cron, "", "target cron job name");
  c.flags().completeValues("service", serviceNames());
  c.flags().completeValues("cron", cronNames());
  bindAction<BindingOptions>(c, o, [bind](const BindingOptions& opts, const cli::Args& args) {
    agent::bindOp(args[0], opts.service, opts.cron, bind);
  });
}

void addSecretsCommands(cli::Command& root) {
  auto& secrets = root.addCommand("secrets", "Manage secrets (write-only: values are never shown back)");

  auto& set = leaf(secrets, "set NAME", "Store a secret; the value is read from stdin, never from arguments", 1);
  set.longText =
      "Reads the value from stdin: piped (`echo -n $KEY | tarnwick secrets set NAME`)\n"
      "or typed at the hidden prompt. It is never passed as an argument, because\n"
      "arguments are visible to every process on the worker via ps.";
  nameAction(set, agent::secretsSet);

  secrets.addCommand("list", "List secret names and bindings (values are not retrievable)").run =
      [](cli::Command&, const cli::Args&) { agent::secretsList(); };
  auto& bind = namedLeaf(secrets, "bind NAME", "Inject a secret into a service or cron job (at its next start)", secretNames());
  addBindingFlags(bind, true);
  auto& unbind = namedLeaf(secrets, "unbind NAME", "Stop injecting a secret into a service or cron job", secretNames());
  addBindingFlags(unbind, false);
  auto& remove = namedLeaf(secrets, "remove NAME", "Delete a secret and all its bindings", secretNames());
  addConfirm(remove, agent::secretsRemove);
}

}  // namespace

void addWorkerCommands(cli::Command& root) {
  addStatusCommands(root);
  addServiceCommands(root);
  addCronCommands(root);
  addSecretsCommands(root);
}

}  // namespace shell
