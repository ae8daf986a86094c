// Storage of the flags' process-wide settings; what the build sets lives in build_settings.cpp.
#include "tarnwick/cmd/settings.hpp"

namespace cmd {

bool jsonOut = false;
std::string stateFlag;

}  // namespace cmd
