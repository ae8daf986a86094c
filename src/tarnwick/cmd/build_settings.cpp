// What the build sets: the version, the release key and the download servers. An object of its own, so
// that a second link of the program with other values (a test build) costs this one small file.
#include "tarnwick/cmd/settings.hpp"

namespace cmd {

const std::string Version = TARNWICK_VERSION;
const char* const ReleaseKey = TARNWICK_RELEASE_KEY;
const std::array<const char*, 4> downloadCandidates{TARNWICK_DOWNLOAD_US_PRIMARY, TARNWICK_DOWNLOAD_PRIMARY,
                                                    TARNWICK_DOWNLOAD_US_BACKUP, TARNWICK_DOWNLOAD_BACKUP};

}  // namespace cmd
