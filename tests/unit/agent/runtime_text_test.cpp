// The text forms of the service, cron and secrets commands: derived words and list layouts.
#include "tarnwick/agent/runtime_text.hpp"

#include <gtest/gtest.h>

namespace {

namespace pb = tarnwick::agent::v1;

// Only these six fields are filled in. The working directory and log path stay unset, so a test
// that prints them has to set them on the returned message.
pb::Service service(const char* name, bool enabled, bool running, int pid, const char* restart, const char* command) {
  pb::Service s;
  s.set_name(name);
  s.set_enabled(enabled);
  s.set_running(running);
  s.set_pid(pid);
  s.set_restart(restart);
  s.set_command(command);
  return s;
}

// A running process is looked at before the enabled flag: the disabled service with pid 7 still
// reads "running(7)". The flag only chooses between "stopped" and "disabled" once nothing runs.
TEST(RuntimeText, DerivedWords) {
  EXPECT_EQ(agent::runState(service("a", true, true, 42, "", "")), "running(42)");
  EXPECT_EQ(agent::runState(service("a", false, true, 7, "", "")), "running(7)");
  EXPECT_EQ(agent::runState(service("a", true, false, 0, "", "")), "stopped");
  EXPECT_EQ(agent::runState(service("a", false, false, 0, "", "")), "disabled");

  pb::Secret secret;
  EXPECT_EQ(agent::bindingsLine(secret.bindings()), "-");
  // The returned pointer belongs to the secret, so nothing here frees it, and b can simply be
  // pointed at the next binding.
  auto* b = secret.add_bindings();
  b->set_target_kind("service");
  b->set_target_name("web");
  b = secret.add_bindings();
  b->set_target_kind("cron");
  b->set_target_name("backup");
  EXPECT_EQ(agent::bindingsLine(secret.bindings()), "service:web, cron:backup");

  pb::CronRun run;
  // A run with no field set has exit code 0 and is not running, which reads as success.
  EXPECT_EQ(agent::resultWord(run), "ok");
  run.set_exit_code(3);
  EXPECT_EQ(agent::resultWord(run), "failed");
  // Exit code 3 is still set at this point, so this shows that "running" wins over a failed exit
  // code.
  run.set_running(true);
  EXPECT_EQ(agent::resultWord(run), "running");
}

TEST(RuntimeText, Services) {
  pb::ListServicesResponse list;
  EXPECT_EQ(agent::serviceListText(list), "no services yet \u2014 create one with `tarnwick service create`\n");
  *list.add_services() = service("web", true, true, 4242, "always", "python3 -m http.server");
  *list.add_services() = service("a-very-long-service-name", true, false, 0, "on-failure", "./run");
  // Column widths are minimums, and a long value is never cut. NAME is 16 wide plus a blank, so
  // the 24-character name pushes the rest of its row to the right, and "running(4242)" overflows
  // the 10-wide STATE column in the same way.
  EXPECT_EQ(agent::serviceListText(list),
            "NAME             STATE      RESTART    COMMAND\n"
            "web              running(4242) always     python3 -m http.server\n"
            "a-very-long-service-name stopped    on-failure ./run\n");

  pb::Service s = service("web", true, false, 0, "never", "echo hi");
  s.set_cwd("/home/dev/workspace");
  s.set_log_path("/var/log/web.log");
  EXPECT_EQ(agent::serviceStatusText(s),
            "name     web\n"
            "state    stopped\n"
            "restart  never\n"
            "command  echo hi\n"
            "cwd      /home/dev/workspace\n"
            "logs     /var/log/web.log\n");
}

TEST(RuntimeText, Cron) {
  pb::ListCronResponse list;
  EXPECT_EQ(agent::cronListText(list), "no jobs yet \u2014 create one with `tarnwick cron add`\n");
  auto* job = list.add_jobs();
  job->set_name("backup");
  job->set_schedule("0 9 * * *");
  job->set_timezone("Europe/Berlin");
  job->set_enabled(true);
  job->set_next_run_rfc3339("2025-03-30T09:00:00+02:00");
  job = list.add_jobs();
  job->set_name("report");
  job->set_schedule("*/15 9-17 * * mon-fri");
  job->set_timezone("UTC");
  // The second job never had its enabled flag or next run set. It therefore prints as "disabled",
  // and the padding blank after that word stays at the end of the line. Its 21-character schedule
  // overflows a 14-wide column.
  EXPECT_EQ(agent::cronListText(list),
            "NAME             SCHEDULE       TIMEZONE         STATE    NEXT RUN\n"
            "backup           0 9 * * *      Europe/Berlin    enabled  2025-03-30T09:00:00+02:00\n"
            "report           */15 9-17 * * mon-fri UTC              disabled \n");

  pb::CronHistoryResponse history;
  EXPECT_EQ(agent::cronHistoryText(history), "no runs yet\n");
  auto* run = history.add_runs();
  run->set_started_rfc3339("2025-01-01T09:00:00Z");
  run->set_trigger("schedule");
  run->set_exit_code(0);
  run = history.add_runs();
  run->set_started_rfc3339("2025-01-01T08:00:00+01:00");
  run->set_trigger("manual");
  run->set_exit_code(-1);
  run = history.add_runs();
  run->set_started_rfc3339("2025-01-02T09:00:00Z");
  run->set_trigger("schedule");
  run->set_running(true);
  // Rows keep the order of the list, and times are printed as they were given: the +01:00 start is
  // neither converted nor sorted, although it is the earliest of the three. The last run has no
  // exit code yet, so its EXIT shows the default 0 and only RESULT tells that it has not finished.
  EXPECT_EQ(agent::cronHistoryText(history),
            "STARTED                TRIGGER    EXIT     RESULT\n"
            "2025-01-01T09:00:00Z   schedule   0        ok\n"
            "2025-01-01T08:00:00+01:00 manual     -1       failed\n"
            "2025-01-02T09:00:00Z   schedule   0        running\n");
}

TEST(RuntimeText, Secrets) {
  pb::ListSecretsResponse list;
  EXPECT_EQ(agent::secretsListText(list), "no secrets yet \u2014 add one with `tarnwick secrets set NAME`\n");
  auto* s = list.add_secrets();
  s->set_name("OPENAI_API_KEY");
  s->set_updated_rfc3339("2025-01-01T09:00:00Z");
  s = list.add_secrets();
  s->set_name("DB");
  s->set_updated_rfc3339("2025-01-02T10:00:00Z");
  auto* b = s->add_bindings();
  b->set_target_kind("service");
  b->set_target_name("web");
  // Rows follow the order in which secrets were added, not their names. A secret without bindings
  // shows the same "-" that bindingsLine gives for an empty list.
  EXPECT_EQ(agent::secretsListText(list),
            "NAME                     UPDATED                BOUND TO\n"
            "OPENAI_API_KEY           2025-01-01T09:00:00Z   -\n"
            "DB                       2025-01-02T10:00:00Z   service:web\n");
}

}  // namespace
