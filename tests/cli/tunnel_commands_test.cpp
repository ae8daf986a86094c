// The tunnel commands where they need no tunnel: refusals without root, the fresh machine's status
// and doctor, disconnect with nothing to stop, autostart.
#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "tests/support/process.hpp"

namespace {

using testsupport::ProcessOptions;
using testsupport::ProcessResult;

ProcessResult tarnwick(const std::vector<std::string>& args, const std::string& state, bool asNobody = false) {
  ProcessOptions options;
  options.unsetEnv = {"TARNWICK_CONTROL_URL", "TARNWICK_DL_URL", "SUDO_USER", "SUDO_UID", "SUDO_GID"};
  options.env = {{"TARNWICK_AGENT_SOCKET", "/nonexistent/agent.sock"}, {"TARNWICK_STATE_DIR", state}};
  if (!asNobody) return testsupport::runProcess(TW_TARNWICK_BINARY, args, options);
  std::vector<std::string> wrapped{"--reuid=65534", "--regid=65534", "--clear-groups", TW_TARNWICK_BINARY};
  wrapped.insert(wrapped.end(), args.begin(), args.end());
  return testsupport::runProcess("setpriv", wrapped, options);
}

TEST(TunnelCommands, RefusalsBeforeAnythingIsWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a command as another user";
  testsupport::TempDir tmp;
  const std::string state = tmp.path() + "/state";
  const ProcessResult connect = tarnwick({"connect"}, state, true);
  EXPECT_EQ(connect.status, 3);
  EXPECT_EQ(connect.err,
            "tarnwick: creating the tunnel interface needs admin rights (re-run as `sudo tarnwick connect` \u2014 the "
            "password sudo asks for is this computer's own login password, not your Tarnwick account; your login "
            "carries over)\n");
  EXPECT_EQ(::access(state.c_str(), F_OK), -1);

  const ProcessResult autostart = tarnwick({"autostart"}, state);
  EXPECT_EQ(autostart.status, 6);
  EXPECT_EQ(autostart.err,
            "tarnwick: starting at boot is only implemented on macOS (on Linux, run `sudo tarnwick connect` from your "
            "own init system or session startup)\n");

  const ProcessResult badName = tarnwick({"disconnect", "--device", "../../etc"}, state);
  EXPECT_EQ(badName.status, 2);
  EXPECT_EQ(badName.err.rfind("tarnwick: invalid interface name \"../../etc\"", 0), 0u) << badName.err;
}

TEST(TunnelCommands, AFreshMachine) {
  testsupport::TempDir tmp;
  const std::string state = tmp.path() + "/state";
  const ProcessResult status = tarnwick({"status"}, state);
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out,
            "account    not logged in \u2014 `tarnwick login`\n"
            "device     not registered yet \u2014 `sudo tarnwick connect` does it\n"
            "tunnel     not running \u2014 `sudo tarnwick connect`\n"
            "network    proxy (HTTP/HTTPS only; does not resist DNS pollution)\n"
            "routing    smart\n"
            "version    0.2.5+ff211a8\n");

  // Run in a namespace of its own would not change the answer: nothing here has an interface tw-fresh0.
  const ProcessResult doctor = tarnwick({"doctor", "--device", "tw-fresh0"}, state);
  EXPECT_EQ(doctor.status, 5);
  EXPECT_EQ(doctor.err, "tarnwick: one or more checks failed\n");
  const std::string tunnelLine = ::geteuid() == 0
                                     ? "FAIL tunnel           interface tw-fresh0 does not exist\n"
                                       "                      \u2192 `sudo tarnwick connect` creates it\n"
                                     : "";
  EXPECT_EQ(doctor.out.substr(0, doctor.out.find("FAIL tunnel")),
            "warn identity         this machine is not registered as a device\n"
            "                      \u2192 `sudo tarnwick connect` registers it and brings the tunnel up\n"
            "warn session          not logged in\n"
            "                      \u2192 `tarnwick login` \u2014 the tunnel itself keeps running without it\n"
            "FAIL daemon           no tunnel daemon is running\n"
            "                      \u2192 `sudo tarnwick connect` starts it\n");
  if (!tunnelLine.empty()) {
    EXPECT_NE(doctor.out.find(tunnelLine), std::string::npos) << doctor.out;
  }
  EXPECT_EQ(doctor.out.find("peer "), std::string::npos) << doctor.out;
  EXPECT_TRUE(doctor.out.ends_with("warn control          no session on file, control plane unknown\n"
                                   "                      \u2192 `tarnwick login` records which control plane this device uses\n"))
      << doctor.out;

  const ProcessResult json = tarnwick({"doctor", "--json", "--device", "tw-fresh0"}, state);
  EXPECT_NE(json.out.find("\"schema\": \"tarnwick.cli.doctor.device/v1\""), std::string::npos) << json.out;

  const ProcessResult disconnect = tarnwick({"disconnect", "--device", "tw-fresh0"}, state);
  EXPECT_EQ(disconnect.status, 0) << disconnect.err;
  EXPECT_EQ(disconnect.out, "nothing to disconnect: no tunnel daemon was running\n");

  // A stale pid file names the log in the doctor's hint; a corrupt one stops disconnect.
  base::makeDirs(state, 0700);
  base::writeFileInPlace(state + "/wg.pid", "2147483000", 0600);
  const ProcessResult stale = tarnwick({"doctor", "--device", "tw-fresh0"}, state);
  EXPECT_NE(stale.out.find("FAIL daemon           the tunnel daemon died without cleaning up\n"
                           "                      \u2192 `sudo tarnwick connect` restarts it; recent errors are in " +
                           state + "/connect.log\n"),
            std::string::npos)
      << stale.out;
  base::writeFileInPlace(state + "/wg.pid", "12 34", 0600);
  const ProcessResult corrupt = tarnwick({"disconnect", "--device", "tw-fresh0"}, state);
  EXPECT_EQ(corrupt.status, 5);
  EXPECT_EQ(corrupt.err.rfind("tarnwick: pid file is corrupt: ", 0), 0u) << corrupt.err;
}

}  // namespace
