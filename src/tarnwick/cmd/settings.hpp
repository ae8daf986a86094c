// Process-wide settings of the command program: the build's version, and the values of the flags that
// every command shares (--json and --state).
#pragma once

#include <string>

namespace cmd {

// The program version, a build setting.
extern const std::string Version;

// Set by the persistent --json flag; read only by emit.
extern bool jsonOut;

// The one variable behind every --state flag.
extern std::string stateFlag;

}  // namespace cmd
