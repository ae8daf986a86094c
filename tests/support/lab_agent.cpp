// Starting the lab agent and speaking its admin interface over the same Unix socket.
#include "lab_agent.hpp"

#include <fstream>
#include <stdexcept>

#include "platform/base/files.hpp"
#include "platform/rpc/http_client.hpp"

namespace testsupport {

// Starts the lab binary as a background process and, for the agent, sends it admin requests over
// its Unix socket. The LabAgent constructor writes the optional fixture, launches the process and
// waits for its listening line, so a constructed object is ready for calls. State changes, faults
// and resets all pass through admin, which turns a status other than 200 into an exception.
std::unique_ptr<Background> startLab(const std::vector<std::string>& args, const std::string& stderrPath) {
  BackgroundOptions options;
  options.unsetEnv = {"TARNWICK_AGENT_SOCKET"};
  options.stderrPath = stderrPath;
  return std::make_unique<Background>(TW_LAB_BINARY, args, options);
}

LabAgent::LabAgent(const std::string& fixtureJson) : socket_(dir_.path() + "/agent.sock") {
  std::vector<std::string> args{"agent", "--socket", socket_};
  if (!fixtureJson.empty()) {
    std::string fixture = dir_.path() + "/fixture.json";
    // The temporary stream closes at the end of this statement, so the fixture is completely
    // written before the agent starts.
    std::ofstream(fixture) << fixtureJson;
    args.insert(args.end(), {"--fixture", fixture});
  }
  BackgroundOptions options;
  options.stderrPath = logPath();
  process_ = std::make_unique<Background>(TW_LAB_BINARY, args, options);
  if (!process_->waitForLine("agent listening on", std::chrono::seconds(20))) {
    throw std::runtime_error("lab agent did not start");
  }
}

// Members go in reverse order of declaration, so process_ is destroyed before the temporary
// directory it works in.
LabAgent::~LabAgent() = default;

std::string LabAgent::adminToken() const { return base::readFile(dir_.path() + "/agent-data/admin-token"); }

void LabAgent::admin(const std::string& path, const std::string& body) const {
  rpc::HttpClientOptions options;
  options.unixSocketPath = socket_;
  options.timeout = std::chrono::seconds(5);
  rpc::HttpClient http(options);
  rpc::HttpRequest request;
  // The connection goes through the socket path set above; the host name only completes the URL.
  request.url = "http://lab" + path;
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + adminToken()}};
  request.body = body;
  auto response = http.send(request);
  if (response.status != 200) throw std::runtime_error("lab admin " + path + ": " + response.statusLine + " " + response.body);
}

void LabAgent::setState(const std::string& json) const { admin("/admin/state", json); }
void LabAgent::fault(const std::string& json) const { admin("/admin/fault", json); }
void LabAgent::reset() const { admin("/admin/reset", "{}"); }

}  // namespace testsupport
