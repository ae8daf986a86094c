// The program version, from the build.
#include "tarnwick/cmd/settings.hpp"

namespace cmd {

const std::string Version = TARNWICK_VERSION;

}  // namespace cmd
