// Storage of the process-wide settings; the release key and the download servers come from the build.
#include "tarnwick/cmd/settings.hpp"

namespace cmd {

const char* const ReleaseKey = TARNWICK_RELEASE_KEY;
const std::array<const char*, 4> downloadCandidates{TARNWICK_DOWNLOAD_US_PRIMARY, TARNWICK_DOWNLOAD_PRIMARY,
                                                    TARNWICK_DOWNLOAD_US_BACKUP, TARNWICK_DOWNLOAD_BACKUP};
bool jsonOut = false;
std::string stateFlag;

}  // namespace cmd
