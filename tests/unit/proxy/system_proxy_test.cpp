// The desktop proxy setting against the real gsettings on a private session bus (the dconf service
// started by that bus, settings kept in a temporary folder), the path without a desktop session, and
// the settings programs' runner: another user's identity, an exact environment, the time limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/proxy/system/system_proxy.hpp"

namespace {

namespace fs = std::filesystem;

// getpwuid answers from static storage that a later lookup may overwrite, so the fields are copied
// into a DesktopUser here. The effective uid decides: a run as root describes root.
proxy::DesktopUser currentUser() {
  const passwd* pw = getpwuid(geteuid());
  return {pw->pw_uid, pw->pw_gid, pw->pw_name, pw->pw_dir};
}

class TempDir {
 public:
  // mkdtemp replaces the X's in place, so it needs the writable buffer of a named string. The path
  // then differs for each object, and tests running side by side don't share a folder.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tw-sysproxy-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  // Whatever still writes here has to stop first. The GNOME test declares its folder before its
  // bus, so the bus is destroyed, and waited for, before the folder goes.
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A session bus of its own, listening where the user's bus would be; activated services (dconf) get
// the bus's environment, so they keep their files in the test's folder.
class SessionBus {
 public:
  // The constructor returns once the daemon has printed its address or closed its output, so a
  // caller checks ready() and needs no sleep or retry before connecting.
  SessionBus(const std::string& socketPath, const std::vector<std::string>& env) {
    int out[2];
    // Close-on-exec keeps both original ends out of the daemon. The copy that dup2 puts on its
    // stdout doesn't carry the flag and is the one that survives execve.
    if (pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = {"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1",
                                     "--address=unix:path=" + socketPath};
    // The argument and environment arrays are built before the fork, leaving the child only dup2,
    // execve and _exit to call. They hold pointers into the strings, which must therefore outlive
    // the execve, and each ends in the null pointer it expects.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    std::vector<char*> envp;
    for (auto& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      execve(argv[0], argv.data(), envp.data());
      // Reached only when execve fails. _exit skips the test process's exit handlers in the child,
      // and its end closes the pipe, so the parent reads end of file and the address stays empty.
      _exit(127);
    }
    // The parent's own write end has to go before the read loop: while it is open, a daemon that
    // died without printing would never produce end of file.
    close(out[1]);
    // The address is printed once the socket listens.
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    close(out[0]);
  }
  ~SessionBus() {
    // The pid stays -1 when the pipe or the fork failed, and kill(-1) would signal every process
    // this user may signal. waitpid reaps the daemon, so it is gone before the folder is removed.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return !address_.empty(); }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

TEST(SystemProxy, NothingToSetWithoutSessionBus) {
  // An empty runtime root stands in for /run/user, so the result doesn't depend on a desktop
  // session on the machine running the test.
  TempDir runtime;
  proxy::SystemProxy sp(currentUser(), {.runtimeRoot = runtime.path()});
  const std::string line = sp.set(1080);
  EXPECT_EQ(line, "no desktop session for " + currentUser().name + " (no session bus at " + runtime.path() + "/" +
                      std::to_string(geteuid()) + "/bus): nothing to set");
  EXPECT_EQ(sp.desktop(), proxy::SystemProxy::Desktop::None);
  // An owner may call restore whether or not set found a desktop, so with nothing saved it has to
  // pass quietly.
  EXPECT_NO_THROW(sp.restore());
}

TEST(SystemProxy, GnomeSetThenRestoreOnRealGsettings) {
  const auto gsettings = proxy::findProgram("gsettings");
  if (!gsettings || !fs::exists("/usr/bin/dbus-daemon") || !fs::exists("/usr/libexec/dconf-service")) {
    GTEST_SKIP() << "needs gsettings (libglib2.0-bin), dbus-daemon (dbus) and dconf-service (dconf-service)";
  }
  TempDir root;
  const auto user = currentUser();
  // Options carry the root only; the user's folder is <root>/<uid> and the bus socket is "bus"
  // inside it, the path the first test sees in the message.
  const std::string runtime = root.path() + "/" + std::to_string(user.uid);
  const std::string config = root.path() + "/config";
  fs::create_directories(runtime);
  fs::create_directories(config);
  // create_directories leaves the mode to the umask, while a runtime directory is meant to be open
  // to its owner alone.
  chmod(runtime.c_str(), 0700);
  const std::vector<std::string> extra = {"XDG_CONFIG_HOME=" + config};
  // gsettings reads the dconf database file itself but writes through the service this bus starts.
  // Both sides need the same XDG_CONFIG_HOME, or a written value would not be read back, and the
  // real settings of the user could be touched.
  SessionBus bus(runtime + "/bus", {"HOME=" + user.home, "PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + runtime,
                                    "XDG_CONFIG_HOME=" + config});
  ASSERT_TRUE(bus.ready());

  const proxy::SystemProxyOptions options{.runtimeRoot = root.path(), .timeout = std::chrono::seconds(30), .extraEnv = extra};
  std::vector<std::string> env = {"HOME=" + user.home, "PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + runtime,
                                  "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus", "XDG_CONFIG_HOME=" + config};
  // Runs gsettings outside the class under test and returns the first line it prints. A failed
  // call is recorded with its stderr, and the test goes on.
  auto gs = [&](std::vector<std::string> args) {
    args.insert(args.begin(), *gsettings);
    const auto r = proxy::runAsUser(user, args, env, std::chrono::seconds(30));
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  };
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"org.gnome.system.proxy", "mode"},        {"org.gnome.system.proxy", "ignore-hosts"},
      {"org.gnome.system.proxy.http", "host"},   {"org.gnome.system.proxy.http", "port"},
      {"org.gnome.system.proxy.https", "host"},  {"org.gnome.system.proxy.https", "port"},
      {"org.gnome.system.proxy.socks", "host"},  {"org.gnome.system.proxy.socks", "port"},
  };
  // Values stay in the text form gsettings prints, so strings keep their single quotes ('auto')
  // and numbers have none (3128). The map's keys are "schema key".
  auto snapshot = [&] {
    std::map<std::string, std::string> values;
    for (const auto& [schema, key] : keys) values[schema + " " + key] = gs({"get", schema, key});
    return values;
  };
  // The user's own settings before the proxy starts: some changed from their defaults, some not.
  gs({"set", "org.gnome.system.proxy", "mode", "'auto'"});
  gs({"set", "org.gnome.system.proxy", "ignore-hosts", "['localhost', '10.0.0.0/8']"});
  gs({"set", "org.gnome.system.proxy.http", "host", "'corp-proxy.example'"});
  gs({"set", "org.gnome.system.proxy.http", "port", "3128"});
  const auto before = snapshot();
  ASSERT_EQ(before.at("org.gnome.system.proxy mode"), "'auto'");
  ASSERT_EQ(before.at("org.gnome.system.proxy.http port"), "3128");

  {
    // The scope ends the object's life before the last snapshot, which is what makes the
    // destructor's restore visible there.
    proxy::SystemProxy sp(user, options);
    EXPECT_EQ(sp.set(18080), "desktop proxy set to 127.0.0.1:18080 for " + user.name + " (GNOME)");
    EXPECT_EQ(sp.desktop(), proxy::SystemProxy::Desktop::Gnome);
    auto during = snapshot();
    EXPECT_EQ(during.at("org.gnome.system.proxy mode"), "'manual'");
    // The user's list of hosts that bypass the proxy has to survive while the proxy is on, not
    // only after the restore.
    EXPECT_EQ(during.at("org.gnome.system.proxy ignore-hosts"), before.at("org.gnome.system.proxy ignore-hosts"));
    for (const char* kind : {"http", "https", "socks"}) {
      const std::string schema = std::string("org.gnome.system.proxy.") + kind;
      EXPECT_EQ(during.at(schema + " host"), "'127.0.0.1'") << kind;
      EXPECT_EQ(during.at(schema + " port"), "18080") << kind;
    }
    sp.restore();
    // Compares the full map, so the https and socks keys, untouched by the setup above, must also
    // read as they did before.
    EXPECT_EQ(snapshot(), before);

    // Set again and leave the restore to the destructor, as an owner that fails on its way out would.
    sp.set(18081);
    // Proves the second set took effect; without it the final comparison would also hold if that
    // set had done nothing.
    EXPECT_EQ(gs({"get", "org.gnome.system.proxy.socks", "port"}), "18081");
  }
  EXPECT_EQ(snapshot(), before);
}

TEST(SystemProxy, ProgramsRunAsTheUserWithExactEnvironmentAndTimeLimit) {
  const auto id = proxy::findProgram("id");
  const auto env = proxy::findProgram("env");
  const auto sleep = proxy::findProgram("sleep");
  ASSERT_TRUE(id && env && sleep);
  auto user = currentUser();
  // Only root can take another identity. Run as root, the test switches to nobody and so exercises
  // the change; otherwise the programs run as the current user.
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    user = {nobody->pw_uid, nobody->pw_gid, nobody->pw_name, nobody->pw_dir};
  }
  const auto ids = proxy::runAsUser(user, {*id, "-u"}, {}, std::chrono::seconds(30));
  EXPECT_EQ(ids.status, 0);
  EXPECT_EQ(ids.out, std::to_string(user.uid) + "\n");
  const auto gid = proxy::runAsUser(user, {*id, "-g"}, {}, std::chrono::seconds(30));
  EXPECT_EQ(gid.out, std::to_string(user.gid) + "\n");
  // Only the groups of the user's account remain, none of this process's.
  const auto groups = proxy::runAsUser(user, {*id, "-G"}, {}, std::chrono::seconds(30));
  // With a name, id looks the groups up in the account database; without one it reports those the
  // process holds. Equal output means the caller's supplementary groups were replaced by the
  // account's.
  const auto own = proxy::runAsUser(user, {*id, "-G", user.name}, {}, std::chrono::seconds(30));
  EXPECT_EQ(groups.out, own.out);

  const auto printed = proxy::runAsUser(user, {*env}, {"HOME=/h", "A=b c"}, std::chrono::seconds(30));
  // The output equals the given list, in order and with the space kept: nothing is inherited from
  // this process, and not even a PATH is added.
  EXPECT_EQ(printed.out, "HOME=/h\nA=b c\n");

  // The sleep would last 30 s and the limit is 200 ms, so the status -1 comes from the time limit
  // and not from an exit code of the program.
  const auto late = proxy::runAsUser(user, {*sleep, "30"}, {}, std::chrono::milliseconds(200));
  EXPECT_EQ(late.status, -1);
  const auto failed = proxy::runAsUser(user, {*id, "--no-such-option"}, {}, std::chrono::seconds(30));
  EXPECT_NE(failed.status, 0);
  EXPECT_FALSE(failed.err.empty());
}

TEST(SystemProxy, InvokingUserIsTheOneSudoNames) {
  const char* saved[] = {std::getenv("SUDO_UID"), std::getenv("SUDO_USER")};
  // The values are copied because changing the environment may invalidate what getenv returned.
  // The old pointers serve afterwards only to tell an unset variable from an empty one.
  const std::string savedUid = saved[0] ? saved[0] : "";
  const std::string savedUser = saved[1] ? saved[1] : "";
  unsetenv("SUDO_UID");
  unsetenv("SUDO_USER");
  EXPECT_EQ(proxy::invokingUser()->uid, getuid());
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // Kept as a number, since the lookups made by invokingUser may overwrite the static record
    // behind the pointer.
    const uid_t nobodyUid = nobody->pw_uid;
    setenv("SUDO_USER", "nobody", 1);
    EXPECT_EQ(proxy::invokingUser()->uid, nobodyUid);
    setenv("SUDO_UID", std::to_string(nobodyUid).c_str(), 1);
    setenv("SUDO_USER", "root", 1);  // the number wins over the name
    const auto u = proxy::invokingUser();
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->uid, nobodyUid);
    // The name belongs to the account with that uid and is not taken from SUDO_USER, which says
    // root at this point.
    EXPECT_EQ(u->name, "nobody");
    unsetenv("SUDO_UID");
    unsetenv("SUDO_USER");
  }
  if (saved[0]) setenv("SUDO_UID", savedUid.c_str(), 1);
  if (saved[1]) setenv("SUDO_USER", savedUser.c_str(), 1);
}

}  // namespace
