// Storage of the process-wide settings; the version comes from the build.
#include "tarnwick/cmd/settings.hpp"

namespace cmd {

const std::string Version = TARNWICK_VERSION;
bool jsonOut = false;
std::string stateFlag;

}  // namespace cmd
