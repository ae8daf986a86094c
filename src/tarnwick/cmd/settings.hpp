// Process-wide settings of the command program: what the build sets (version, release key, download
// servers), and the values of the flags that every command shares (--json and --state).
#pragma once

#include <array>
#include <string>

namespace cmd {

// The program version (this and the next two are defined in build_settings.cpp).
extern const std::string Version;

// The publisher's Ed25519 release key in standard base64; empty in a local build.
extern const char* const ReleaseKey;

// The download servers' base URLs in the order they are tried: the US mirror and the
// main server on the service's own domain, then the same two on the backup domain.
extern const std::array<const char*, 4> downloadCandidates;

// Set by the persistent --json flag; read only by emit.
extern bool jsonOut;

// The one variable behind every --state flag.
extern std::string stateFlag;

}  // namespace cmd
