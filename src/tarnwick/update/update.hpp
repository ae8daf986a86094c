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

// Stops every recorded tunnel daemon and starts it again, on the executable now in place, as it was
// launched. Nothing recorded, or not root: nothing to do.
void restartDaemonAfterUpdate();

}  // namespace update
