// AccountService: e-mailed login codes under the login budgets, invite-gated account creation,
// sessions with rotating refresh tokens (the previous one good for a short grace), and the session
// check that the worker and device procedures use.
#include <sodium.h>

#include <array>
#include <cstdio>
#include <optional>
#include <string_view>

#include "control/control_service.hpp"
#include "control/mailbox.hpp"
#include "tarnwick/v1/account.pb.h"

namespace lab {
namespace {

namespace v1 = tarnwick::v1;

const std::string Service = "tarnwick.v1.AccountService/";

constexpr std::int64_t LoginCodeLifetimeMs = 10 * 60 * MsPerSecond;
// Wrong guesses a login code survives; after that a new code must be requested (the login budgets
// still count every wrong guess for the address).
constexpr std::int64_t LoginCodeMaxFailures = 5;
constexpr std::int64_t RefreshLifetimeMs = std::int64_t{30} * 24 * 3600 * MsPerSecond;

const char* const WrongCode = "login code is wrong";
const char* const InviteNeeded = "this email has no account yet; an invite code is needed";
const char* const InviteInvalid = "invite code is not valid";
const char* const SessionInvalid = "session is not valid";
const char* const RefreshInvalid = "refresh token is not valid";

std::string emailOrThrow(const std::string& address) {
  const auto email = normalEmail(address);
  if (!email) throw ConnectError("invalid_argument", "email address is not valid");
  return *email;
}

bool sameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A fresh access and refresh token pair for the session row id (inserted or replaced).
v1::Session issueSession(ControlContext& context, const std::string& sessionId, const std::string& accountId) {
  const std::int64_t now = nowMs();
  v1::Session session;
  session.set_access_token(randomToken("at_"));
  session.set_refresh_token(randomToken("rt_"));
  session.set_access_expires_unix(now / MsPerSecond + context.settings.accessTtlSeconds);
  context.store.db()
      .prepare(
          "INSERT OR REPLACE INTO sessions (id, account_id, access_hash, access_expires_ms, refresh_hash, "
          "refresh_expires_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
      .bind(1, sessionId)
      .bind(2, accountId)
      .bind(3, sha256Hex(session.access_token()))
      .bind(4, now + context.settings.accessTtlSeconds * MsPerSecond)
      .bind(5, sha256Hex(session.refresh_token()))
      .bind(6, now + RefreshLifetimeMs)
      .run();
  return session;
}

// The key that seals the tokens a renewal issued: derived from the refresh token that the renewal
// replaced, which the store never keeps, so that only its holder can open them.
using SealKey = std::array<unsigned char, crypto_secretbox_KEYBYTES>;
SealKey sealKey(const std::string& refreshToken) {
  static constexpr std::string_view Context = "tarnwick-lab rotated refresh token";
  SealKey key{};
  crypto_generichash(key.data(), key.size(), reinterpret_cast<const unsigned char*>(refreshToken.data()),
                     refreshToken.size(), reinterpret_cast<const unsigned char*>(Context.data()), Context.size());
  return key;
}

// Remembers, for the grace window, that `session` replaced the pair whose refresh token was
// `oldRefreshToken`: one row per session, so only the latest renewal's previous token is ever honoured.
void rememberRotation(ControlContext& context, const std::string& sessionId, const std::string& oldRefreshToken,
                      const v1::Session& session) {
  const std::string plain = session.SerializeAsString();
  std::string sealed = randomBytes(crypto_secretbox_NONCEBYTES);
  sealed.resize(sealed.size() + crypto_secretbox_MACBYTES + plain.size());
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  const SealKey key = sealKey(oldRefreshToken);
  crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), out, key.data());
  context.store.db()
      .prepare(
          "INSERT OR REPLACE INTO rotated_refresh (session_id, refresh_hash, until_ms, sealed_session) "
          "VALUES (?1, ?2, ?3, ?4)")
      .bind(1, sessionId)
      .bind(2, sha256Hex(oldRefreshToken))
      .bind(3, nowMs() + context.settings.refreshGraceSeconds * MsPerSecond)
      .bindBlob(4, sealed)
      .run();
}

// The answer that a renewal with this refresh token gave, when that token was replaced within the
// grace window and its session still exists.
std::optional<v1::Session> rotatedSession(ControlContext& context, const std::string& refreshToken) {
  auto row = context.store.db().prepare(
      "SELECT r.sealed_session, r.until_ms FROM rotated_refresh r JOIN sessions s ON s.id = r.session_id "
      "WHERE r.refresh_hash = ?1");
  if (!row.bind(1, sha256Hex(refreshToken)).step() || nowMs() >= row.integer(1)) return std::nullopt;
  const std::string sealed = row.text(0);
  if (sealed.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
  std::string plain(sealed.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  const SealKey key = sealKey(refreshToken);
  v1::Session session;
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), in + crypto_secretbox_NONCEBYTES,
                                 sealed.size() - crypto_secretbox_NONCEBYTES, in, key.data()) != 0 ||
      !session.ParseFromString(plain)) {
    return std::nullopt;
  }
  return session;
}

v1::RequestLoginCodeResponse requestLoginCode(ControlContext& context, const v1::RequestLoginCodeRequest& request,
                                              const HttpRequest& http) {
  const std::string email = emailOrThrow(request.email());
  context.logins.admitCodeRequest(email, http.peer);
  char code[8];
  std::snprintf(code, sizeof code, "%06u", static_cast<unsigned>(randombytes_uniform(1000000)));
  context.store.db()
      .prepare("INSERT OR REPLACE INTO login_codes (email, code_hash, expires_ms, failures) VALUES (?1, ?2, ?3, 0)")
      .bind(1, email)
      .bind(2, sha256Hex(code))
      .bind(3, nowMs() + LoginCodeLifetimeMs)
      .run();
  deliverLoginCode(context.store.mailboxDir(), email, code);
  return {};
}

// Whether code is the login code for email, checked inside the caller's transaction; a wrong guess
// is counted and committed before the caller answers, so that guessing cannot go on for ever.
bool rightLoginCode(ControlContext& context, SqliteTransaction& transaction, const std::string& email,
                    const std::string& code) {
  SqliteDb& db = context.store.db();
  auto row = db.prepare("SELECT code_hash, expires_ms, failures FROM login_codes WHERE email = ?1");
  if (!row.bind(1, email).step()) return false;
  const std::string storedHash = row.text(0);
  const std::int64_t expiresMs = row.integer(1);
  const std::int64_t failures = row.integer(2);
  row.reset();
  if (nowMs() >= expiresMs) {
    db.prepare("DELETE FROM login_codes WHERE email = ?1").bind(1, email).run();
    transaction.commit();
    return false;
  }
  if (!sameSecret(sha256Hex(code), storedHash)) {
    if (failures + 1 >= LoginCodeMaxFailures) {
      db.prepare("DELETE FROM login_codes WHERE email = ?1").bind(1, email).run();
    } else {
      db.prepare("UPDATE login_codes SET failures = failures + 1 WHERE email = ?1").bind(1, email).run();
    }
    transaction.commit();
    return false;
  }
  return true;
}

// Creates the account for email with its default workspace, consuming the invite; returns its ID.
std::string createAccount(ControlContext& context, const std::string& email, const std::string& inviteTyped) {
  if (inviteTyped.find_first_not_of(" \t\r\n") == std::string::npos) {
    throw ConnectError("failed_precondition", InviteNeeded);
  }
  const auto invite = normalInviteCode(inviteTyped);
  if (!invite) throw ConnectError("permission_denied", InviteInvalid);
  SqliteDb& db = context.store.db();
  const std::string accountId = randomId("acct-");
  const std::int64_t nowUnix = nowMs() / MsPerSecond;
  db.prepare("INSERT INTO accounts (id, email, created_unix) VALUES (?1, ?2, ?3)")
      .bind(1, accountId)
      .bind(2, email)
      .bind(3, nowUnix)
      .run();
  db.prepare("UPDATE invites SET used_by = ?1, used_unix = ?2 WHERE code = ?3 AND used_by IS NULL")
      .bind(1, accountId)
      .bind(2, nowUnix)
      .bind(3, *invite)
      .run();
  if (db.changes() != 1) throw ConnectError("permission_denied", InviteInvalid);
  db.prepare("INSERT INTO workspaces (id, account_id, subnet, config_version) VALUES (?1, ?2, ?3, 1)")
      .bind(1, randomId("ws-"))
      .bind(2, accountId)
      .bind(3, context.settings.subnet.text())
      .run();
  return accountId;
}

v1::VerifyLoginCodeResponse verifyLoginCode(ControlContext& context, const v1::VerifyLoginCodeRequest& request,
                                            const HttpRequest& http) {
  const std::string email = emailOrThrow(request.email());
  context.logins.admitGuess(email, http.peer);
  SqliteDb& db = context.store.db();
  SqliteTransaction transaction(db);
  if (!rightLoginCode(context, transaction, email, request.code())) {
    context.logins.countWrongGuess(email, http.peer);
    throw ConnectError("invalid_argument", WrongCode);
  }

  v1::VerifyLoginCodeResponse response;
  auto account = db.prepare("SELECT id FROM accounts WHERE email = ?1");
  if (account.bind(1, email).step()) {
    response.set_account_id(account.text(0));
  } else {
    // An unknown address or a bad invite keeps the code valid: the user is asked for an invite next.
    response.set_account_id(createAccount(context, email, request.invite_code()));
    response.set_account_created(true);
  }
  account.reset();
  db.prepare("DELETE FROM login_codes WHERE email = ?1").bind(1, email).run();
  *response.mutable_session() = issueSession(context, randomId("sess-"), response.account_id());
  transaction.commit();
  return response;
}

v1::RefreshSessionResponse refreshSession(ControlContext& context, const v1::RefreshSessionRequest& request) {
  SqliteDb& db = context.store.db();
  SqliteTransaction transaction(db);
  v1::RefreshSessionResponse response;
  auto row = db.prepare("SELECT id, account_id, refresh_expires_ms FROM sessions WHERE refresh_hash = ?1");
  if (!row.bind(1, sha256Hex(request.refresh_token())).step()) {
    // The token a renewal replaced within the grace window gets that renewal's answer again, never a
    // new pair: its holder may have been cut short before it could save the answer.
    auto again = rotatedSession(context, request.refresh_token());
    if (!again) throw ConnectError("unauthenticated", RefreshInvalid);
    *response.mutable_session() = std::move(*again);
    return response;
  }
  if (nowMs() >= row.integer(2)) throw ConnectError("unauthenticated", RefreshInvalid);
  const std::string sessionId = row.text(0);
  const std::string accountId = row.text(1);
  row.reset();
  // The same session row gets new tokens: the old access token stops working at once, the old
  // refresh token once the grace window is over.
  *response.mutable_session() = issueSession(context, sessionId, accountId);
  rememberRotation(context, sessionId, request.refresh_token(), response.session());
  transaction.commit();
  return response;
}

v1::LogoutResponse logout(ControlContext& context, const v1::LogoutRequest& request) {
  SqliteDb& db = context.store.db();
  SqliteTransaction transaction(db);
  // A refresh token replaced within the grace window still renews its session, so it ends it too.
  auto find = db.prepare(
      "SELECT id FROM sessions WHERE refresh_hash = ?1 UNION SELECT session_id FROM rotated_refresh WHERE "
      "refresh_hash = ?1 AND until_ms > ?2");
  if (!find.bind(1, sha256Hex(request.refresh_token())).bind(2, nowMs()).step()) return {};
  const std::string sessionId = find.text(0);
  find.reset();
  db.prepare("DELETE FROM sessions WHERE id = ?1").bind(1, sessionId).run();
  db.prepare("DELETE FROM rotated_refresh WHERE session_id = ?1").bind(1, sessionId).run();
  transaction.commit();
  return {};
}

}  // namespace

SessionCaller sessionCaller(ControlContext& context, const HttpRequest& request) {
  const std::string token = bearerToken(request);
  if (token.empty()) throw ConnectError("unauthenticated", SessionInvalid);
  auto row = context.store.db().prepare(
      "SELECT s.account_id, w.id, s.access_expires_ms FROM sessions s JOIN workspaces w ON w.account_id = "
      "s.account_id WHERE s.access_hash = ?1");
  if (!row.bind(1, sha256Hex(token)).step() || nowMs() >= row.integer(2)) {
    throw ConnectError("unauthenticated", SessionInvalid);
  }
  return {row.text(0), row.text(1)};
}

void installAccountService(ConnectServer& server, ControlContext& context) {
  ControlContext* ctx = &context;
  server.addTypedUnaryWithRequest<v1::RequestLoginCodeRequest>(
      Service + "RequestLoginCode",
      [ctx](const v1::RequestLoginCodeRequest& r, const HttpRequest& http) { return requestLoginCode(*ctx, r, http); });
  server.addTypedUnaryWithRequest<v1::VerifyLoginCodeRequest>(
      Service + "VerifyLoginCode",
      [ctx](const v1::VerifyLoginCodeRequest& r, const HttpRequest& http) { return verifyLoginCode(*ctx, r, http); });
  server.addTypedUnary<v1::RefreshSessionRequest>(
      Service + "RefreshSession", [ctx](const v1::RefreshSessionRequest& r) { return refreshSession(*ctx, r); });
  server.addTypedUnary<v1::LogoutRequest>(Service + "Logout",
                                          [ctx](const v1::LogoutRequest& r) { return logout(*ctx, r); });
  server.addUnary(Service + "LoginWithPassword", [](const std::string&) -> std::string {
    throw ConnectError("unimplemented", "password login is not offered; use an emailed login code");
  });
}

}  // namespace lab
