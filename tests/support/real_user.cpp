// A temporary system user, and environment variables restored after a test.
#include "real_user.hpp"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "process.hpp"

namespace testsupport {
namespace {

// Runs useradd or userdel, again while another test process holds the user database's lock (test
// binaries run in parallel).
ProcessResult withUserDatabase(const std::vector<std::string>& command) {
  ProcessResult result;
  for (int attempt = 0; attempt < 50; ++attempt) {
    result = runProcess(command[0], {command.begin() + 1, command.end()});
    // Only a failure that mentions the lock is tried again, up to 50 times with 100 ms between;
    // other failures go straight back to the caller.
    if (result.status == 0 || result.err.find("cannot lock") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return result;
}

std::string freshName() {
  // The pid separates parallel test processes and the counter separates users within one: process
  // 812 makes "twtest812x0", then "twtest812x1".
  static std::atomic<int> counter{0};
  return "twtest" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
}

}  // namespace

RealUser::RealUser(const std::string& home) : name_(freshName()) {
  auto added = withUserDatabase({"useradd", "-M", "-d", home, "-s", "/usr/sbin/nologin", name_});
  if (added.status != 0) throw std::runtime_error("useradd: " + added.err);
  struct passwd* pw = ::getpwnam(name_.c_str());
  if (!pw) throw std::runtime_error("the new user is not in the user database");
  // The ids are copied at once, because getpwnam's result may be overwritten by a later lookup.
  uid_ = pw->pw_uid;
  gid_ = pw->pw_gid;
}

RealUser::~RealUser() { withUserDatabase({"userdel", name_}); }

EnvGuard::~EnvGuard() {
  for (const auto& [name, value] : saved_) {
    // An empty optional means the variable did not exist before, so it is removed rather than set
    // to an empty string.
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void EnvGuard::set(const std::string& name, const char* value) {
  // Only the first change of a name saves its value. Setting A to "1" and then "2" still restores
  // what A held before both.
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

}  // namespace testsupport
