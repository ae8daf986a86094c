// Per-thread file-system identity through the raw system calls: the C library's wrappers of
// setgroups apply to every thread of the process, which a daemon working for one user on one thread
// must not do.
#include "platform/base/fs_identity.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/error.hpp"

namespace base {
namespace {

long threadSetGroups(const std::vector<gid_t>& groups) {
  return ::syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data());
}

// setfsuid and setfsgid report no errors; asking again with an impossible value reads the one in force.
uid_t currentFsUid() { return static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1))); }
gid_t currentFsGid() { return static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1))); }

}  // namespace

ScopedFsIdentity::ScopedFsIdentity(const std::optional<FileOwner>& owner) {
  if (!owner || ::geteuid() != 0) return;
  uid_ = currentFsUid();
  gid_ = currentFsGid();
  const int count = ::getgroups(0, nullptr);
  if (count < 0) throw systemError(errno, "read supplementary groups");
  groups_.resize(static_cast<std::size_t>(count));
  if (count > 0 && ::getgroups(count, groups_.data()) < 0) throw systemError(errno, "read supplementary groups");

  // Groups first: changing them needs the capabilities that a non-zero fsuid takes away.
  if (threadSetGroups(owner->groups) != 0) throw systemError(errno, "take on the groups of uid " + std::to_string(owner->uid));
  ::syscall(SYS_setfsgid, owner->gid);
  ::syscall(SYS_setfsuid, owner->uid);
  if (currentFsGid() != owner->gid || currentFsUid() != owner->uid) {
    restore();
    throw systemError(EPERM, "take on the file identity of uid " + std::to_string(owner->uid));
  }
  active_ = true;
}

ScopedFsIdentity::~ScopedFsIdentity() {
  if (active_) restore();
}

void ScopedFsIdentity::restore() {
  // The fsuid first, which gives the file capabilities back, then what needed them.
  ::syscall(SYS_setfsuid, uid_);
  ::syscall(SYS_setfsgid, gid_);
  threadSetGroups(groups_);
}

}  // namespace base
