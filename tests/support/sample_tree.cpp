// The sample tree used by the command-line layer's tests and by the completion test program.
#include "sample_tree.hpp"

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace clitest {
namespace {

// Builds a command tree whose actions print the values they received as one line of text.
// sampleTree creates the root and passes it to one helper per top-level group, and each helper
// hangs its commands, flags and completers on it. Flags are given raw pointers into shared
// storage, and the action lambdas hold the shared owners, so that storage outlives the helper.
// Most actions end in report, which formats lists through this function: {"a", "b"} gives "[a|b]"
// and an empty list "[]".
std::string joined(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "|" : "") + items[i];
  return out + "]";
}

// Every action reports its command path and arguments.
void report(cli::Command& c, const cli::Args& args, const std::string& extra = "") {
  c.out() << "ran " << c.commandPath() << ' ' << joined(args) << extra << '\n';
}

void addService(cli::Command& root) {
  cli::Command& service = root.addCommand("service", "Manage long-running services");
  // The flag gets only a raw pointer, and the action of `create` is what keeps this string alive.
  // Replacing that action without capturing `state` again would leave the flag pointing at freed
  // memory.
  auto state = std::make_shared<std::string>();
  service.persistentFlags().addString("state", state.get(), "", "state directory");

  cli::Command& create = service.addCommand("create NAME", "Register a service and start it");
  create.args = cli::exactArgs(1);
  struct CreateOptions {
    std::string command, cwd, restart;
  };
  auto o = std::make_shared<CreateOptions>();
  create.flags().addString("command", &o->command, "", "command to run (required)");
  create.flags().addString("cwd", &o->cwd, "", "working directory");
  create.flags().addString("restart", &o->restart, "always", "restart policy: always|on-failure|never");
  // The name must match the one the flag was registered under. The same holds for completeValues
  // below.
  create.flags().markRequired("command");
  create.flags().completeValues("restart", [] {
    // Two of the values carry a text after a tab and the third has none, so both forms appear in
    // completion tests.
    return std::vector<std::string>{"always\tkeep it running", "on-failure\trestart when it fails", "never"};
  });
  create.run = [o, state](cli::Command& c, const cli::Args& args) {
    // For the argument "web" with command "run" and the other values at their defaults, the line
    // ends in "[web] command=run cwd= restart=always state=". Empty values still print their name,
    // so the layout stays fixed for whole-line comparison.
    report(c, args, " command=" + o->command + " cwd=" + o->cwd + " restart=" + o->restart + " state=" + *state);
  };

  // No argument rule is set here, unlike its siblings `create` and `remove`. The action captures
  // nothing, so the service state directory does not appear in its line.
  service.addCommand("list", "List services").run = [](cli::Command& c, const cli::Args& args) { report(c, args); };

  cli::Command& remove = service.addCommand("remove NAME", "Stop and forget a service");
  remove.args = cli::exactArgs(1);
  auto yes = std::make_shared<bool>();
  remove.flags().addBool("yes", yes.get(), false, "confirm removal", 'y');
  // The dereference happens when the action runs, not when the tree is built, so it sees the value
  // held at that time.
  remove.run = [yes](cli::Command& c, const cli::Args& args) { report(c, args, *yes ? " yes" : " no"); };
  // Like asking a service that is not there.
  remove.completeArgs = [](const cli::Args&) -> std::vector<std::string> { throw std::runtime_error("no answer"); };
}

void addCron(cli::Command& root) {
  cli::Command& cron = root.addCommand("cron", "Manage scheduled jobs");
  cli::Command& add = cron.addCommand("add NAME", "Add a scheduled job");
  add.args = cli::exactArgs(1);
  // The two strings are captured by the action below, which keeps them alive for the flags after
  // this function returns.
  auto schedule = std::make_shared<std::string>();
  auto command = std::make_shared<std::string>();
  // Registered out of name order: the missing-flags message sorts them.
  add.flags().addString("schedule", schedule.get(), "", "cron expression (required)");
  add.flags().addString("command", command.get(), "", "command to run (required)");
  add.flags().markRequired("schedule");
  add.flags().markRequired("command");
  add.run = [schedule, command](cli::Command& c, const cli::Args& args) {
    report(c, args, " schedule=" + *schedule + " command=" + *command);
  };

  cli::Command& history = cron.addCommand("history NAME", "Show past executions");
  history.args = cli::exactArgs(1);
  auto limit = std::make_shared<int>();
  history.flags().addInt("limit", limit.get(), 20, "how many runs to show");
  history.run = [limit](cli::Command& c, const cli::Args& args) {
    // The number goes through to_string, so a limit of 20 prints as " limit=20".
    report(c, args, " limit=" + std::to_string(*limit));
  };
  // `before` holds the arguments already given. The command takes a single name, so the two job
  // names are offered only for the first position and nothing after it.
  history.completeArgs = [](const cli::Args& before) {
    return before.empty() ? std::vector<std::string>{"backup", "report"} : std::vector<std::string>{};
  };
}

void addRouting(cli::Command& root) {
  // This command has both an action of its own and a subcommand, so tests can tell "routing smart"
  // from "routing rule".
  cli::Command& routing = root.addCommand("routing [direct|smart|global]", "Show or set where traffic goes");
  routing.args = cli::maximumNArgs(1);
  auto state = std::make_shared<std::string>();
  routing.persistentFlags().addString("state", state.get(), "", "state directory");
  routing.run = [state](cli::Command& c, const cli::Args& args) { report(c, args, " state=" + *state); };
  // At most one argument is accepted, so the three choices are offered only while none has been
  // given.
  routing.completeArgs = [](const cli::Args& before) {
    return before.empty() ? std::vector<std::string>{"direct", "smart", "global"} : std::vector<std::string>{};
  };

  cli::Command& rule = routing.addCommand("rule", "Add or remove your own rules");
  cli::Command& add = rule.addCommand("add", "Add a rule; yours win over packs");
  add.example =
      "  prog routing rule add --suffix example.com\n"
      "  prog routing rule add --cidr 10.0.0.0/8 --via direct";
  // One shared struct holds all the flag targets, so the action needs a single capture to keep
  // every one of them alive.
  struct RuleOptions {
    std::vector<std::string> suffix, domain, cidr;
    std::string via, file;
    int weight = 0;
    bool log = false;
  };
  auto o = std::make_shared<RuleOptions>();
  // A list flag with a default that is not empty, next to two with empty defaults, covers both
  // cases.
  add.flags().addStringList("suffix", &o->suffix, {"corp.example", "internal"}, "domain suffix");
  add.flags().addStringList("domain", &o->domain, {}, "exact domain");
  add.flags().addStringList("cidr", &o->cidr, {}, "IP or CIDR");
  add.flags().addString("via", &o->via, "worker", "worker | direct | block");
  add.flags().addString("file", &o->file, "", "read rules from `path`");
  add.flags().addInt("weight", &o->weight, 20, "rule weight");
  add.flags().addBool("log", &o->log, true, "log matches");
  add.run = [o](cli::Command& c, const cli::Args& args) {
    // Only suffix, domain and via are printed. A test of cidr, file, weight or log cannot read
    // their values from this line.
    report(c, args, " suffix=" + joined(o->suffix) + " domain=" + joined(o->domain) + " via=" + o->via);
  };
}

void addProbe(cli::Command& root) {
  cli::Command& probe = root.addCommand("probe", "Print parsed flags");
  // The command is marked hidden but has a normal action, so tests can still run it to see how
  // flags were parsed.
  probe.hidden = true;
  struct ProbeOptions {
    int count = 0;
    bool yes = false, all = false;
    std::string name;
    std::vector<std::string> tags;
  };
  auto o = std::make_shared<ProbeOptions>();
  probe.flags().addInt("count", &o->count, 0, "how many", 'c');
  probe.flags().addBool("yes", &o->yes, false, "confirm", 'y');
  probe.flags().addBool("all", &o->all, false, "everything", 'a');
  probe.flags().addString("name", &o->name, "", "who to greet", 'n');
  probe.flags().addStringList("tag", &o->tags, {"d1", "d2"}, "tags", 't');
  probe.run = [o](cli::Command& c, const cli::Args& args) {
    // Booleans go through to_string and print as 1 or 0. With count 3, yes set and tags {"x", "y"}
    // the extra text is " count=3 yes=1 all=0 name= tags=[x|y]".
    report(c, args,
           " count=" + std::to_string(o->count) + " yes=" + std::to_string(o->yes) + " all=" +
               std::to_string(o->all) + " name=" + o->name + " tags=" + joined(o->tags));
  };
}

void addRoute(cli::Command& root) {
  cli::Command& route = root.addCommand("route", "Deprecated routing commands");
  route.hidden = true;
  // The group has its own action besides the child `mode`, and sets no argument rule, while `mode`
  // asks for exactly one argument.
  route.run = [](cli::Command& c, const cli::Args& args) { report(c, args); };
  cli::Command& mode = route.addCommand("mode <smart|global>", "Set the mode");
  mode.args = cli::exactArgs(1);
  mode.run = [](cli::Command& c, const cli::Args& args) { report(c, args); };
}

}  // namespace

// Every call allocates new flag storage, so values parsed in one tree do not show up in another.
std::unique_ptr<cli::Command> sampleTree() {
  auto root = std::make_unique<cli::Command>("prog", "Operate the sample workspace");
  root->version = "1.2.3";
  // Only the action of `status` owns this value and prints it, although the flag is registered as
  // persistent on the root.
  auto json = std::make_shared<bool>();
  root->persistentFlags().addBool("json", json.get(), false, "machine-readable output");
  cli::Command& status = root->addCommand("status", "Is this machine connected?");
  status.run = [json](cli::Command& c, const cli::Args& args) { report(c, args, *json ? " json" : ""); };
  root->addCommand("stop", "Stop everything").run = [](cli::Command& c, const cli::Args& args) { report(c, args); };
  // The helpers keep no reference to the root after they return; they use it just to attach their
  // commands. The caller owns the finished tree.
  addService(*root);
  addCron(*root);
  addRouting(*root);
  addProbe(*root);
  addRoute(*root);
  return root;
}

}  // namespace clitest
