// Test helpers that set up real state on the lab control plane through the control-plane clients:
// accounts with sessions, registered devices, and a loopback URL where nothing listens.
#pragma once

#include <string>

#include "lab_control.hpp"
#include "tarnwick/account/identity.hpp"
#include "tarnwick/account/session.hpp"

namespace accounttest {

// A new account for `email` (invite, e-mailed code, verification) and its session.
account::Session newAccount(const testsupport::LabControl& lab, const std::string& email);

// A fresh identity registered under the session's account, with its ID and overlay address filled in.
account::Identity registerDevice(const account::Session& session, const std::string& name);

// "http://127.0.0.1:<port>" for a port that was just free: connections to it are refused.
std::string closedPortURL();

// The whole file, or "" when it cannot be read.
std::string fileText(const std::string& path);

}  // namespace accounttest
