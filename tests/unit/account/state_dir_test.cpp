// Which state directory an invocation uses: flag, environment, home, and the sudo invoker's home.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "tarnwick/account/state_dir.hpp"
#include "tarnwick/cmd/settings.hpp"
#include "tarnwick/domain/errors.hpp"

namespace {

struct EnvCase {
  const char* name;
  std::string flag;
  const char* stateEnv;
  const char* home;
  const char* sudoUser;
  std::string want;  // empty: an error is expected
};

void setOrUnset(const char* name, const char* value) {
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

TEST(StateDir, Resolution) {
  const bool root = ::geteuid() == 0;
  const std::string rootHome = account::sudoUserHome("root").value_or("");
  const EnvCase cases[] = {
      {"flag wins, used as given", "/tmp/s", "/tmp/e", "/home/a", nullptr, "/tmp/s"},
      {"environment used as given", "", "/tmp/e", "/home/a", nullptr, "/tmp/e"},
      {"home joined with .tarnwick", "", nullptr, "/home/a", nullptr, "/home/a/.tarnwick"},
      {"trailing slash of home", "", "", "/home/a/", nullptr, "/home/a/.tarnwick"},
      {"no home", "", nullptr, nullptr, nullptr, ""},
      {"no home, even under sudo", "", nullptr, nullptr, "root", ""},
      {"unknown sudo user keeps own home", "", nullptr, "/home/a", "no-such-user-tw", "/home/a/.tarnwick"},
      {"sudo user's home when running as root", "", nullptr, "/home/a", "root",
       root ? rootHome + "/.tarnwick" : "/home/a/.tarnwick"},
  };
  for (const auto& c : cases) {
    cmd::stateFlag = c.flag;
    setOrUnset("TARNWICK_STATE_DIR", c.stateEnv);
    setOrUnset("HOME", c.home);
    setOrUnset("SUDO_USER", c.sudoUser);
    if (c.want.empty()) {
      try {
        account::stateDir();
        ADD_FAILURE() << c.name << ": no error";
      } catch (const domain::Error& e) {
        EXPECT_EQ(e.Code, domain::CodePlatform) << c.name;
        EXPECT_STREQ(e.what(), "cannot resolve a home directory for state (pass --state explicitly)") << c.name;
      }
    } else {
      EXPECT_EQ(account::stateDir(), c.want) << c.name;
    }
  }
  cmd::stateFlag.clear();
}

TEST(StateDir, SudoUserHome) {
  EXPECT_FALSE(account::sudoUserHome("no-such-user-tw").has_value());
  EXPECT_EQ(account::sudoUserHome("root").value_or(""), "/root");
}

}  // namespace
