// The update where it meets the rest of the machine: a running tunnel daemon restarted on the new
// build as it was launched (never as the user's folder says), and the built-in list of download servers tried in
// order (tarnwick-next lists four on fixed loopback ports, free in a namespace of the test's own).
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "device_world.hpp"
#include "netns.hpp"
#include "platform/base/files.hpp"
#include "support/device_namespace.hpp"
#include "support/update_lab.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::DeviceWorld;
using updatetest::LabRelease;

const std::string nextVersion = "0.3.0+next";
const std::string networkHint = "check your network and try again; set TARNWICK_DL_URL to pin a specific server";

class UpdateWorld : public e2e::DeviceWorldTest {};

std::string realPath(const std::string& path) {
  char resolved[PATH_MAX];
  EXPECT_NE(::realpath(path.c_str(), resolved), nullptr) << path;
  return resolved;
}

// A process's arguments from /proc, the program first.
std::vector<std::string> commandLine(int pid) {
  const std::string raw = base::readFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  for (std::size_t start = 0; start < raw.size();) {
    const std::size_t end = raw.find('\0', start);
    out.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST_F(UpdateWorld, RestartsTheRunningDaemonOnTheNewBuildWithItsArguments) {
  testsupport::TempDir install;
  const std::string program = install.path() + "/tarnwick";
  std::filesystem::copy_file(TW_TARNWICK_BINARY, program);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  e2e::DeviceWorldOptions options;
  options.program = program;
  DeviceWorld world(options);
  world.login("update@example.test");
  const auto connect = world.tarnwick({"connect", "--device", world.device(), "--name", "laptop"});
  ASSERT_EQ(connect.status, 0) << connect.out << connect.err << world.log();
  const int before = world.daemonPid();
  ASSERT_GT(before, 0);
  const std::vector<std::string> launched = commandLine(before);
  // What the user writes into their own folder is no instruction to root.
  base::writeFileInPlace(world.stateDir() + "/daemon-args.json",
                         nlohmann::json({"update", "--url", "https://127.0.0.1:1", "--pubkey", "x"}).dump(), 0600);

  // The download server inside the world, trusted through the world's CA.
  const LabRelease lab({.program = TW_TARNWICK_NEXT_BINARY, .dataDir = world.dataDir(), .netns = world.ns()});
  const auto update = world.tarnwick({"update", "--url", lab.url(), "--pubkey", lab.publicKey()}, 120s);
  ASSERT_EQ(update.status, 0) << update.out << update.err << world.log();
  const std::string updated = "updated " + realPath(program) + ": 0.2.5+ff211a8 -> " + nextVersion + "\n" +
                              "restarting the tunnel daemon on the new version\n" +
                              "tunnel is resident in the background (pid ";
  EXPECT_NE(update.out.find(updated), std::string::npos) << update.out;

  const int after = world.daemonPid();
  ASSERT_GT(after, 0);
  EXPECT_NE(after, before);
  EXPECT_FALSE(testsupport::processAlive(before)) << "the old daemon still runs";
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(after) + "/exe"), realPath(program));
  EXPECT_EQ(commandLine(after), launched);
  EXPECT_NE(std::find(launched.begin(), launched.end(), "laptop"), launched.end());
  const auto version = world.tarnwick({"--version"});
  EXPECT_EQ(version.out, "tarnwick version " + nextVersion + "\n");
  EXPECT_TRUE(world.leaks().empty());
}

TEST_F(UpdateWorld, TriesTheBuiltInServersInOrder) {
  enum class Server { down, good, notFound, wrongKey };
  const struct {
    const char* name;
    std::map<int, Server> servers;  // by port; the others are down
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"all down", {}, 5, "checking for a newer version \u2026\n",
       "tarnwick: could not reach the download server: Get \"https://127.0.0.1:44304/manifest.json\": dial tcp "
       "127.0.0.1:44304: connect: connection refused (" + networkHint + ")\n"},
      {"404 and down skipped", {{44301, Server::notFound}, {44303, Server::good}}, 0,
       "checking for a newer version \u2026\n0.4.0 is available (you are on " + nextVersion +
           ") \u2014 install with `sudo tarnwick update`\n",
       ""},
      {"a bad signature is not skipped", {{44301, Server::wrongKey}, {44302, Server::good}}, 5,
       "checking for a newer version \u2026\n",
       "tarnwick: release manifest signature does not verify (the download server may be compromised; do not retry, "
       "report it)\n"},
  };
  for (const auto& c : cases) {
    testsupport::DeviceNamespace ns;
    testsupport::TempDir data;
    std::vector<std::unique_ptr<LabRelease>> servers;
    std::string key;
    for (const auto& [port, kind] : c.servers) {
      const char* fault = kind == Server::notFound ? "not-found" : kind == Server::wrongKey ? "wrong-key" : "";
      servers.push_back(std::make_unique<LabRelease>(updatetest::LabReleaseOptions{
          .program = TW_TARNWICK_NEXT_BINARY, .version = "0.4.0", .fault = fault, .dataDir = data.path(),
          .netns = ns.name(), .listen = "127.0.0.1:" + std::to_string(port)}));
      key = servers.back()->publicKey();
    }
    if (key.empty()) key = std::string(43, 'A') + "=";
    testsupport::ProcessOptions options;
    options.unsetEnv = {"TARNWICK_DL_URL", "TARNWICK_RELEASE_PUBKEY"};
    options.env = {{"SSL_CERT_FILE", data.path() + "/ca.pem"}, {"TARNWICK_STATE_DIR", data.path() + "/state"}};
    const auto r = testsupport::runProcess(
        "ip", {"netns", "exec", ns.name(), TW_TARNWICK_NEXT_BINARY, "update", "--check", "--pubkey", key}, options);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

}  // namespace
