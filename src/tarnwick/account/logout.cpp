// Logout: revoke the session server-side when possible, then delete it locally.
#include <unistd.h>

#include <cerrno>

#include "platform/base/files.hpp"
#include "tarnwick/account/control_clients.hpp"
#include "tarnwick/account/control_url.hpp"
#include "tarnwick/account/login.hpp"
#include "tarnwick/account/print.hpp"
#include "tarnwick/account/session.hpp"
#include "tarnwick/account/state_dir.hpp"
#include "tarnwick/domain/errors.hpp"

namespace account {

void runLogout() {
  const std::string path = stateDir() + "/" + std::string(SessionFileName);
  std::string text;
  try {
    text = base::readFile(path);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) {
      print("this device is not logged in\n");
      return;
    }
    throw domain::New(domain::CodePlatform, std::string("read session: ") + e.what());
  }
  const Session session = parseSessionLenient(text);

  if (!session.RefreshToken.empty() && !session.ControlURL.empty()) {
    try {
      requireSafeControlURL(session.ControlURL, ControlSource::Session);
      AccountClient accounts(newControlHTTPClient(), session.ControlURL);
      pb::LogoutRequest request;
      request.set_refresh_token(session.RefreshToken);
      accounts.Logout(request);
    } catch (const std::exception& e) {
      // A refused URL is told without its hint: logging in again is not what logout is for.
      const auto* refused = dynamic_cast<const domain::Error*>(&e);
      print("warning: could not revoke the session server-side (" + cmd::shown(refused ? refused->Msg : e.what()) + ")\n"
            "the stored tokens are deleted locally; they expire on their own\n");
    }
  }

  const base::ScopedFsIdentity asInvoker(invokerOwner());
  if (::unlink(path.c_str()) != 0) {
    throw domain::New(domain::CodePlatform, std::string("remove session: ") + base::systemError(errno, "remove " + path).what());
  }
  print(session.Email.empty() ? "logged out\n" : "logged out " + cmd::shown(session.Email) + "\n");
  print("device identity kept \u2014 `tarnwick login` signs back in without re-registering\n");
}

}  // namespace account
