// The sudo and ownership rules with a real second user: the state directory of the invoking user,
// files made as root handed back to them on the descriptor, and state directories that belong to
// someone else refused. The test runs as root and creates (and always removes) that user.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <future>
#include <optional>
#include <thread>

#include "platform/base/files.hpp"
#include "support/process.hpp"
#include "support/real_user.hpp"
#include "tarnwick/account/identity.hpp"
#include "tarnwick/account/session.hpp"
#include "tarnwick/account/ssh_key.hpp"
#include "tarnwick/account/state_dir.hpp"
#include "tarnwick/cmd/settings.hpp"
#include "tarnwick/domain/errors.hpp"

namespace {

std::pair<uid_t, gid_t> ownerOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid};
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class Sudo : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    home = tmp.path() + "/home/invoker";
    user = std::make_unique<testsupport::RealUser>(home);
    uid = std::to_string(user->uid());
    gid = std::to_string(user->gid());
    // A machine's layout: folders everyone may pass through, and a home of the invoker's own.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tmp.path() + "/home").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(::chown(home.c_str(), user->uid(), user->gid()), 0);
  }
  void actAsSudo() {
    env.set("SUDO_UID", uid.c_str());
    env.set("SUDO_GID", gid.c_str());
  }
  void actAsRoot() {
    env.set("SUDO_UID", nullptr);
    env.set("SUDO_GID", nullptr);
  }
  std::pair<uid_t, gid_t> invoker() const { return {user->uid(), user->gid()}; }

  testsupport::TempDir tmp;
  std::string home;
  std::unique_ptr<testsupport::RealUser> user;
  std::string uid, gid;
  testsupport::EnvGuard env;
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

TEST_F(Sudo, InvokerOwner) {
  struct Row {
    const char* name;
    const char* uid;
    const char* gid;
    bool isInvoker;
  };
  const std::string malformed = uid + "x";
  const Row rows[] = {
      {"SUDO_UID is root", "0", gid.c_str(), false},
      {"SUDO_GID missing", uid.c_str(), nullptr, false},
      {"SUDO_UID missing", nullptr, gid.c_str(), false},
      {"SUDO_UID malformed", malformed.c_str(), gid.c_str(), false},
      {"the invoking user", uid.c_str(), gid.c_str(), true},
  };
  for (const auto& row : rows) {
    env.set("SUDO_UID", row.uid);
    env.set("SUDO_GID", row.gid);
    const auto owner = account::invokerOwner();
    ASSERT_EQ(owner.has_value(), row.isInvoker) << row.name;
    if (owner) {
      EXPECT_EQ(owner->uid, user->uid());
      EXPECT_EQ(owner->gid, user->gid());
    }
  }
}

// Everything made as root under sudo belongs to the invoker, whatever the umask; nothing is written
// through a symbolic link.
TEST_F(Sudo, FilesMadeAsRootAreHandedToTheInvoker) {
  actAsSudo();
  const mode_t savedMask = ::umask(0);
  const std::string dir = home + "/invoker-state";
  account::Session{"https://c", "a@example.test", "acct", "at", "rt", 42}.save(dir);
  ::umask(savedMask);
  const account::Identity id = account::newIdentity();
  id.Save(dir);
  account::exportSSHKey(id, dir);
  base::UniqueFd log = base::openAppend(dir + "/connect.log", 0600, account::invokerOwner());
  ASSERT_TRUE(log);

  EXPECT_EQ(ownerOf(dir), invoker());
  EXPECT_EQ(modeOf(dir), 0700u);
  for (const char* name : {"session.json", "identity.json", "id_ed25519", "connect.log"}) {
    EXPECT_EQ(ownerOf(dir + "/" + name), invoker()) << name;
    EXPECT_EQ(modeOf(dir + "/" + name), 0600u) << name;
  }

  // A link planted at the key's name is refused: its target stays root's and unchanged.
  const std::string target = tmp.write("root-file", "root's");
  ASSERT_EQ(::unlink((dir + "/id_ed25519").c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), (dir + "/id_ed25519").c_str()), 0);
  EXPECT_THROW(account::exportSSHKey(id, dir), base::Error);
  EXPECT_EQ(ownerOf(target), std::make_pair(uid_t{0}, gid_t{0}));
  EXPECT_EQ(base::readFile(target), "root's");
}

// Under sudo the state folder is worked in with the invoker's own rights: what they could not make is
// not made, and no file of someone else's is written or handed over, whatever name it stands under.
TEST_F(Sudo, TheInvokersRightsDecideWhatIsDone) {
  actAsSudo();
  const std::string rootOnly = tmp.path() + "/root-only";
  ASSERT_EQ(::mkdir(rootOnly.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(rootOnly.c_str(), (home + "/link").c_str()), 0);
  for (const std::string& dir : {rootOnly + "/state", rootOnly + "/a/b/state", home + "/link/state"}) {
    try {
      account::ensureStateDir(dir);
      ADD_FAILURE() << dir << ": made";
    } catch (const domain::Error& e) {
      EXPECT_NE(e.Msg.find("permission denied"), std::string::npos) << dir << ": " << e.Msg;
    }
    EXPECT_FALSE(std::filesystem::exists(rootOnly + "/state")) << dir;
    EXPECT_FALSE(std::filesystem::exists(rootOnly + "/a")) << dir;
  }

  // A root file the invoker's group may write, linked into the folder under the log's name, or a
  // file of root's that stands there: neither is appended to nor handed over.
  const std::string dir = home + "/state";
  account::ensureStateDir(dir);
  const std::string shared = tmp.write("group-writable", "root's");
  ASSERT_EQ(::chown(shared.c_str(), 0, user->gid()), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0664), 0);
  const std::string log = dir + "/connect.log";
  ASSERT_EQ(::link(shared.c_str(), log.c_str()), 0);
  try {
    base::openAppend(log, 0600, account::invokerOwner());
    ADD_FAILURE() << "a hard link was opened";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()), "open " + log + ": has more than one link");
  }
  ASSERT_EQ(::unlink(log.c_str()), 0);
  tmp.write("root-log", "");
  ASSERT_EQ(::rename((tmp.path() + "/root-log").c_str(), log.c_str()), 0);
  ASSERT_EQ(::chmod(log.c_str(), 0666), 0);
  try {
    base::openAppend(log, 0600, account::invokerOwner());
    ADD_FAILURE() << "root's file was opened";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()), "open " + log + ": belongs to another user");
  }
  EXPECT_EQ(ownerOf(shared), std::make_pair(uid_t{0}, user->gid()));
  EXPECT_EQ(modeOf(shared), 0664u);
  EXPECT_EQ(base::readFile(shared), "root's");
  EXPECT_EQ(ownerOf(log).first, 0u);

  // The identity is the calling thread's alone (a thread already running keeps root's rights), and
  // it comes back.
  std::promise<void> taken;
  int otherThread = -1;
  std::thread other([&, ready = taken.get_future()] {
    ready.wait();
    otherThread = ::mkdir((rootOnly + "/by-another-thread").c_str(), 0700);
  });
  {
    const base::ScopedFsIdentity asInvoker(account::invokerOwner());
    EXPECT_EQ(::open((rootOnly + "/x").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600), -1);
    EXPECT_EQ(errno, EACCES);
    taken.set_value();
    other.join();
  }
  EXPECT_EQ(otherThread, 0);
  EXPECT_EQ(::mkdir((rootOnly + "/after").c_str(), 0700), 0);
}

// A state directory is written in only when it is a real directory of the invoking user that no one
// else may write in.
TEST_F(Sudo, StateDirectoryOfSomeoneElseIsRefused) {
  const std::string dir = tmp.path() + "/state";
  const std::string real = tmp.path() + "/real";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);

  struct Row {
    const char* name;
    bool sudo;
    std::function<void()> prepare;
    domain::Code wantCode;  // 0: accepted
    std::string wantMsg;
  };
  const auto make = [&](uid_t owner, mode_t mode) {
    return [&, owner, mode] {
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
      ASSERT_EQ(::chown(dir.c_str(), owner, owner == 0 ? 0 : user->gid()), 0);
      ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    };
  };
  const std::string other = std::to_string(user->uid());
  const Row rows[] = {
      {"root's own directory as root", false, make(0, 0700), 0, ""},
      {"another user's directory as root", false, make(user->uid(), 0700), domain::CodePermission,
       "state directory " + dir + " belongs to another user (uid " + other + ")"},
      {"the invoker's directory under sudo", true, make(user->uid(), 0700), 0, ""},
      {"root's directory under sudo", true, make(0, 0700), domain::CodePermission,
       "state directory " + dir + " belongs to another user (uid 0)"},
      {"writable by others", false, make(0, 0777), domain::CodePermission,
       "state directory " + dir + " is writable by other users"},
      {"a symbolic link to a good directory", false,
       [&] { ASSERT_EQ(::symlink(real.c_str(), dir.c_str()), 0); }, domain::CodePlatform,
       "state directory " + dir + " is a symbolic link"},
      {"a file", false, [&] { tmp.write("state", "x"); }, domain::CodePlatform,
       "state directory " + dir + " is not a directory"},
  };
  for (const auto& row : rows) {
    std::filesystem::remove_all(dir);
    row.prepare();
    if (row.sudo) {
      actAsSudo();
    } else {
      actAsRoot();
    }
    try {
      account::Session{"https://c", "", "", "at", "rt", 1}.save(dir);
      EXPECT_EQ(row.wantCode, 0) << row.name << ": accepted";
      EXPECT_EQ(ownerOf(dir + "/session.json").first, row.sudo ? user->uid() : 0u) << row.name;
    } catch (const domain::Error& e) {
      EXPECT_EQ(e.Code, row.wantCode) << row.name;
      EXPECT_EQ(e.Msg, row.wantMsg) << row.name;
      EXPECT_FALSE(e.Hint.empty()) << row.name;
      struct stat st;
      EXPECT_NE(::stat((real + "/session.json").c_str(), &st), 0) << row.name << ": written through the link";
      EXPECT_NE(::lstat((dir + "/session.json").c_str(), &st), 0) << row.name << ": written";
    }
  }
}

}  // namespace
