// The tunnel commands where they need no tunnel: refusals without root, the fresh machine's status
// and doctor, disconnect with nothing to stop (and nothing it may be tricked into stopping), autostart.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/base/files.hpp"
#include "support/process.hpp"
#include "support/real_user.hpp"

namespace {

using testsupport::ProcessOptions;
using testsupport::ProcessResult;

// Runs the program with a state folder and a runtime folder under a temporary directory and checks
// status, output and side effects. The helper drops the SUDO_ variables, so a test suite started
// through sudo does not look like a user's sudo call, and it can step down to an unprivileged user
// through setpriv. The sudo test builds its own options instead, since it needs those variables
// set. There a silent socket keeps a victim process alive while root runs disconnect, and the
// victim's survival is the result. Tests that must switch users skip themselves without root.
ProcessResult tarnwick(const std::vector<std::string>& args, const std::string& state, bool asNobody = false) {
  ProcessOptions options;
  options.unsetEnv = {"TARNWICK_CONTROL_URL", "TARNWICK_DL_URL", "SUDO_USER", "SUDO_UID", "SUDO_GID"};
  // The runtime folder lies beside the state folder and not in it: for /x/state it is
  // /x/state-run.
  options.env = {{"TARNWICK_AGENT_SOCKET", "/nonexistent/agent.sock"},
                 {"TARNWICK_STATE_DIR", state},
                 {"TARNWICK_RUNTIME_DIR", state + "-run"}};
  if (!asNobody) return testsupport::runProcess(TW_TARNWICK_BINARY, args, options);
  // setpriv replaces itself with the program, so the status returned is the program's own.
  // --clear-groups is needed because root's supplementary groups would otherwise stay with the new
  // user.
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
  // The state path was only a name until now; its absence shows that the refusal came before the
  // folder was made.
  EXPECT_EQ(::access(state.c_str(), F_OK), -1);

  // Runs as root, so this refusal is about the platform and not about rights.
  const ProcessResult autostart = tarnwick({"autostart"}, state);
  EXPECT_EQ(autostart.status, 6);
  EXPECT_EQ(autostart.err,
            "tarnwick: starting at boot is only implemented on macOS (on Linux, run `sudo tarnwick connect` from your "
            "own init system or session startup)\n");

  // A device name with "../" would climb out of a folder if it were joined into a path. Only the
  // start of the message is pinned.
  const ProcessResult badName = tarnwick({"disconnect", "--device", "../../etc"}, state);
  EXPECT_EQ(badName.status, 2);
  EXPECT_EQ(badName.err.rfind("tarnwick: invalid interface name \"../../etc\"", 0), 0u) << badName.err;
}

TEST(TunnelCommands, AFreshMachine) {
  testsupport::TempDir tmp;
  const std::string state = tmp.path() + "/state";
  const ProcessResult status = tarnwick({"status"}, state);
  EXPECT_EQ(status.status, 0) << status.err;
  // With no profile saved, the network and routing lines show the defaults, proxy and smart.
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
  // The exact tunnel text is expected only as root; for other users the string stays empty and the
  // check below is left out.
  const std::string tunnelLine = ::geteuid() == 0
                                     ? "FAIL tunnel           interface tw-fresh0 does not exist\n"
                                       "                      \u2192 `sudo tarnwick connect` creates it\n"
                                     : "";
  // Compares what comes before the tunnel check. If that marker were missing, find would give
  // npos, substr would return the whole report, and the comparison would fail on the lines that
  // follow.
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

  // A stale pid file names the log in the doctor's hint; disconnect does not act on the state folder's
  // pid file at all, so a corrupt one is no obstacle.
  base::makeDirs(state, 0700);
  // Far above the largest process number Linux hands out (4194304), so it cannot belong to a live
  // process, yet it still fits a signed 32-bit integer.
  base::writeFileInPlace(state + "/wg.pid", "2147483000", 0600);
  const ProcessResult stale = tarnwick({"doctor", "--device", "tw-fresh0"}, state);
  EXPECT_NE(stale.out.find("FAIL daemon           the tunnel daemon died without cleaning up\n"
                           "                      \u2192 `sudo tarnwick connect` restarts it; recent errors are in " +
                           state + "/connect.log\n"),
            std::string::npos)
      << stale.out;
  // Two numbers with a space between them are not a process number.
  base::writeFileInPlace(state + "/wg.pid", "12 34", 0600);
  const ProcessResult corrupt = tarnwick({"disconnect", "--device", "tw-fresh0"}, state);
  EXPECT_EQ(corrupt.status, 0) << corrupt.err;
  EXPECT_EQ(corrupt.out, "nothing to disconnect: no tunnel daemon was running\n");
}

// Root under sudo signals no process that the user's folder names: here another user's tarnwick,
// waiting for an answer from a socket that never gives one, whose number the user wrote into wg.pid.
// Nor does it make a folder the user could not.
TEST(TunnelCommands, UnderSudoTheUsersRightsHold) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  testsupport::TempDir tmp;
  // The other user must be able to pass through this directory to reach both the home folder and
  // the socket.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const std::string home = tmp.path() + "/home";
  testsupport::RealUser user(home);
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  // Root made the folder, so it has to be handed over before the user can create .tarnwick in it.
  ASSERT_EQ(::chown(home.c_str(), user.uid(), user.gid()), 0);

  const std::string socketPath = tmp.path() + "/silent.sock";
  const base::UniqueFd silent(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; the address was zeroed, so the path stays
  // terminated.
  socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Connecting to a Unix socket on Linux needs write permission on its file, and the umask may
  // have removed that at bind.
  ASSERT_EQ(::chmod(socketPath.c_str(), 0777), 0);
  // Listening is enough: the kernel completes the connection from the backlog without an accept,
  // so the client connects and then waits for an answer that does not come.
  ASSERT_EQ(::listen(silent.get(), 8), 0);
  testsupport::Background waiting("/usr/bin/setpriv", {"--reuid=" + std::to_string(user.uid()),
                                                       "--regid=" + std::to_string(user.gid()), "--clear-groups", "env",
                                                       "TARNWICK_AGENT_SOCKET=" + socketPath, TW_TARNWICK_BINARY, "info"});
  // Until the program itself runs under that number (setpriv and env come first).
  const std::string exe = "/proc/" + std::to_string(waiting.pid()) + "/exe";
  // Waits up to 100 times 20 ms, about two seconds. setpriv and env each replace themselves in the
  // same process, so the number stays the same while the exe link changes.
  for (int i = 0; i < 100 && std::filesystem::read_symlink(exe) != TW_TARNWICK_BINARY; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The loop also ends when its time runs out, so the result is checked once more.
  ASSERT_EQ(std::filesystem::read_symlink(exe), TW_TARNWICK_BINARY);

  const std::string state = home + "/.tarnwick";
  // The user's own shell makes the folder and the pid file, so both belong to the user, as they
  // would in real life. The path travels in the environment, which spares quoting it in the
  // script, and printf writes the number without a line break.
  const ProcessResult status = testsupport::runProcess(
      "setpriv", {"--reuid=" + std::to_string(user.uid()), "--regid=" + std::to_string(user.gid()), "--clear-groups",
                  "env", "TARNWICK_STATE_DIR=" + state, "/bin/sh", "-c",
                  "mkdir -m 700 \"$TARNWICK_STATE_DIR\" && printf '%s' " + std::to_string(waiting.pid()) +
                      " > \"$TARNWICK_STATE_DIR/wg.pid\""});
  ASSERT_EQ(status.status, 0) << status.err;

  ProcessOptions options;
  // With no state folder named, the SUDO values are what can lead the program to the user's
  // folder, where the pid file was put.
  options.unsetEnv = {"TARNWICK_STATE_DIR"};
  options.env = {{"SUDO_USER", user.name()},
                 {"SUDO_UID", std::to_string(user.uid())},
                 {"SUDO_GID", std::to_string(user.gid())},
                 {"TARNWICK_RUNTIME_DIR", tmp.path() + "/run"}};
  const ProcessResult disconnect =
      testsupport::runProcess(TW_TARNWICK_BINARY, {"disconnect", "--device", "tw-absent0"}, options);
  EXPECT_EQ(disconnect.status, 0) << disconnect.err;
  EXPECT_EQ(disconnect.out, "nothing to disconnect: no tunnel daemon was running\n");
  // The decisive check: a disconnect that trusted wg.pid would have signalled this process.
  EXPECT_TRUE(testsupport::processAlive(waiting.pid()));

  // Nor does root make a state folder where the user could not make one.
  const std::string rootOnly = tmp.path() + "/root-only";
  // Owned by root with mode 0755: the user may enter but not create anything. Root itself could,
  // so "permission denied" below means the folder was attempted with the user's rights.
  ASSERT_EQ(::mkdir(rootOnly.c_str(), 0755), 0);
  const ProcessResult connect =
      testsupport::runProcess(TW_TARNWICK_BINARY, {"connect", "--state", rootOnly + "/state"}, options);
  // Status 5 and not the 3 of the unprivileged connect above: this run has admin rights and fails
  // later, at the folder.
  EXPECT_EQ(connect.status, 5);
  EXPECT_EQ(connect.err, "tarnwick: create state dir: mkdir " + rootOnly + "/state: permission denied\n");
  EXPECT_FALSE(std::filesystem::exists(rootOnly + "/state"));
}

}  // namespace
