// The write-and-rename of the executable. The new file is made fresh rather than reusing whatever sits
// at "<self>.new": a leftover without execute bits, renamed over the program, would leave the user
// without a working one. It reaches the disk before the rename, so a crash cannot leave a partial file
// under the program's name.
#include "tarnwick/update/install.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "tarnwick/domain/errors.hpp"

namespace update {
namespace {

[[noreturn]] void fail(int code, const std::string& what, const std::string& self) {
  if (code == EACCES || code == EPERM) {
    throw domain::Error(domain::CodePermission, "no permission to replace " + self,
                        "re-run as `sudo tarnwick update` — the password sudo asks for is this computer's own login "
                        "password",
                        std::make_exception_ptr(base::systemError(code, what)));
  }
  throw base::systemError(code, what);
}

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void writeAll(int fd, std::string_view bytes, const std::string& path, const std::string& self) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, "write " + path, self);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string selfPath() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) throw base::systemError(errno, "find the running executable");
  const std::string reported(buffer, static_cast<std::size_t>(n));
  char resolved[PATH_MAX];
  if (::realpath(reported.c_str(), resolved) != nullptr) return resolved;
  return reported;
}

void replaceExecutable(const std::string& self, std::string_view bytes) {
  const std::string next = self + ".new";
  if (::unlink(next.c_str()) != 0 && errno != ENOENT) fail(errno, "remove " + next, self);

  // O_EXCL with O_CREAT never follows a symbolic link, even one created since the unlink; the mode is
  // set again because the umask may have taken bits from it.
  base::UniqueFd fd(::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
  if (!fd) fail(errno, "open " + next, self);
  try {
    if (::fchmod(fd.get(), 0755) != 0) fail(errno, "chmod " + next, self);
    writeAll(fd.get(), bytes, next, self);
    if (::fsync(fd.get()) != 0) fail(errno, "sync " + next, self);
    if (::close(fd.release()) != 0) fail(errno, "close " + next, self);
    if (::rename(next.c_str(), self.c_str()) != 0) throw base::systemError(errno, "rename " + next + " " + self);
  } catch (...) {
    ::unlink(next.c_str());
    throw;
  }

  // The rename itself lasts only once the directory has reached the disk. The program is in place by
  // now, so a directory that cannot be flushed does not undo the update.
  base::UniqueFd dirFd(::open(directoryOf(self).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd) (void)::fsync(dirFd.get());
}

}  // namespace update
