// JSON files of the agent's data folder.
#include "agent/agent_store.hpp"

#include <cerrno>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "platform/base/files.hpp"

namespace lab {
namespace {

using nlohmann::json;

constexpr const char* StateFile = "state.json";
constexpr const char* SecretsFile = "secrets.json";

json readJson(const std::string& dataDir, const char* name) {
  const std::string path = dataDir + "/" + name;
  std::string text;
  try {
    text = base::readFile(path);
  } catch (const std::system_error& err) {
    if (err.code() == std::errc::no_such_file_or_directory) return json::object();
    throw std::runtime_error(err.what());
  }
  json doc = json::parse(text, nullptr, false);
  if (!doc.is_object()) throw std::runtime_error(path + ": not a JSON object");
  return doc;
}

std::string str(const json& j, const char* key) { return j.contains(key) ? j.at(key).get<std::string>() : ""; }

}  // namespace

RuntimeState loadRuntimeState(const std::string& dataDir) {
  const json doc = readJson(dataDir, StateFile);
  RuntimeState state;
  try {
    for (const auto& s : doc.value("services", json::array())) {
      state.services.push_back({str(s, "name"), str(s, "command"), str(s, "cwd"), str(s, "restart")});
    }
    for (const auto& j : doc.value("jobs", json::array())) {
      state.jobs.push_back({str(j, "name"), str(j, "schedule"), str(j, "command"), str(j, "cwd"), str(j, "timezone"),
                            j.value("enabled", true)});
    }
    for (const auto& r : doc.value("runs", json::array())) {
      state.runs.push_back({r.value("id", std::int64_t{0}), str(r, "job"), str(r, "started"), str(r, "finished"),
                            r.value("exit_code", 0), str(r, "log_path"), str(r, "trigger"), r.value("running", false)});
    }
    state.lastRunId = doc.value("last_run_id", std::int64_t{0});
  } catch (const json::exception& err) {
    throw std::runtime_error(dataDir + "/" + StateFile + ": " + err.what());
  }
  return state;
}

std::vector<SecretRecord> loadSecrets(const std::string& dataDir) {
  const json doc = readJson(dataDir, SecretsFile);
  std::vector<SecretRecord> secrets;
  try {
    for (const auto& s : doc.value("secrets", json::array())) {
      SecretRecord record{str(s, "name"), str(s, "value"), str(s, "created"), str(s, "updated"), {}};
      for (const auto& b : s.value("bindings", json::array()))
        record.bindings.push_back({str(b, "kind"), str(b, "target")});
      secrets.push_back(std::move(record));
    }
  } catch (const json::exception&) {
    // The parser's message could quote the file's contents, which hold secret values.
    throw std::runtime_error(dataDir + "/" + SecretsFile + ": malformed secrets file");
  }
  return secrets;
}

void saveRuntimeState(const std::string& dataDir, const RuntimeState& state) {
  json services = json::array(), jobs = json::array(), runs = json::array();
  for (const auto& s : state.services) {
    services.push_back({{"name", s.name}, {"command", s.command}, {"cwd", s.cwd}, {"restart", s.restart}});
  }
  for (const auto& j : state.jobs) {
    jobs.push_back({{"name", j.name},
                    {"schedule", j.schedule},
                    {"command", j.command},
                    {"cwd", j.cwd},
                    {"timezone", j.timezone},
                    {"enabled", j.enabled}});
  }
  for (const auto& r : state.runs) {
    runs.push_back({{"id", r.id},
                    {"job", r.job},
                    {"started", r.started},
                    {"finished", r.finished},
                    {"exit_code", r.exitCode},
                    {"log_path", r.logPath},
                    {"trigger", r.trigger},
                    {"running", r.running}});
  }
  const json doc = {{"services", services}, {"jobs", jobs}, {"runs", runs}, {"last_run_id", state.lastRunId}};
  base::writeFileAtomic(dataDir, StateFile, doc.dump(2) + "\n", 0600);
}

void saveSecrets(const std::string& dataDir, const std::vector<SecretRecord>& secrets) {
  json list = json::array();
  for (const auto& s : secrets) {
    json bindings = json::array();
    for (const auto& b : s.bindings) bindings.push_back({{"kind", b.kind}, {"target", b.target}});
    list.push_back(
        {{"name", s.name}, {"value", s.value}, {"created", s.created}, {"updated", s.updated}, {"bindings", bindings}});
  }
  base::writeFileAtomic(dataDir, SecretsFile, json{{"secrets", list}}.dump(2) + "\n", 0600);
}

}  // namespace lab
