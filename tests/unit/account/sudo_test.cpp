// The sudo rules with a real second user: the state directory of the invoking user, and files handed
// back to them. The test runs as root and creates (and always removes) that user.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "tarnwick/account/state_dir.hpp"
#include "tarnwick/cmd/settings.hpp"
#include "tests/support/process.hpp"

namespace {

// Runs useradd or userdel, again while another test holds the user database's lock (they run in
// parallel).
testsupport::ProcessResult withUserDatabase(const std::vector<std::string>& command) {
  testsupport::ProcessResult result;
  for (int attempt = 0; attempt < 50; ++attempt) {
    result = testsupport::runProcess(command[0], {command.begin() + 1, command.end()});
    if (result.status == 0 || result.err.find("cannot lock") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return result;
}

// A user that exists for the length of one test.
class RealUser {
 public:
  explicit RealUser(const std::string& home) : name_("twtest" + std::to_string(::getpid())) {
    auto added = withUserDatabase({"useradd", "-M", "-d", home, "-s", "/usr/sbin/nologin", name_});
    if (added.status != 0) throw std::runtime_error("useradd: " + added.err);
    struct passwd* pw = ::getpwnam(name_.c_str());
    if (!pw) throw std::runtime_error("the new user is not in the user database");
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
  }
  ~RealUser() { withUserDatabase({"userdel", name_}); }
  RealUser(const RealUser&) = delete;
  RealUser& operator=(const RealUser&) = delete;

  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// Environment variables set for one test and restored afterwards.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

std::pair<uid_t, gid_t> ownerOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid};
}

class Sudo : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    user = std::make_unique<RealUser>(tmp.path() + "/home/invoker");
  }
  testsupport::TempDir tmp;
  std::unique_ptr<RealUser> user;
  EnvGuard env;
};

TEST_F(Sudo, StateDirOfTheInvokingUser) {
  cmd::stateFlag.clear();
  env.set("TARNWICK_STATE_DIR", nullptr);
  env.set("HOME", "/root");
  env.set("SUDO_USER", user->name().c_str());
  EXPECT_EQ(account::stateDir(), tmp.path() + "/home/invoker/.tarnwick");
  env.set("SUDO_USER", "");
  EXPECT_EQ(account::stateDir(), "/root/.tarnwick");
}

TEST_F(Sudo, ChownToInvoker) {
  const std::string dir = tmp.path() + "/state";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string file = tmp.write("state/identity.json", "{}");
  const std::string target = tmp.write("target", "x");
  const std::string link = dir + "/link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::pair<uid_t, gid_t> root{0, 0};
  const std::pair<uid_t, gid_t> invoker{user->uid(), user->gid()};

  struct Row {
    const char* name;
    const char* uid;
    const char* gid;
    bool handedBack;
  };
  const std::string uid = std::to_string(user->uid());
  const std::string gid = std::to_string(user->gid());
  const std::string malformed = uid + "x";
  const Row rows[] = {
      {"SUDO_UID is root", "0", gid.c_str(), false},
      {"SUDO_GID missing", uid.c_str(), nullptr, false},
      {"SUDO_UID malformed", malformed.c_str(), gid.c_str(), false},
      {"the invoking user", uid.c_str(), gid.c_str(), true},
  };
  for (const auto& row : rows) {
    env.set("SUDO_UID", row.uid);
    env.set("SUDO_GID", row.gid);
    // A path that does not exist is skipped; the rest are still handed over.
    account::chownToInvoker({dir, dir + "/missing", file, link});
    const auto want = row.handedBack ? invoker : root;
    EXPECT_EQ(ownerOf(dir), want) << row.name;
    EXPECT_EQ(ownerOf(file), want) << row.name;
    EXPECT_EQ(ownerOf(target), want) << row.name << ": links are followed";
  }
}

}  // namespace
