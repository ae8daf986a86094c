// Putting a verified executable in place of the running one.
#pragma once

#include <string>
#include <string_view>

namespace update {

// The running executable's path as the system reports it, symbolic links resolved (the unresolved
// path when resolution fails). Throws std::system_error when the system cannot say.
std::string selfPath();

// Replaces `self` with `bytes` in one step through "<self>.new": any file left at that name is removed
// first (a symbolic link there is removed, never written through), the new file is created afresh
// with mode 0755, written whole and flushed to disk, then renamed over `self`, and the directory is
// flushed. A process already running `self` keeps its old image. Lacking the right to write there
// throws CodePermission "no permission to replace <self>"; any other failure is the system error, and
// the ".new" file does not outlive a failure.
void replaceExecutable(const std::string& self, std::string_view bytes);

}  // namespace update
