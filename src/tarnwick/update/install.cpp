// The write-and-rename of the executable. The new file is made fresh rather than reusing whatever sits
// at "<self>.new": a leftover without execute bits, renamed over the program, would leave the user
// without a working one. It takes the download as it arrives, becomes executable only once complete,
// and reaches the disk before the rename, so a crash cannot leave a partial file under the program's
// name.
#include "tarnwick/update/install.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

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

StagedExecutable::StagedExecutable(std::string self) : self_(std::move(self)), path_(self_ + ".new") {
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) fail(errno, "remove " + path_, self_);
  // O_EXCL with O_CREAT never follows a symbolic link, even one created since the unlink.
  fd_ = base::UniqueFd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd_) fail(errno, "open " + path_, self_);
}

StagedExecutable::~StagedExecutable() {
  if (!installed_) ::unlink(path_.c_str());
}

void StagedExecutable::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::systemError(errno, "write " + path_);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void StagedExecutable::install() {
  // The mode is set here rather than at creation, where the umask could take bits from it.
  if (::fchmod(fd_.get(), 0755) != 0) throw base::systemError(errno, "chmod " + path_);
  if (::fsync(fd_.get()) != 0) throw base::systemError(errno, "sync " + path_);
  if (::close(fd_.release()) != 0) throw base::systemError(errno, "close " + path_);
  if (::rename(path_.c_str(), self_.c_str()) != 0) throw base::systemError(errno, "rename " + path_ + " " + self_);
  installed_ = true;

  // The rename itself lasts only once the directory has reached the disk. The program is in place by
  // now, so a directory that cannot be flushed does not undo the update.
  base::UniqueFd dirFd(::open(directoryOf(self_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd) (void)::fsync(dirFd.get());
}

}  // namespace update
