// The device world: a namespace, the control plane with worker hosts inside it, and the tool.
#include "device_world.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "netns.hpp"
#include "platform/base/base64.hpp"
#include "platform/base/files.hpp"
#include "support/interactive.hpp"
#include "tarnwick/account/identity.hpp"
#include "tarnwick/account/session.hpp"

namespace e2e {
namespace {

// Runs the real tool and the lab's control plane inside a throwaway network namespace and collects
// evidence of leaked secrets. The constructor makes the namespace and waits for the control plane
// to announce its URL; tool runs, logins, faults and pings then enter that namespace through `ip
// netns exec`. State, control data and logs share one temporary folder, which the polling helpers
// read as the daemon writes to it. Runs of tarnwick() and login() add their output and the current
// session tokens to a shared audit, which leaks() finally checks along with the log files. The
// destructor takes the world down from the daemon outwards.
std::string randomTag() {
  std::random_device random;
  static constexpr char digits[] = "0123456789abcdef";
  std::string tag;
  for (int i = 0; i < 5; ++i) tag.push_back(digits[random() % 16]);
  return tag;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& arg : args) out += (out.empty() ? "" : " ") + arg;
  return out;
}

// Writes the high half of each byte first, so 0xa7 becomes "a7"; the digits are lowercase.
std::string hex(const unsigned char* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

// The tokens of the session on file, when there is one.
void addSessionTokens(testsupport::SecretAudit& audit, const std::string& stateDir) {
  // With no readable session, as before the first login, the exception is swallowed and the audit
  // gains no token; that is a normal state, not a failure.
  try {
    const account::Session s = account::parseSession(base::readFile(stateDir + "/session.json"));
    audit.secret("the session's access token", s.AccessToken);
    audit.secret("the session's refresh token", s.RefreshToken);
  } catch (const std::exception&) {
  }
}

}  // namespace

DeviceWorld::DeviceWorld(const DeviceWorldOptions& options) : options_(options) {
  // One tag names both the namespace and the interface. Five hex digits give 16^5 = 1,048,576
  // tags, and "twd" plus the tag is 8 characters, within Linux's limit of 15 for an interface
  // name.
  const std::string tag = randomTag();
  ns_ = "twdev-" + tag;
  device_ = "twd" + tag;
  must("ip", {"netns", "add", ns_});
  must("ip", {"-n", ns_, "link", "set", "lo", "up"});
  std::vector<std::string> args{"netns", "exec", ns_, TW_LAB_BINARY, "control", "serve", "--data", dataDir(),
                                "--worker-hosts", ns_, "--worker-ready-after", "0"};
  if (options.deadEndpointFirst) args.push_back("--dead-endpoint-first");
  testsupport::BackgroundOptions background;
  background.stderrPath = dir_.path() + "/control.log";
  control_ = std::make_unique<testsupport::Background>("/usr/bin/ip", args, background);
  const std::string prefix = "control listening on ";
  // The 20 seconds apply to each line, not to the whole start. Lines before the announcement are
  // skipped, and the loop ends without a URL once no further line comes.
  for (auto line = control_->nextLine(std::chrono::seconds(20)); line; line = control_->nextLine(std::chrono::seconds(20))) {
    if (line->rfind(prefix, 0) == 0) {
      url_ = line->substr(prefix.size());
      break;
    }
  }
  if (url_.empty()) throw std::runtime_error("the control plane did not start in " + ns_);
}

// The order matters: the tool needs the namespace to disconnect, the daemon gets up to 50 × 100 ms
// = 5 seconds to drop its pid file, and the control plane stops before the namespace it runs in is
// deleted.
DeviceWorld::~DeviceWorld() {
  tarnwick({"disconnect", "--device", device_}, std::chrono::seconds(30));
  for (int i = 0; i < 50 && daemonPid() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (control_) control_->stop();
  testsupport::runProcess("ip", {"netns", "del", ns_});
}

std::string DeviceWorld::program() const { return options_.program.empty() ? TW_TARNWICK_BINARY : options_.program; }

std::string DeviceWorld::log() const {
  std::ifstream in(stateDir() + "/connect.log");
  std::stringstream text;
  // A log that does not exist yet yields an empty string, so callers can poll before the daemon
  // has written anything.
  text << in.rdbuf();
  return text.str();
}

// `ip netns exec` hands on the program's own exit status, which fault() and pingUntil() rely on.
testsupport::ProcessResult DeviceWorld::inside(const std::vector<std::string>& args, std::chrono::seconds timeout) const {
  std::vector<std::string> all{"netns", "exec", ns_};
  all.insert(all.end(), args.begin(), args.end());
  testsupport::ProcessOptions options;
  options.timeout = timeout;
  return testsupport::runProcess("ip", all, options);
}

testsupport::ProcessResult DeviceWorld::tarnwick(const std::vector<std::string>& args, std::chrono::seconds timeout) const {
  std::vector<std::string> all{"netns", "exec", ns_, program()};
  all.insert(all.end(), args.begin(), args.end());
  testsupport::ProcessOptions options;
  options.timeout = timeout;
  // Removed so that values inherited from the shell that started the tests do not reach the tool.
  options.unsetEnv = {"SUDO_USER", "SUDO_UID", "SUDO_GID", "TARNWICK_DL_URL"};
  options.env = {{"TARNWICK_STATE_DIR", stateDir()},
                 {"TARNWICK_RUNTIME_DIR", runtimeDir()},
                 {"TARNWICK_CONTROL_URL", url_},
                 {"SSL_CERT_FILE", dataDir() + "/ca.pem"},
                 {"TARNWICK_AGENT_SOCKET", "/nonexistent/agent.sock"},
                 {"TARNWICK_TEST_DEVICE_POLL_MS", std::to_string(options_.pollMs)},
                 {"TARNWICK_TEST_STALE_AFTER_MS", std::to_string(options_.staleMs)}};
  if (!options_.dohServer.empty()) options.env.emplace_back("TARNWICK_DOH_SERVER", options_.dohServer);
  auto r = testsupport::runProcess("ip", all, options);
  audit_.output("the output of tarnwick " + joined(args), r.out);
  audit_.output("the errors of tarnwick " + joined(args), r.err);
  // Renewal replaces the tokens: each run's are kept.
  addSessionTokens(audit_, stateDir());
  return r;
}

// The first argument is the subcommand and must be present, since `--data` goes right after it:
// {"mailbox", email} runs `control mailbox --data <dir> <email>`. The output loses its trailing
// newlines and spaces, so login() can pass it on as an argument or type it.
std::string DeviceWorld::admin(const std::vector<std::string>& args) const {
  std::vector<std::string> all{"control"};
  all.push_back(args.front());
  all.insert(all.end(), {"--data", dataDir()});
  all.insert(all.end(), args.begin() + 1, args.end());
  const auto r = testsupport::runProcess(TW_LAB_BINARY, all);
  if (r.status != 0) throw std::runtime_error("tarnwick-lab " + args.front() + ": " + r.err);
  return trimmed(r.out);
}

void DeviceWorld::fault(const std::string& json) const {
  const std::string token = base::readFile(dataDir() + "/admin-token");
  // Curl runs in the namespace because the control plane listens there; `--fail` turns an HTTP
  // error status into a non-zero exit, which becomes the exception below.
  const auto r = inside({"curl", "-sS", "--fail", "--cacert", dataDir() + "/ca.pem", "-H",
                         "Authorization: Bearer " + token, "-X", "POST", "--data", json, url_ + "/admin/fault"});
  if (r.status != 0) throw std::runtime_error("fault: " + r.err);
}

void DeviceWorld::login(const std::string& email) const {
  const std::string invite = admin({"invite"});
  std::vector<std::string> args{"netns", "exec", ns_, program(), "login", "--email", email, "--invite", invite};
  testsupport::Interactive session("ip", args,
                                   {{"TARNWICK_STATE_DIR", stateDir()},
                                    {"TARNWICK_CONTROL_URL", url_},
                                    {"SSL_CERT_FILE", dataDir() + "/ca.pem"}});
  if (!session.readUntil("code: ")) throw std::runtime_error("login asked for no code");
  // The mailbox is read only after the prompt has appeared, when the tool is ready to take the
  // code.
  session.type(admin({"mailbox", email}) + "\n");
  const auto r = session.finish();
  // Recorded before the status check, so that the output of a failed login is audited too.
  audit_.output("the output of tarnwick login", r.out);
  audit_.output("the errors of tarnwick login", r.err);
  addSessionTokens(audit_, stateDir());
  if (r.status != 0) throw std::runtime_error("login failed: " + r.out + r.err);
}

bool DeviceWorld::pingUntil(const std::string& address, std::chrono::milliseconds within) const {
  const auto deadline = std::chrono::steady_clock::now() + within;
  // The deadline is checked only between attempts, so a last ping may run past it; a `within` of
  // zero returns false without trying.
  while (std::chrono::steady_clock::now() < deadline) {
    if (inside({"ping", "-c", "1", "-W", "1", address}).status == 0) return true;
  }
  return false;
}

WorkerHost DeviceWorld::workerHost() const {
  // The device end of a worker host's veth link is "twl<tag>d<slot>": the host is namespace
  // "twl<tag>-<slot>", its end of the link has 10.210.<slot>.2.
  const std::string links = inside({"ip", "-o", "link", "show"}).out;
  std::smatch m;
  if (!std::regex_search(links, m, std::regex("(twl[a-z0-9]{4})d([0-9]+)"))) return {};
  // The first matching link wins: "twlab12d3" gives namespace "twlab12-3" and address 10.210.3.2.
  // The four-character tag in it is not this world's own five-digit one.
  return {m[1].str() + "-" + m[2].str(), "10.210." + m[2].str() + ".2"};
}

int DeviceWorld::daemonPid() const {
  std::ifstream in(stateDir() + "/wg.pid");
  int pid = -1;
  // A failed parse can leave 0 in `pid`, so -1 is returned explicitly; the destructor's wait takes
  // any value above 0 as a daemon still there.
  return (in >> pid) ? pid : -1;
}

bool DeviceWorld::waitForLog(const std::string& text, std::chrono::milliseconds within) const {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    // Searches the whole log each time, so text written before the call counts as well.
    if (log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::vector<std::string> DeviceWorld::leaks() const {
  // Works on a copy, so that the keys and pattern added here do not pile up in the shared audit
  // when this is called again.
  testsupport::SecretAudit audit = audit_;
  addSessionTokens(audit, stateDir());
  // Every token the lab hands out: "at_", "rt_" or "nt_" and 32 random bytes in unpadded base64url.
  audit.pattern("a token from the control plane", "(^|[^A-Za-z0-9_-])(at|rt|nt)_[A-Za-z0-9_-]{43}");
  try {
    const account::Identity id = account::LoadOrCreate(stateDir());
    const unsigned char* seed = id.APIPrivate.data();
    audit.secret("the identity's auth key", base::base64Encode(id.APIPrivate));
    // The seed is the first 32 bytes of the key. It is searched for on its own because the
    // encoding of the whole key would not match a seed printed alone.
    audit.secret("the auth key's seed", base::base64Encode(std::span(seed, 32)));
    audit.secret("the auth key's seed", hex(seed, 32));
    audit.secret("the WireGuard private key", base::base64Encode(id.WGPrivate));
    audit.secret("the WireGuard private key", hex(id.WGPrivate.data(), id.WGPrivate.size()));
  } catch (const std::exception& e) {
    // Returned as a finding, so a caller expecting an empty list fails instead of passing without
    // the private keys having been searched for.
    return {std::string("the identity cannot be read: ") + e.what()};
  }
  audit.logsUnder(dir_.path());
  return audit.leaks();
}

void DeviceWorldTest::SetUp() {
  // A skip raised in SetUp keeps the test body from running, so no world is built on a machine
  // that lacks a prerequisite.
  if (const std::string why = missingPrerequisite(); !why.empty()) GTEST_SKIP() << why;
}

std::pair<std::string, std::string> firstWorker(const std::string& status) {
  std::smatch m;
  if (!std::regex_search(status, m, std::regex("worker     (\\S+) \\S+ \\(([0-9.]+)\\)"))) return {};
  return {m[1], m[2]};
}

}  // namespace e2e
