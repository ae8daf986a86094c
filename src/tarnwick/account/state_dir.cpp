// State directory resolution, including the sudo rule, and handing root-made files back to the sudo
// invoker.
#include "tarnwick/account/state_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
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

// A decimal ID from the environment; absent when unset or not a whole number.
template <class Id>
std::optional<Id> envId(const char* name) {
  std::string text = env(name);
  Id value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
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

void chownToInvoker(const std::vector<std::string>& paths) {
  if (::geteuid() != 0) return;
  auto uid = envId<uid_t>("SUDO_UID");
  auto gid = envId<gid_t>("SUDO_GID");
  if (!uid || !gid || *uid == 0) return;
  for (const auto& path : paths) {
    while (::chown(path.c_str(), *uid, *gid) != 0 && errno == EINTR) {
    }
  }
}

}  // namespace account
