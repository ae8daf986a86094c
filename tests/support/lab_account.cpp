// Account and device setup against the lab control plane.
#include "lab_account.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tarnwick/account/control_clients.hpp"

namespace accounttest {

// Sets up accounts and devices through the real control-plane clients, and offers two small
// helpers for a dead URL and for file contents. newAccount must request the login code before it
// reads it from the lab's mailbox, then verifies it together with a fresh invite. The session it
// returns carries the control URL and access token that registerDevice uses to enrol a new
// identity.
account::Session newAccount(const testsupport::LabControl& lab, const std::string& email) {
  account::AccountClient accounts(account::newControlHTTPClient(), lab.url());
  tarnwick::v1::RequestLoginCodeRequest request;
  request.set_email(email);
  accounts.RequestLoginCode(request);
  tarnwick::v1::VerifyLoginCodeRequest verify;
  verify.set_email(email);
  verify.set_code(lab.loginCode(email));
  verify.set_invite_code(lab.invite());
  auto response = accounts.VerifyLoginCode(verify);
  account::Session s;
  s.ControlURL = lab.url();
  s.Email = email;
  s.AccountID = response.account_id();
  s.AccessToken = response.session().access_token();
  s.RefreshToken = response.session().refresh_token();
  s.AccessExpiresUnix = response.session().access_expires_unix();
  return s;
}

account::Identity registerDevice(const account::Session& session, const std::string& name) {
  account::Identity id = account::newIdentity();
  account::DeviceClient devices(account::newControlHTTPClient(), session.ControlURL);
  tarnwick::v1::RegisterDeviceRequest request;
  request.set_name(name);
  request.set_platform("linux");
  auto api = id.APIPublic();
  auto wg = id.WGPublic();
  // Only the public halves are sent. The explicit lengths keep zero bytes inside the raw keys.
  request.set_api_public_key(api.data(), api.size());
  request.set_wg_public_key(wg.data(), wg.size());
  auto response = devices.RegisterDevice(request, account::bearer(session.AccessToken));
  // The server assigns the ID and overlay address, so the identity is complete only after this
  // reply.
  id.WorkerID = response.device().id();
  id.OverlayIP = response.device().overlay_ip();
  return id;
}

std::string closedPortURL() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  // Port 0 in the zeroed address lets the kernel choose, and getsockname reads the choice back. A
  // failed socket call gives -1, on which bind fails too.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // A file that did not open adds nothing here, so the result is empty, just as for an empty file.
  out << in.rdbuf();
  return out.str();
}

}  // namespace accounttest
