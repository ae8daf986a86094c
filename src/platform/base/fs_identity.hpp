// File work done with another user's rights: root working in a user's folder takes on that user's
// file-system identity (fsuid, fsgid, supplementary groups) on the calling thread only, so that the
// kernel itself decides what may be opened, created or removed there, links are judged as for that
// user, and whatever is made belongs to that user from the start.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

namespace base {

// Whose rights a file operation runs with: a user, their primary group and every group they are in.
struct FileOwner {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};

// While alive, the calling thread's file system identity is `owner`'s; on destruction the thread's
// own comes back. Nothing changes when `owner` is absent, or when the thread is not privileged
// (only root may take on another identity). Other threads are never affected. Throws
// std::system_error when the identity cannot be taken.
class ScopedFsIdentity {
 public:
  explicit ScopedFsIdentity(const std::optional<FileOwner>& owner);
  ~ScopedFsIdentity();
  ScopedFsIdentity(const ScopedFsIdentity&) = delete;
  ScopedFsIdentity& operator=(const ScopedFsIdentity&) = delete;

 private:
  void restore();

  bool active_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::vector<gid_t> groups_;
};

}  // namespace base
