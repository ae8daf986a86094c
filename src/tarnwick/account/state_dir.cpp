// State directory resolution, including the sudo rule.
#include "tarnwick/account/state_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "tarnwick/cmd/settings.hpp"
#include "tarnwick/domain/errors.hpp"

namespace account {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

std::optional<std::string> sudoUserHome(const std::string& name) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  while (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return std::string(found->pw_dir);
}

std::string stateDir() {
  if (!cmd::stateFlag.empty()) return cmd::stateFlag;
  if (std::string fromEnv = env("TARNWICK_STATE_DIR"); !fromEnv.empty()) return fromEnv;
  std::string home = env("HOME");
  if (home.empty()) {
    throw domain::New(domain::CodePlatform, "cannot resolve a home directory for state").WithHint("pass --state explicitly");
  }
  if (std::string sudoUser = env("SUDO_USER"); !sudoUser.empty() && ::geteuid() == 0) {
    if (auto invokerHome = sudoUserHome(sudoUser)) home = *invokerHome;
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return (home == "/" ? "" : home) + "/.tarnwick";
}

}  // namespace account
