// `tarnwick worker`, `devices`, `devices revoke` and `logout` against the lab control plane, with the
// account and devices set up through the control plane's own API.
#include <sys/stat.h>

#include <ctime>

#include "account_fixture.hpp"
#include "support/lab_account.hpp"
#include "tarnwick/account/control_clients.hpp"
#include "tarnwick/account/session.hpp"

namespace accountcli {
namespace {

namespace pb = tarnwick::v1;

std::string pad(const std::string& s, std::size_t width) {
  return s.size() < width ? s + std::string(width - s.size(), ' ') : s;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

class Commands : public AccountCli {};

TEST_F(Commands, WorkerAndDevicesJourney) {
  account::Session s = loggedIn("journey@example.test");
  const std::string noWorker = "no worker yet \u2014 it is set up on your first `sudo tarnwick connect`\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"worker"}, {"worker", "list"}, {"--json", "worker"}}) {
    auto result = tarnwick(args);
    EXPECT_EQ(result.out, noWorker) << args.back();
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
  }

  account::WorkerClient workers(account::newControlHTTPClient(), lab->url());
  pb::Worker worker = workers.EnsureWorker(pb::EnsureWorkerRequest(), account::bearer(s.AccessToken)).worker();
  auto listed = tarnwick({"worker"});
  EXPECT_EQ(listed.out, pad(worker.id(), 24) + " provisioning   " + pad(worker.overlay_ip(), 8) + " 2 vCPU, 4096 MB, 40 GB\n");
  EXPECT_EQ(listed.status, 0);
  lab->workerState(worker.id(), "ready");
  EXPECT_EQ(tarnwick({"worker"}).out,
            pad(worker.id(), 24) + " ready          " + pad(worker.overlay_ip(), 8) + " 2 vCPU, 4096 MB, 40 GB\n");

  // No devices yet: nothing at all is printed.
  auto none = tarnwick({"devices"});
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "");
  EXPECT_EQ(none.status, 0);

  account::Identity self = accounttest::registerDevice(s, "this-laptop");
  account::Identity other = accounttest::registerDevice(s, "phone");
  auto unmarked = tarnwick({"devices"});
  const std::string otherLine = other.WorkerID + "  phone            linux    ACTIVE   " + other.OverlayIP + "\n";
  const std::string selfLine = self.WorkerID + "  this-laptop      linux    ACTIVE   " + self.OverlayIP;
  EXPECT_EQ(unmarked.out, selfLine + "\n" + otherLine) << "never registered here: no marker";
  self.Save(stateDir());
  EXPECT_EQ(tarnwick({"devices"}).out, selfLine + "  (this device)\n" + otherLine);

  // --workspace reaches the control plane unchanged.
  auto elsewhere = tarnwick({"devices", "--workspace", "ws-somebody-else"});
  EXPECT_EQ(elsewhere.out, "");
  EXPECT_EQ(elsewhere.err, "tarnwick: workspace not found\n");
  EXPECT_EQ(elsewhere.status, 5);

  auto revoked = tarnwick({"devices", "revoke", other.WorkerID});
  EXPECT_EQ(revoked.out, "revoked " + other.WorkerID + "\n");
  EXPECT_EQ(revoked.status, 0);
  EXPECT_EQ(tarnwick({"devices"}).out,
            selfLine + "  (this device)\n" + other.WorkerID + "  phone            linux    REVOKED  " + other.OverlayIP + "\n");

  auto unknown = tarnwick({"devices", "revoke", "dev-nobody"});
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "tarnwick: device not found\n");
  EXPECT_EQ(unknown.status, 5);

  // Logout keeps the identity and revokes the session at the control plane.
  auto out = tarnwick({"logout"});
  EXPECT_EQ(out.out, "logged out journey@example.test\n" + IdentityKept);
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(out.status, 0);
  EXPECT_FALSE(exists(stateDir() + "/session.json"));
  EXPECT_TRUE(exists(stateDir() + "/identity.json"));
  account::AccountClient accounts(account::newControlHTTPClient(), lab->url());
  pb::RefreshSessionRequest refresh;
  refresh.set_refresh_token(s.RefreshToken);
  EXPECT_THROW(accounts.RefreshSession(refresh), rpc::RpcError);

  auto again = tarnwick({"logout"});
  EXPECT_EQ(again.out, "this device is not logged in\n");
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(again.status, 0);

  for (const std::vector<std::string>& args : {std::vector<std::string>{"worker"}, {"devices"}, {"devices", "revoke", "x"}}) {
    auto refused = tarnwick(args);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "tarnwick: this device is not logged in (run `tarnwick login` first)\n") << args[0];
    EXPECT_EQ(refused.status, 3);
  }
}

TEST_F(Commands, SessionRenewalAndExpiry) {
  account::Session s = loggedIn("renew@example.test");
  // Within the margin: renewed by the command and saved.
  s.AccessExpiresUnix = std::time(nullptr) + 60;
  s.save(stateDir());
  auto renewed = tarnwick({"worker"});
  EXPECT_EQ(renewed.status, 0) << renewed.err;
  account::Session stored = account::parseSession(accounttest::fileText(stateDir() + "/session.json"));
  EXPECT_NE(stored.AccessToken, s.AccessToken);
  EXPECT_GT(stored.AccessExpiresUnix, s.AccessExpiresUnix);

  // Expired and not renewable.
  stored.AccessExpiresUnix = 1;
  stored.RefreshToken = "rt_not_known";
  stored.save(stateDir());
  auto expired = tarnwick({"devices"});
  EXPECT_EQ(expired.err, "tarnwick: session has expired (run `tarnwick login` again)\n");
  EXPECT_EQ(expired.status, 3);

  // A session the control plane no longer accepts although it has not expired.
  stored.AccessExpiresUnix = std::time(nullptr) + 3600;
  stored.AccessToken = "at_not_known";
  stored.save(stateDir());
  auto refused = tarnwick({"worker"});
  EXPECT_EQ(refused.err, "tarnwick: session is not valid\n");
  EXPECT_EQ(refused.status, 5);

  tmp.write("state/session.json", "{\"email\": ");
  auto corrupt = tarnwick({"worker"});
  EXPECT_TRUE(corrupt.err.starts_with("tarnwick: session file is corrupt: parse error")) << corrupt.err;
  EXPECT_TRUE(corrupt.err.ends_with(" (run `tarnwick login` again)\n")) << corrupt.err;
  EXPECT_EQ(corrupt.status, 5);

  // The control plane is down.
  stored.ControlURL = accounttest::closedPortURL();
  stored.save(stateDir());
  auto down = tarnwick({"worker"});
  EXPECT_EQ(down.err, "tarnwick: cannot reach the control plane (check the --control URL and your network)\n");
  EXPECT_EQ(down.status, 5);
}

TEST_F(Commands, LogoutEdges) {
  const std::string down = accounttest::closedPortURL();
  account::Session unreachable{down, "", "acct", "at", "rt", 0};
  unreachable.save(stateDir());
  auto warned = tarnwick({"logout"});
  const std::string port = down.substr(down.rfind(':') + 1);
  EXPECT_EQ(warned.out,
            "warning: could not revoke the session server-side (unavailable: Post \"" + down +
                "/tarnwick.v1.AccountService/Logout\": dial tcp 127.0.0.1:" + port + ": connect: connection refused)\n"
                "the stored tokens are deleted locally; they expire on their own\n"
                "logged out\n" + IdentityKept);
  EXPECT_EQ(warned.err, "");
  EXPECT_EQ(warned.status, 0);
  EXPECT_FALSE(exists(stateDir() + "/session.json"));

  // A file that does not parse: nothing to revoke, deleted all the same.
  tmp.write("state/session.json", "garbage");
  auto garbage = tarnwick({"logout"});
  EXPECT_EQ(garbage.out, "logged out\n" + IdentityKept);
  EXPECT_EQ(garbage.status, 0);
  EXPECT_FALSE(exists(stateDir() + "/session.json"));

  ASSERT_EQ(::mkdir((stateDir() + "/session.json").c_str(), 0700), 0);
  auto unreadable = tarnwick({"logout"});
  EXPECT_EQ(unreadable.out, "");
  EXPECT_EQ(unreadable.err, "tarnwick: read session: read " + stateDir() + "/session.json: is a directory\n");
  EXPECT_EQ(unreadable.status, 5);
}

}  // namespace
}  // namespace accountcli
