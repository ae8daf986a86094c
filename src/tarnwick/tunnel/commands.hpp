// The device-side tunnel commands: connect, disconnect, autostart, the device status report and the
// device doctor.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tarnwick/agent/v1/local.pb.h"

namespace tunnel {

// The WireGuard interface that connect, disconnect, status and doctor use unless told otherwise.
inline constexpr const char* DefaultDevice = "tw0";

struct ConnectOptions {
  std::string device = DefaultDevice;
  std::string name;
  std::string workspace;
  bool foreground = false;
};

// What the daemon does with the routing profile on every cycle; none until an engine is wired in.
class RoutingStep;

// Refuses anyone but root, the way connect does: "<what> needs admin rights" (code 3) with a hint to
// re-run `tarnwick <commandLine>` under sudo, whose password is the computer's own.
void requireRoot(const std::string& what, const std::string& commandLine);

// `routing` also removes what a killed daemon's routing left behind, before anything else goes online.
void runConnect(const ConnectOptions& options, RoutingStep* routing = nullptr);
// Once the daemon is stopped, `removeRoutingLeftovers` removes what a killed daemon's routing left
// behind and says whether there was anything (RoutingStep::removeLeftovers).
void runDisconnect(const std::string& device, const std::function<bool()>& removeRoutingLeftovers = nullptr);
void runAutostart();

// The device status report; `profileLines` prints the network and routing lines when the profile
// loads (the routing policy owns that file).
void runDeviceStatus(const std::function<void()>& profileLines);

// Checks of the device doctor's that another part of the program owns, given the state directory;
// none when it has nothing to check.
using DoctorChecks = std::function<std::vector<tarnwick::agent::v1::Check>(const std::string& stateDir)>;

// The device doctor for interface `iface`; `capture` is asked after the tunnel checks, only while the
// daemon runs.
void runDeviceDoctor(const std::string& iface, const DoctorChecks& capture);

}  // namespace tunnel
