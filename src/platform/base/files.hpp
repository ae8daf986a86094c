// The two ways the program writes files: in place with a mode, and atomically through a temporary
// file that is flushed to disk and renamed over the target. Failures are std::system_error values
// whose text names the operation and the path ("open /x/y: permission denied").
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace base {

// The whole file. Throws std::system_error ("open <path>: ..." or "read <path>: ...").
std::string readFile(const std::string& path);

// Creates `path` and any missing parents with `mode`; existing directories are left as they are.
void makeDirs(const std::string& path, mode_t mode);

// Creates the file with `mode` when absent; otherwise truncates it and rewrites it, keeping its mode
// and owner.
void writeFileInPlace(const std::string& path, std::string_view data, mode_t mode);

// A temporary file beside its final name; removed on destruction unless committed.
class AtomicFile {
 public:
  // Creates "<dir>/<name>.<random digits>". Throws std::system_error.
  AtomicFile(const std::string& dir, const std::string& name);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Sets `mode`, writes `data`, flushes it to stable storage, closes it and renames it to
  // "<dir>/<name>", replacing any previous file. Throws std::system_error.
  void commit(std::string_view data, mode_t mode);

  const std::string& tempPath() const { return tempPath_; }

 private:
  std::string finalPath_;
  std::string tempPath_;
  int fd_ = -1;
  bool committed_ = false;
};

// AtomicFile in one call.
void writeFileAtomic(const std::string& dir, const std::string& name, std::string_view data, mode_t mode);

}  // namespace base
