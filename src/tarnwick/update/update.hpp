// The update command: find the published release, verify it, put it in place of this executable and
// restart the resident tunnel daemon on it.
#pragma once

#include <string>

namespace update {

struct UpdateOptions {
  std::string url;     // pins one download server; empty: the built-in list
  std::string pubkey;  // release key in base64 instead of the built-in one
  bool allowDowngrade = false;
  bool check = false;  // only report whether a newer version exists
};

void runUpdate(const UpdateOptions& options);

// Stops a recorded tunnel daemon and starts it again, on the executable now in place, with the
// arguments it was started with. Nothing recorded, or no right to signal it: nothing to do.
void restartDaemonAfterUpdate();

}  // namespace update
