// The agent stand-in as a process: start-up on a stale socket, the default worker, shutdown by signal,
// and refusal of bad arguments and fixtures.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>

#include "http_probe.hpp"
#include "platform/base/files.hpp"
#include "support/lab_agent.hpp"
#include "tarnwick/agent/v1/local.pb.h"

namespace labtest {
namespace {

using base::readFile;
using testsupport::startLab;
using testsupport::TempDir;

// An upper limit for waiting on the agent process, so one that hangs fails the test instead of
// blocking the run. A healthy agent does not use it up.
constexpr auto Patience = std::chrono::seconds(10);

// Leaves a socket file behind the way a killed server does.
void makeStaleSocket(const std::string& path) {
  // bind creates the socket file, and closing the descriptor does not remove it. With no unlink
  // and no listener left, the path exists but refuses connections, which is the state the agent
  // must recover from.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the array holds. The struct starts zeroed, so the path stays
  // NUL-terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  close(fd);
}

TEST(AgentLabProcess, ReplacesAStaleSocketServesTheDefaultWorkerAndStopsCleanlyOnSignal) {
  // Both signals get the full cycle in a fresh folder, so the second run does not depend on what
  // the first one left behind.
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    TempDir dir;
    const std::string socket = dir.path() + "/agent.sock";
    makeStaleSocket(socket);
    auto lab = startLab({"agent", "--socket", socket}, dir.path() + "/stderr");
    // The line appears only if start-up got past the stale socket file, where a plain bind would
    // fail because the path is in use.
    ASSERT_EQ(lab->nextLine(Patience), "agent listening on " + socket) << readFile(dir.path() + "/stderr");

    struct stat info {};
    ASSERT_EQ(stat(socket.c_str(), &info), 0);
    // The leftover file was a socket too, so this check alone does not prove that it was replaced;
    // the answered call below does.
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0660u);

    const HttpAnswer answer = callProcedure(socket, "GetStatus");
    ASSERT_EQ(answer.status, 200);
    tarnwick::agent::v1::GetStatusResponse status;
    ASSERT_TRUE(status.ParseFromString(answer.body));
    // With no --fixture argument the agent serves its built-in worker, so these values are its
    // defaults.
    EXPECT_EQ(status.worker_id(), "wk-lab");
    EXPECT_EQ(status.workspace_id(), "ws-lab");
    EXPECT_EQ(status.state(), "ready");
    EXPECT_EQ(status.overlay_ip(), "10.77.0.1");
    EXPECT_EQ(status.peers(), 1);

    // A clean stop means exit status 0, not death by the signal, and the agent removes its socket
    // file itself.
    EXPECT_EQ(lab->stop(signal), 0);
    EXPECT_FALSE(std::filesystem::exists(socket));
  }
}

// Exit status 2 stands for a wrong command line and 1 for a start that failed later, on the
// fixture or the socket path. The stderr text must name the offending item so that the user can
// find it.
TEST(AgentLabProcess, RefusesBadArgumentsFixturesAndOccupiedPaths) {
  TempDir dir;
  const std::string socket = dir.path() + "/agent.sock";
  const std::string occupied = dir.write("occupied", "keep me");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitStatus;
    const char* stderrHas;
  };
  // The field case differs from the accepted name only in case, "workerID" against "workerId", so
  // the fixture's names are matched exactly and a near miss is not ignored.
  const std::vector<Case> cases = {
      {"no socket", {"agent"}, 2, "--socket"},
      {"unknown flag", {"agent", "--socket", socket, "--verbose"}, 2, "--verbose"},
      {"unknown command", {"control-tower"}, 2, "control-tower"},
      {"missing fixture", {"agent", "--socket", socket, "--fixture", dir.path() + "/absent.json"}, 1, "absent.json"},
      {"fixture with an unknown part",
       {"agent", "--socket", socket, "--fixture", dir.write("typo.json", R"({"stauts": {}})")}, 1, "stauts"},
      {"fixture with an unknown field",
       {"agent", "--socket", socket, "--fixture", dir.write("field.json", R"({"status": {"workerID": "x"}})")}, 1,
       "workerID"},
      {"path is a regular file", {"agent", "--socket", occupied}, 1, "not a socket"},
  };
  for (const auto& c : cases) {
    auto lab = startLab(c.args, dir.path() + "/stderr");
    // No line at all means that the agent never announced itself as listening before it gave up.
    EXPECT_EQ(lab->nextLine(Patience), std::nullopt) << c.name;
    EXPECT_EQ(lab->wait(Patience), c.exitStatus) << c.name;
    EXPECT_NE(readFile(dir.path() + "/stderr").find(c.stderrHas), std::string::npos)
        << c.name << ": " << readFile(dir.path() + "/stderr");
  }
  // A stale socket may be replaced, but a regular file at the same path must survive with its
  // content, because it could be the user's data.
  EXPECT_EQ(readFile(occupied), "keep me");
  // Most cases named this valid path, so its absence shows that a refused start leaves no socket
  // behind.
  EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST(AgentLabProcess, HelpPrintsUsage) {
  TempDir dir;
  auto lab = startLab({"help"}, dir.path() + "/stderr");
  // The usage text must not come out on stderr, which goes to the file here. Asking for help is a
  // success, so the status is 0 and not the 2 of a wrong command line.
  EXPECT_EQ(lab->nextLine(Patience), "Usage:");
  EXPECT_EQ(lab->wait(Patience), 0);
}

}  // namespace
}  // namespace labtest
