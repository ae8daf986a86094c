// Starting the lab control plane and running its admin subcommands and routes.
#include "lab_control.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/rpc/http_client.hpp"

namespace testsupport {
namespace {

// Launches the lab control plane and drives it in two ways: through subcommands of the same binary
// that share its data directory, and through HTTP posts to its admin routes. The constructor takes
// the server's URL from its first output line, so posts are possible once it returns. Invites,
// login codes and workers go through admin, faults and resets through post; both throw on failure.
// Worker hosts are instead read from a listing file in the data directory.
constexpr std::string_view ReadyPrefix = "control listening on ";
constexpr const char* ManyLogins = "100000";

}  // namespace

LabControl::LabControl(const LabControlOptions& options) : dataDir_(dir_.path() + "/control") {
  std::vector<std::string> args{"control", "serve", "--data", dataDir_};
  for (const char* budget : {"--login-codes-per-address", "--login-guesses-per-address", "--login-codes-per-client",
                             "--login-guesses-per-client"}) {
    args.insert(args.end(), {budget, ManyLogins});
  }
  if (options.plain) args.push_back("--plain");
  if (!options.workerHostsNetns.empty()) args.insert(args.end(), {"--worker-hosts", options.workerHostsNetns});
  if (options.deadEndpointFirst) args.push_back("--dead-endpoint-first");
  // The caller's flags go last, so a budget given there follows the raised one on the command
  // line.
  args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
  BackgroundOptions background;
  background.stderrPath = logFile();
  process_ = std::make_unique<Background>(TW_LAB_BINARY, args, background);
  const auto line = process_->nextLine(std::chrono::seconds(20));
  // The ready line must be the first line printed; no line within 20 seconds, or a different one,
  // counts as a failed start.
  if (!line || line->rfind(ReadyPrefix, 0) != 0) {
    throw std::runtime_error("lab control did not start: " + line.value_or("no ready line"));
  }
  url_ = line->substr(ReadyPrefix.size());
  // This replaces an earlier value for the whole process, so with several HTTPS labs the last one
  // started sets the CA file.
  if (!options.plain) setenv("SSL_CERT_FILE", caFile().c_str(), 1);
}

LabControl::~LabControl() = default;

std::string LabControl::admin(const std::vector<std::string>& args) const {
  std::vector<std::string> full{"control"};
  full.insert(full.end(), args.begin(), args.end());
  // The data directory goes right after the subcommand: {"mailbox", email} becomes control mailbox
  // --data DIR email. args must therefore hold at least the subcommand.
  full.insert(full.begin() + 2, {"--data", dataDir_});
  const ProcessResult result = runProcess(TW_LAB_BINARY, full);
  if (result.status != 0) throw std::runtime_error("tarnwick-lab control " + args[0] + ": " + result.err);
  return result.out;
}

std::string LabControl::invite() const {
  std::string out = admin({"invite"});
  // Drops the newline that ends the printed line, which would otherwise become part of the code
  // sent back to the server.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string LabControl::loginCode(const std::string& email) const {
  std::string out = admin({"mailbox", email});
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void LabControl::workerState(const std::string& workerId, const std::string& state) const {
  admin({"worker-state", workerId, state});
}

std::string LabControl::addWorker(const std::string& workspaceIdOrEmail) const {
  std::string out = admin({"add-worker", workspaceIdOrEmail});
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::map<std::string, WorkerHostNames> LabControl::workerHosts() const {
  std::map<std::string, WorkerHostNames> hosts;
  // While the listing does not exist the loop reads nothing and the map is empty, which workerHost
  // treats as not up yet.
  std::ifstream listing(dataDir_ + "/worker-hosts/hosts");
  for (std::string line; std::getline(listing, line);) {
    std::istringstream fields(line);
    std::string workerId;
    WorkerHostNames names;
    // A line with fewer than five fields is skipped. If a worker is listed twice, emplace keeps
    // the first entry.
    if (fields >> workerId >> names.netns >> names.wgInterface >> names.deviceVeth >> names.workerAddress) {
      hosts.emplace(workerId, names);
    }
  }
  return hosts;
}

WorkerHostNames LabControl::workerHost(const std::string& workerId, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto hosts = workerHosts();
    // The lookup comes before the deadline check, so even a zero timeout reads the listing at
    // least once.
    if (const auto found = hosts.find(workerId); found != hosts.end()) return found->second;
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no worker host came up for " + workerId);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string LabControl::adminToken() const { return base::readFile(dataDir_ + "/admin-token"); }

void LabControl::post(const std::string& path, const std::string& body) const {
  rpc::HttpClientOptions options;
  options.timeout = std::chrono::seconds(5);
  rpc::HttpClient http(options);
  rpc::HttpRequest request;
  // url_ is used without a trailing slash, so path must begin with one, as in /admin/fault.
  request.url = url_ + path;
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + adminToken()}};
  request.body = body;
  const auto response = http.send(request);
  if (response.status != 200) {
    throw std::runtime_error("lab control " + path + ": " + response.statusLine + " " + response.body);
  }
}

void LabControl::fault(const std::string& json) const { post("/admin/fault", json); }
void LabControl::reset() const { post("/admin/reset", "{}"); }

int LabControl::stop(int signalNumber) { return process_->stop(signalNumber); }

}  // namespace testsupport
