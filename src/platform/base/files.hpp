// How the program reads and writes its files without trusting what it finds at a name: bounded reads
// of regular files only, atomic replacement through an exclusively created temporary file, log files
// opened for appending, and work in another user's folder done with that user's rights. Failures are
// std::system_error values whose text names the operation and the path ("open /x/y: permission denied").
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/base/fs_identity.hpp"

namespace base {

// Refusals of a file for what it is rather than for a system call's failure; their texts read like
// errno texts ("open /x: is a symbolic link"). A file with more than one name could be any other file
// of the system linked into the folder, and one that belongs to someone else than the user the work
// is done for was not made by the program: neither is written to.
enum class FileKindError { notRegular = 1, symbolicLink, multipleLinks, foreignOwner };
const std::error_category& fileKindCategory();

// Far above any file the program keeps, yet small enough that a runaway file cannot exhaust memory.
inline constexpr std::size_t DefaultReadLimit = std::size_t{16} << 20;

// The whole of a regular file of at most `maxBytes` bytes. Never follows a symbolic link at `path`
// and never blocks on a FIFO or device. Throws std::system_error: "open <path>: ..." (a symbolic link
// gives FileKindError::symbolicLink), "read <path>: is a directory", "read <path>: not a regular file",
// "read <path>: file too large" (EFBIG), or the system's own errno text.
std::string readFile(const std::string& path, std::size_t maxBytes = DefaultReadLimit);

// Creates `path` and any missing parents with `mode`; existing directories are left as they are.
// With `owner`, as that user (ScopedFsIdentity): a folder they could not make is not made.
void makeDirs(const std::string& path, mode_t mode, const std::optional<FileOwner>& owner = {});

// Removes the file `path` (absent is fine), as `owner` when given. Throws std::system_error.
void removeFile(const std::string& path, const std::optional<FileOwner>& owner = {});

// Creates the file with `mode` when absent; otherwise truncates it and rewrites it, keeping its mode
// and owner. For files the program does not keep as state (fixtures, outputs the user asked for).
void writeFileInPlace(const std::string& path, std::string_view data, mode_t mode);

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The regular file at `path` opened for reading, with readFile's rules and errors but no size limit:
// for reading a file of any length piece by piece.
UniqueFd openRegular(const std::string& path);

// Replaces "<dir>/<name>" atomically. The directory is opened once, without following a symbolic
// link at its own name, and every step works relative to it. A temporary file "<name>.tmp" (when that
// name is taken, "<name>.tmp.<random digits>") is created exclusively with `mode`, never through a
// symbolic link; its mode is set to `mode` whatever the umask, it is written, flushed to stable
// storage and renamed over the final name, which must be absent or a regular file: a symbolic link there is refused ("write <path>: is a symbolic link") and left as it
// is. The temporary file is locked while it is written and never outlives a failure; one left
// behind by a writer that was killed (no longer locked) is removed by the next write. With `owner`,
// all of it is done as that user (ScopedFsIdentity), so the file is theirs. Throws std::system_error.
void writeFileAtomic(const std::string& dir, const std::string& name, std::string_view data, mode_t mode,
                     std::optional<FileOwner> owner = {});

// Opens `path` for appending (a log): created with exactly `mode` when missing, never through a
// symbolic link, regular files with one link only (a FIFO is refused, not waited on, and so is a hard
// link to any other file), its mode set to `mode`. With `owner`, opened as that user
// (ScopedFsIdentity) and refused when the file is not theirs. Throws std::system_error
// ("open <path>: ...").
UniqueFd openAppend(const std::string& path, mode_t mode, std::optional<FileOwner> owner = {});

// Takes an exclusive advisory lock (flock) on the file `path`, which is created with exactly `mode`
// when missing; never through a symbolic link, regular files with one link only, opened as `owner`
// when given (ScopedFsIdentity). Waits up to
// `patience` for another holder to let go. The lock lasts as long as the returned descriptor. Throws
// std::system_error: EWOULDBLOCK ("lock <path>: resource temporarily unavailable") when the wait ran
// out, otherwise as openAppend.
UniqueFd lockFile(const std::string& path, std::chrono::milliseconds patience, mode_t mode,
                  std::optional<FileOwner> owner = {});

}  // namespace base
