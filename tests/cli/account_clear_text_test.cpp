// Control-plane URLs that would carry the tokens unencrypted to another machine, refused by the built
// program wherever it meets them (the --control flag, TARNWICK_CONTROL_URL, the stored session) before
// anything is sent; plain http to this machine keeps working.
#include <sys/stat.h>

#include <ctime>

#include "account_fixture.hpp"
#include "support/lab_account.hpp"
#include "tarnwick/account/session.hpp"

namespace accountcli {
namespace {

const std::string OffMachine = "http://control.example.invalid";
const std::string Problem = " is not https: session tokens would cross the network unencrypted";
const std::string UseHttps = " (use an https:// URL; plain http is only for this machine: localhost, 127.0.0.0/8 or ::1)\n";
const std::string LoginAgain = " (run `tarnwick login` again with an https:// control plane)\n";

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

class ClearText : public AccountCli {};

TEST_F(ClearText, UnsafeURLsAreRefusedWhereverTheyComeFrom) {
  const account::Session good = accounttest::newAccount(*lab, "clear-text@example.test");
  account::Session offMachine = good;
  offMachine.ControlURL = OffMachine;
  account::Session expiring = offMachine;
  expiring.AccessExpiresUnix = std::time(nullptr) + 60;
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string controlURL;        // TARNWICK_CONTROL_URL; empty: the lab
    const account::Session* saved;  // the session on file, if any
    int status;
    std::string err;
  };
  const Row rows[] = {
      {"login with --control", {"login", "--email", "a@example.test", "--control", OffMachine}, "", nullptr, 2,
       "tarnwick: the control plane URL from --control" + Problem + UseHttps},
      {"login with the variable", {"login", "--email", "a@example.test"}, OffMachine, nullptr, 2,
       "tarnwick: the control plane URL from TARNWICK_CONTROL_URL" + Problem + UseHttps},
      {"connect with the variable", {"connect"}, OffMachine, &good, 2,
       "tarnwick: the control plane URL from TARNWICK_CONTROL_URL" + Problem + UseHttps},
      {"devices from the session", {"devices"}, "", &offMachine, 5,
       "tarnwick: the control plane URL stored in session.json" + Problem + LoginAgain},
      {"worker from the session", {"worker"}, "", &offMachine, 5,
       "tarnwick: the control plane URL stored in session.json" + Problem + LoginAgain},
      // A session about to expire is refused before its refresh token is sent for renewal. (The
      // variable names an unsafe URL too, so that no step of connect can ever reach a control plane.)
      {"connect from the session", {"connect"}, OffMachine, &expiring, 5,
       "tarnwick: the control plane URL stored in session.json" + Problem + LoginAgain},
  };
  for (const auto& row : rows) {
    if (row.saved) row.saved->save(stateDir());
    const auto r = tarnwick(row.args, "", row.controlURL);
    EXPECT_EQ(r.status, row.status) << row.name << ": " << r.err;
    EXPECT_EQ(r.err, row.err) << row.name;
    EXPECT_EQ(r.out, "") << row.name;
    if (row.saved) {
      EXPECT_EQ(accounttest::fileText(stateDir() + "/session.json"), account::sessionJSON(*row.saved)) << row.name;
    }
    std::remove((stateDir() + "/session.json").c_str());
  }
}

// Logout still deletes the session; the refresh token stays home and the warning says why.
TEST_F(ClearText, LogoutKeepsTheRefreshTokenHome) {
  account::Session s{OffMachine, "", "acct", "at", "rt", std::time(nullptr) + 3600};
  s.save(stateDir());
  const auto r = tarnwick({"logout"});
  EXPECT_EQ(r.out, "warning: could not revoke the session server-side (the control plane URL stored in session.json" +
                       Problem + ")\nthe stored tokens are deleted locally; they expire on their own\nlogged out\n" +
                       IdentityKept);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(exists(stateDir() + "/session.json"));
}

// Plain http to a loopback address passes the check and is tried: nothing listens there.
TEST_F(ClearText, LoopbackHttpIsStillUsed) {
  const std::string down = accounttest::closedPortURL();
  const auto r = tarnwick({"login", "--email", "a@example.test", "--control", down});
  EXPECT_EQ(r.status, 5) << r.err;
  EXPECT_EQ(r.err, "tarnwick: cannot reach the control plane (check the --control URL and your network)\n");
  EXPECT_EQ(r.out, Requesting);
}

}  // namespace
}  // namespace accountcli
