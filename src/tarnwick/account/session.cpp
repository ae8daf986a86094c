// Session file format, saving and loading with renewal.
#include "tarnwick/account/session.hpp"

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/base/files.hpp"
#include "tarnwick/account/control_clients.hpp"
#include "tarnwick/account/control_url.hpp"
#include "tarnwick/account/json_fields.hpp"
#include "tarnwick/account/state_dir.hpp"
#include "tarnwick/domain/errors.hpp"

namespace account {
namespace {

Session fromObject(const nlohmann::json& doc) {
  Session s;
  s.ControlURL = jsonfile::stringField(doc, "control_url");
  s.Email = jsonfile::stringField(doc, "email");
  s.AccountID = jsonfile::stringField(doc, "account_id");
  s.AccessToken = jsonfile::stringField(doc, "access_token");
  s.RefreshToken = jsonfile::stringField(doc, "refresh_token");
  s.AccessExpiresUnix = jsonfile::integerField(doc, "access_expires_unix");
  return s;
}

template <class T>
void readIfValid(T& field, const std::function<T()>& read) {
  try {
    field = read();
  } catch (const base::Error&) {
    // Lenient reading: a field that does not read keeps its empty value.
  }
}

// A fresh session from RefreshSession, or nothing when the call failed.
std::optional<pb::Session> refresh(const Session& s) {
  try {
    AccountClient accounts(newControlHTTPClient(), s.ControlURL);
    pb::RefreshSessionRequest request;
    request.set_refresh_token(s.RefreshToken);
    return accounts.RefreshSession(request).session();
  } catch (const std::exception&) {
    // The caller decides from the expiry alone; the reason is not shown.
    return std::nullopt;
  }
}

// The session stored in `dir`. Throws domain::Error: not logged in (3) when there is no file, an
// unreadable file (5) named by the read error, a corrupt one (5) with where it is damaged.
Session readSessionFile(const std::string& dir) {
  std::string text;
  try {
    text = base::readFile(dir + "/" + std::string(SessionFileName));
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) {
      throw domain::New(domain::CodePermission, "this device is not logged in").WithHint("run `tarnwick login` first");
    }
    throw domain::New(domain::CodePlatform, std::string("read session: ") + e.what());
  }
  try {
    return parseSession(text);
  } catch (const base::Error& e) {
    throw domain::New(domain::CodePlatform, std::string("session file is corrupt: ") + e.what())
        .WithHint("run `tarnwick login` again");
  }
}

}  // namespace

void Session::save(const std::string& dir) const {
  ensureStateDir(dir);
  base::writeFileAtomic(dir, std::string(SessionFileName), sessionJSON(*this), 0600, invokerOwner());
}

std::string sessionJSON(const Session& s) {
  nlohmann::ordered_json doc;
  doc["control_url"] = s.ControlURL;
  doc["email"] = s.Email;
  doc["account_id"] = s.AccountID;
  doc["access_token"] = s.AccessToken;
  doc["refresh_token"] = s.RefreshToken;
  doc["access_expires_unix"] = s.AccessExpiresUnix;
  return jsonfile::dump(doc);
}

Session parseSession(std::string_view text) { return fromObject(jsonfile::parseObject(text)); }

Session parseSessionLenient(std::string_view text) {
  Session s;
  nlohmann::json doc;
  try {
    doc = jsonfile::parseObject(text);
  } catch (const base::Error&) {
    return s;
  }
  readIfValid<std::string>(s.ControlURL, [&] { return jsonfile::stringField(doc, "control_url"); });
  readIfValid<std::string>(s.Email, [&] { return jsonfile::stringField(doc, "email"); });
  readIfValid<std::string>(s.AccountID, [&] { return jsonfile::stringField(doc, "account_id"); });
  readIfValid<std::string>(s.AccessToken, [&] { return jsonfile::stringField(doc, "access_token"); });
  readIfValid<std::string>(s.RefreshToken, [&] { return jsonfile::stringField(doc, "refresh_token"); });
  readIfValid<std::int64_t>(s.AccessExpiresUnix, [&] { return jsonfile::integerField(doc, "access_expires_unix"); });
  return s;
}

Session loadSession(const std::string& dir, const Clock& now) {
  const auto fresh = [&](const Session& s) { return unixSeconds(now()) + SessionRefreshMargin.count() < s.AccessExpiresUnix; };
  Session s = readSessionFile(dir);
  // Every caller sends the tokens to this URL, and so does the renewal below.
  requireSafeControlURL(s.ControlURL, ControlSource::Session);
  if (fresh(s)) return s;

  // Renewal rotates the refresh token, so two processes must not renew with the same one: they take
  // turns, and whoever comes second finds the session the first one saved.
  const base::UniqueFd lock = lockStateDir(dir);
  s = readSessionFile(dir);
  if (fresh(s)) return s;
  if (auto renewed = refresh(s)) {
    s.AccessToken = renewed->access_token();
    s.RefreshToken = renewed->refresh_token();
    s.AccessExpiresUnix = renewed->access_expires_unix();
    s.save(dir);
    return s;
  }
  // The old token is still good for what is left of the margin.
  if (unixSeconds(now()) < s.AccessExpiresUnix) return s;
  throw domain::New(domain::CodePermission, "session has expired").WithHint("run `tarnwick login` again");
}

}  // namespace account
