// Putting a verified executable in place of the running one.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/files.hpp"

namespace update {

// The running executable's path as the system reports it, symbolic links resolved (the unresolved
// path when resolution fails). Throws std::system_error when the system cannot say.
std::string selfPath();

// A new executable written next to `self` as it arrives, at "<self>.new", then put in place of `self`
// in one step. Any file left at that name is removed first (a symbolic link there is removed, never
// written through) and the new file is created afresh, exclusively, readable by its owner only until
// install() gives it mode 0755. Lacking the right to create it throws CodePermission "no permission
// to replace <self>"; any other failure is the system error. Unless installed, the file is removed
// when the object goes, so it does not outlive a failure.
class StagedExecutable {
 public:
  explicit StagedExecutable(std::string self);
  ~StagedExecutable();
  StagedExecutable(const StagedExecutable&) = delete;
  StagedExecutable& operator=(const StagedExecutable&) = delete;

  // Appends `bytes` to the new file.
  void write(std::string_view bytes);

  // Gives the new file mode 0755, flushes it to disk, renames it over `self` and flushes the
  // directory. A process already running `self` keeps its old image.
  void install();

 private:
  std::string self_;
  std::string path_;
  base::UniqueFd fd_;
  bool installed_ = false;
};

}  // namespace update
