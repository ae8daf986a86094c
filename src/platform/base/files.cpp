// Bounded reads of regular files, atomic replacement, appending opens and work done as the folder's
// user, each working on descriptors so that a name swapped for a symbolic link mid-way is never
// followed.
#include "platform/base/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <random>
#include <thread>

#include "platform/base/error.hpp"

namespace base {
namespace {

class FileKindCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "file kind"; }
  std::string message(int code) const override {
    switch (static_cast<FileKindError>(code)) {
      case FileKindError::notRegular: return "not a regular file";
      case FileKindError::symbolicLink: return "is a symbolic link";
      case FileKindError::multipleLinks: return "has more than one link";
      case FileKindError::foreignOwner: return "belongs to another user";
    }
    return "unexpected kind of file";
  }
};

[[noreturn]] void fail(const std::string& op, const std::string& path) { throw systemError(errno, op + " " + path); }

[[noreturn]] void failKind(FileKindError kind, const std::string& op, const std::string& path) {
  throw std::system_error(std::error_code(static_cast<int>(kind), fileKindCategory()), op + " " + path);
}

// Refuses what is not a regular file: a directory with its errno text, anything else by kind.
void requireRegular(const struct stat& st, const std::string& op, const std::string& path) {
  if (S_ISREG(st.st_mode)) return;
  if (S_ISDIR(st.st_mode)) throw systemError(EISDIR, op + " " + path);
  failKind(S_ISLNK(st.st_mode) ? FileKindError::symbolicLink : FileKindError::notRegular, op, path);
}

// An open failure, said in terms of the entry when the entry itself is why: with O_NOFOLLOW a
// symbolic link gives ELOOP (ENOTDIR when a directory was asked for), and a FIFO opened for writing
// without blocking gives ENXIO.
[[noreturn]] void failOpen(int dirFd, const std::string& name, const std::string& path) {
  const int saved = errno;
  struct stat st;
  if ((saved == ELOOP || saved == ENXIO || saved == ENOTDIR) && ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    requireRegular(st, "open", path);
  }
  errno = saved;
  fail("open", path);
}

void writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// What a file opened for writing in a folder must be: a regular file under this one name, and the
// user's own when the work is done for a user.
void requireWritable(int fd, const std::optional<FileOwner>& owner, const std::string& op, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) fail("stat", path);
  requireRegular(st, op, path);
  if (st.st_nlink > 1) failKind(FileKindError::multipleLinks, op, path);
  if (owner && st.st_uid != owner->uid) failKind(FileKindError::foreignOwner, op, path);
}

// Whether the entry `name` in the directory is the file open on fd.
bool namesFile(int dirFd, const std::string& name, int fd) {
  struct stat named, held;
  return ::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &held) == 0 &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

// Removes the temporary file `name` that a writer left behind when it was cut short (killed, out of
// room) before it renamed or removed it. A live writer holds a lock on its temporary file for as long
// as the name is its own, so a regular file there that can be locked is abandoned; it is removed only
// while that file is still the one at the name.
bool removeAbandoned(int dirFd, const std::string& name) {
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  const UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && namesFile(dirFd, name, fd.get()) &&
         ::unlinkat(dirFd, name.c_str(), 0) == 0;
}

// The temporary file beside the final name, created exclusively: O_EXCL never follows a symbolic
// link, so whatever already stands at a candidate name only makes the next candidate be tried, except
// an abandoned "<name>.tmp", which is removed first. The file stays locked until it is renamed or
// removed.
class TempFile {
 public:
  TempFile(int dirFd, const std::string& dir, const std::string& name, mode_t mode) : dirFd_(dirFd) {
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      name_ = name + ".tmp" + (attempt == 0 ? "" : '.' + std::to_string(random()));
      path_ = dir + "/" + name_;
      fd_.reset(::openat(dirFd, name_.c_str(), flags, mode));
      if (!fd_ && errno == EEXIST && attempt == 0) {
        if (removeAbandoned(dirFd, name_)) {
          fd_.reset(::openat(dirFd, name_.c_str(), flags, mode));
        } else {
          errno = EEXIST;
        }
      }
      if (!fd_) {
        if (errno != EEXIST) break;
        continue;
      }
      // Another writer removing what it took for abandoned may have locked or removed this file
      // between its creation and the lock: then the name is not this writer's, and the next is tried.
      if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0 && namesFile(dirFd, name_, fd_.get())) return;
      fd_.reset();
      errno = EEXIST;
    }
    fail("open", path_);
  }
  ~TempFile() {
    if (!renamed_) ::unlinkat(dirFd_, name_.c_str(), 0);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  void write(std::string_view data, mode_t mode) {
    if (::fchmod(fd_.get(), mode) != 0) fail("chmod", path_);
    writeAll(fd_.get(), data, path_);
    if (::fsync(fd_.get()) != 0) fail("sync", path_);
  }

  void renameTo(const std::string& name) {
    if (::renameat(dirFd_, name_.c_str(), dirFd_, name.c_str()) != 0) fail("rename", path_);
    renamed_ = true;
    // Closed, and so unlocked, only once the temporary name is no longer this writer's.
    if (::close(fd_.release()) != 0) fail("close", path_);
  }

 private:
  int dirFd_;
  std::string name_;
  std::string path_;
  UniqueFd fd_;
  bool renamed_ = false;
};

}  // namespace

const std::error_category& fileKindCategory() {
  static const FileKindCategory category;
  return category;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

UniqueFd openRegular(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) failOpen(AT_FDCWD, path, path);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) fail("stat", path);
  requireRegular(st, "read", path);
  return fd;
}

std::string readFile(const std::string& path, std::size_t maxBytes) {
  const UniqueFd fd = openRegular(path);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) fail("stat", path);
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > maxBytes) throw systemError(EFBIG, "read " + path);

  // The file may grow while it is read: reading stops one byte past the limit to tell.
  std::string out;
  char buf[16384];
  while (out.size() <= maxBytes) {
    const size_t want = std::min(sizeof buf, maxBytes + 1 - out.size());
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("read", path);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
  throw systemError(EFBIG, "read " + path);
}

void makeDirs(const std::string& path, mode_t mode, const std::optional<FileOwner>& owner) {
  if (path.empty()) return;
  const ScopedFsIdentity as(owner);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    errno = ENOTDIR;
    fail("mkdir", path);
  }
  auto slash = path.find_last_of('/', path.size() > 1 ? path.size() - 2 : 0);
  if (slash != std::string::npos && slash > 0) makeDirs(path.substr(0, slash), mode);
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) fail("mkdir", path);
}

void removeFile(const std::string& path, const std::optional<FileOwner>& owner) {
  const ScopedFsIdentity as(owner);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail("remove", path);
}

void writeFileInPlace(const std::string& path, std::string_view data, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) fail("open", path);
  writeAll(fd.get(), data, path);
  if (::close(fd.release()) != 0) fail("close", path);
}

void writeFileAtomic(const std::string& dir, const std::string& name, std::string_view data, mode_t mode,
                     std::optional<FileOwner> owner) {
  const std::string path = dir + "/" + name;
  const ScopedFsIdentity as(owner);
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirFd) failOpen(AT_FDCWD, dir, dir);

  TempFile temp(dirFd.get(), dir, name, mode);
  temp.write(data, mode);
  // rename() would replace a symbolic link rather than follow it, but a link (or a folder) standing
  // at the name is something the user put there: it is reported, not silently replaced.
  struct stat st;
  if (::fstatat(dirFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    requireRegular(st, "write", path);
  } else if (errno != ENOENT) {
    fail("stat", path);
  }
  temp.renameTo(name);
  // The rename itself reaches the disk with the directory. Some file systems cannot flush a
  // directory; the file is in place either way, so that failure is not reported.
  (void)::fsync(dirFd.get());
}

UniqueFd openAppend(const std::string& path, mode_t mode, std::optional<FileOwner> owner) {
  const ScopedFsIdentity as(owner);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (!fd) failOpen(AT_FDCWD, path, path);
  requireWritable(fd.get(), owner, "open", path);
  // Writes to the log block as writes to any regular file do.
  if (::fcntl(fd.get(), F_SETFL, O_APPEND) != 0) fail("fcntl", path);
  if (::fchmod(fd.get(), mode) != 0) fail("chmod", path);
  return fd;
}

UniqueFd lockFile(const std::string& path, std::chrono::milliseconds patience, mode_t mode,
                  std::optional<FileOwner> owner) {
  constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const ScopedFsIdentity as(owner);
  // Only a file this call creates gets its mode set: an existing one needs no more than reading to be
  // locked.
  UniqueFd fd(::open(path.c_str(), flags | O_CREAT | O_EXCL, mode));
  const bool created = static_cast<bool>(fd);
  if (!created && errno == EEXIST) fd.reset(::open(path.c_str(), flags));
  if (!fd) failOpen(AT_FDCWD, path, path);
  requireWritable(fd.get(), {}, "open", path);
  if (created && ::fchmod(fd.get(), mode) != 0) fail("chmod", path);

  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) fail("lock", path);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fd;
}

}  // namespace base
