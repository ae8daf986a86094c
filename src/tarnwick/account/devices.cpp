// Device listing and revocation with the session token.
#include "tarnwick/account/devices.hpp"

#include "tarnwick/account/control_clients.hpp"
#include "tarnwick/account/identity.hpp"
#include "tarnwick/account/listing.hpp"
#include "tarnwick/account/print.hpp"
#include "tarnwick/account/remote_err.hpp"
#include "tarnwick/account/session.hpp"
#include "tarnwick/account/state_dir.hpp"
#include "tarnwick/cmd/text.hpp"

namespace account {

// Runs the two device commands: each loads the stored session, calls DeviceClient at that
// session's control URL with its access token, and prints only once the call has succeeded.
// Failures of the remote call are rethrown through remoteErr(), which needs the active exception
// and so is called inside the handler.
void runDevices(const std::string& workspace) {
  const std::string dir = stateDir();
  Session session = loadSession(dir);
  DeviceClient devices(newControlHTTPClient(), session.ControlURL);
  pb::ListDevicesRequest request;
  request.set_workspace_id(workspace);
  pb::ListDevicesResponse response;
  try {
    response = devices.ListDevices(request, bearer(session.AccessToken));
  } catch (const std::exception&) {
    throw remoteErr(std::current_exception());
  }
  // Only to mark this device: a missing or broken identity just leaves every line unmarked.
  std::string self;
  try {
    // Without an identity file this returns a fresh, unsaved identity whose WorkerID is empty, so
    // listing devices never registers or writes anything.
    self = LoadOrCreate(dir).WorkerID;
  } catch (const std::exception&) {
    // No mark, as said above.
  }
  std::string out;
  for (const auto& device : response.devices()) out += deviceLine(device, self);
  print(out);
}

void runDevicesRevoke(const std::string& id) {
  Session session = loadSession(stateDir());
  DeviceClient devices(newControlHTTPClient(), session.ControlURL);
  pb::RevokeDeviceRequest request;
  request.set_device_id(id);
  try {
    // The response is ignored: returning without an exception is what counts as revoked.
    devices.RevokeDevice(request, bearer(session.AccessToken));
  } catch (const std::exception&) {
    throw remoteErr(std::current_exception());
  }
  print("revoked " + cmd::shown(id) + "\n");
}

}  // namespace account
