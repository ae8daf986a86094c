// File reading and the two write styles.
#include "platform/base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "platform/base/error.hpp"

namespace base {
namespace {

[[noreturn]] void fail(const std::string& op, const std::string& path) { throw systemError(errno, op + " " + path); }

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

}  // namespace

std::string readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("open", path);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      errno = saved;
      fail("read", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

void makeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return;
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

void writeFileInPlace(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail("open", path);
  try {
    writeAll(fd, data, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) fail("close", path);
}

AtomicFile::AtomicFile(const std::string& dir, const std::string& name) : finalPath_(dir + "/" + name) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    tempPath_ = finalPath_ + "." + std::to_string(random());
    fd_ = ::open(tempPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ >= 0) return;
    if (errno != EEXIST) break;
  }
  fail("open", tempPath_);
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(tempPath_.c_str());
}

void AtomicFile::commit(std::string_view data, mode_t mode) {
  if (::fchmod(fd_, mode) != 0) fail("chmod", tempPath_);
  writeAll(fd_, data, tempPath_);
  if (::fsync(fd_) != 0) fail("sync", tempPath_);
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) fail("close", tempPath_);
  if (::rename(tempPath_.c_str(), finalPath_.c_str()) != 0) fail("rename", tempPath_);
  committed_ = true;
}

void writeFileAtomic(const std::string& dir, const std::string& name, std::string_view data, mode_t mode) {
  AtomicFile file(dir, name);
  file.commit(data, mode);
}

}  // namespace base
