// State directory resolution, including the sudo rule, the invoking user to hand root-made files to,
// and the creation and ownership checks of the directory itself.
#include "tarnwick/account/state_dir.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "tarnwick/cmd/settings.hpp"
#include "tarnwick/cmd/text.hpp"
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

// Every group `uid` is in, from the system's user and group databases; the primary group alone when
// the user is unknown there.
std::vector<gid_t> groupsOf(uid_t uid, gid_t primary) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
  if (found == nullptr) return {primary};
  std::vector<gid_t> groups(32);
  for (;;) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(found->pw_name, primary, groups.data(), &count) >= 0) {
      groups.resize(static_cast<size_t>(count));
      return groups;
    }
    groups.resize(static_cast<size_t>(count) > groups.size() ? static_cast<size_t>(count) : groups.size() * 2);
  }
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

std::optional<base::FileOwner> invokerOwner() {
  if (::geteuid() != 0) return std::nullopt;
  auto uid = envId<uid_t>("SUDO_UID");
  auto gid = envId<gid_t>("SUDO_GID");
  if (!uid || !gid || *uid == 0) return std::nullopt;
  return base::FileOwner{*uid, *gid, groupsOf(*uid, *gid)};
}

void ensureStateDir(const std::string& given) {
  std::string dir = given;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const auto owner = invokerOwner();
  const auto systemFailure = [&](const std::string& op, const std::string& path) {
    return domain::New(domain::CodePlatform, std::string("create state dir: ") + base::systemError(errno, op + " " + path).what());
  };

  const uid_t uid = owner ? owner->uid : ::geteuid();
  const gid_t gid = owner ? owner->gid : ::getegid();
  const auto refuseForeign = [&](const struct stat& found) {
    if (found.st_uid == uid) return;
    throw domain::New(domain::CodePermission,
                      "state directory " + cmd::shown(dir) + " belongs to another user (uid " + std::to_string(found.st_uid) + ")")
        .WithHint("pass --state with a directory of your own, or take this one back with `sudo chown -R " +
                  std::to_string(uid) + ":" + std::to_string(gid) + " " + cmd::shown(dir) + "`");
  };

  // Made and opened with the invoker's own rights: a folder they could not make is not made, and
  // nothing needs handing over afterwards.
  const base::ScopedFsIdentity as(owner);
  bool created = false;
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    // ENOTDIR: a parent is not a directory, which creating the parents reports by name.
    if (errno != ENOENT && errno != ENOTDIR) throw systemFailure("stat", dir);
    if (const size_t slash = dir.find_last_of('/'); slash != std::string::npos && slash > 0) {
      try {
        base::makeDirs(dir.substr(0, slash), 0700);
      } catch (const std::system_error& e) {
        throw domain::New(domain::CodePlatform, std::string("create state dir: ") + e.what());
      }
    }
    if (::mkdir(dir.c_str(), 0700) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      throw systemFailure("mkdir", dir);
    }
  }

  // Everything from here on looks at the directory through one descriptor, so a name swapped for a
  // link after the checks is not what gets checked.
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // With O_NOFOLLOW a link gives ELOOP or ENOTDIR; the entry itself says which case this is.
    const int openErrno = errno;
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      throw domain::New(domain::CodePlatform, "state directory " + cmd::shown(dir) + " is a symbolic link")
          .WithHint("pass --state with the directory it points to, or replace the link with a directory");
    }
    if (openErrno == ENOTDIR) {
      throw domain::New(domain::CodePlatform, "state directory " + cmd::shown(dir) + " is not a directory")
          .WithHint("move it out of the way, or pass --state with another directory");
    }
    // Someone else's owner-only folder cannot be opened with the invoker's rights.
    if (openErrno == EACCES && ::lstat(dir.c_str(), &st) == 0) refuseForeign(st);
    errno = openErrno;
    throw systemFailure("open", dir);
  }
  if (created) {
    // mkdir's mode passed through the umask; the directory is owner-only whatever it is.
    if (::fchmod(fd.get(), 0700) != 0) throw systemFailure("chmod", dir);
  }
  if (::fstat(fd.get(), &st) != 0) throw systemFailure("stat", dir);

  refuseForeign(st);
  if ((st.st_mode & 022) != 0) {
    throw domain::New(domain::CodePermission, "state directory " + cmd::shown(dir) + " is writable by other users")
        .WithHint("make it owner-only with `chmod 700 " + cmd::shown(dir) + "`");
  }
}

base::UniqueFd lockStateDir(const std::string& dir, std::chrono::milliseconds patience) {
  ensureStateDir(dir);
  const std::string path = dir + "/state.lock";
  try {
    return base::lockFile(path, patience, 0600, invokerOwner());
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::operation_would_block) {
      throw domain::New(domain::CodePlatform, "state directory " + cmd::shown(dir) + " is busy: another tarnwick command holds its lock")
          .WithHint("nothing was saved; try again once it has finished");
    }
    throw domain::New(domain::CodePlatform, std::string("lock state dir: ") + e.what());
  }
}

}  // namespace account
