// Control of the resident tunnel daemon from other invocations of the program, through the files it
// keeps in the state directory.
#pragma once

#include <string>

namespace tunnel {

// True when "wg.pid" in `dir` holds, white space aside, a positive decimal process ID and that process
// exists (signal 0 succeeds, or fails only because the caller may not signal it).
bool daemonRunning(const std::string& dir);

}  // namespace tunnel
