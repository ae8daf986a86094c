// AccountService: e-mailed login codes under the login budgets, invite-gated account creation,
// sessions with rotating refresh tokens, and the session check that the worker and device
// procedures use.
#include <sodium.h>

#include <cstdio>

#include "lab/control/control_service.hpp"
#include "lab/control/mailbox.hpp"
#include "tarnwick/v1/account.pb.h"

namespace lab {
namespace {

namespace v1 = tarnwick::v1;

const std::string kService = "tarnwick.v1.AccountService/";

constexpr std::int64_t kLoginCodeLifetimeMs = 10 * 60 * kMsPerSecond;
// Wrong guesses a login code survives; after that a new code must be requested (the login budgets
// still count every wrong guess for the address).
constexpr std::int64_t kLoginCodeMaxFailures = 5;
constexpr std::int64_t kRefreshLifetimeMs = std::int64_t{30} * 24 * 3600 * kMsPerSecond;

const char* const kWrongCode = "login code is wrong";
const char* const kInviteNeeded = "this email has no account yet; an invite code is needed";
const char* const kInviteInvalid = "invite code is not valid";
const char* const kSessionInvalid = "session is not valid";
const char* const kRefreshInvalid = "refresh token is not valid";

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
  session.set_access_expires_unix(now / kMsPerSecond + context.settings.accessTtlSeconds);
  context.store.db()
      .prepare(
          "INSERT OR REPLACE INTO sessions (id, account_id, access_hash, access_expires_ms, refresh_hash, "
          "refresh_expires_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
      .bind(1, sessionId)
      .bind(2, accountId)
      .bind(3, sha256Hex(session.access_token()))
      .bind(4, now + context.settings.accessTtlSeconds * kMsPerSecond)
      .bind(5, sha256Hex(session.refresh_token()))
      .bind(6, now + kRefreshLifetimeMs)
      .run();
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
      .bind(3, nowMs() + kLoginCodeLifetimeMs)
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
    if (failures + 1 >= kLoginCodeMaxFailures) {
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
    throw ConnectError("failed_precondition", kInviteNeeded);
  }
  const auto invite = normalInviteCode(inviteTyped);
  if (!invite) throw ConnectError("permission_denied", kInviteInvalid);
  SqliteDb& db = context.store.db();
  const std::string accountId = randomId("acct-");
  const std::int64_t nowUnix = nowMs() / kMsPerSecond;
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
  if (db.changes() != 1) throw ConnectError("permission_denied", kInviteInvalid);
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
    throw ConnectError("invalid_argument", kWrongCode);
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
  auto row = db.prepare("SELECT id, account_id, refresh_expires_ms FROM sessions WHERE refresh_hash = ?1");
  if (!row.bind(1, sha256Hex(request.refresh_token())).step() || nowMs() >= row.integer(2)) {
    throw ConnectError("unauthenticated", kRefreshInvalid);
  }
  const std::string sessionId = row.text(0);
  const std::string accountId = row.text(1);
  row.reset();
  v1::RefreshSessionResponse response;
  // The same session row gets new tokens: the old refresh and access tokens stop working at once.
  *response.mutable_session() = issueSession(context, sessionId, accountId);
  transaction.commit();
  return response;
}

v1::LogoutResponse logout(ControlContext& context, const v1::LogoutRequest& request) {
  context.store.db()
      .prepare("DELETE FROM sessions WHERE refresh_hash = ?1")
      .bind(1, sha256Hex(request.refresh_token()))
      .run();
  return {};
}

}  // namespace

SessionCaller sessionCaller(ControlContext& context, const HttpRequest& request) {
  const std::string token = bearerToken(request);
  if (token.empty()) throw ConnectError("unauthenticated", kSessionInvalid);
  auto row = context.store.db().prepare(
      "SELECT s.account_id, w.id, s.access_expires_ms FROM sessions s JOIN workspaces w ON w.account_id = "
      "s.account_id WHERE s.access_hash = ?1");
  if (!row.bind(1, sha256Hex(token)).step() || nowMs() >= row.integer(2)) {
    throw ConnectError("unauthenticated", kSessionInvalid);
  }
  return {row.text(0), row.text(1)};
}

void installAccountService(ConnectServer& server, ControlContext& context) {
  ControlContext* ctx = &context;
  server.addTypedUnaryWithRequest<v1::RequestLoginCodeRequest>(
      kService + "RequestLoginCode",
      [ctx](const v1::RequestLoginCodeRequest& r, const HttpRequest& http) { return requestLoginCode(*ctx, r, http); });
  server.addTypedUnaryWithRequest<v1::VerifyLoginCodeRequest>(
      kService + "VerifyLoginCode",
      [ctx](const v1::VerifyLoginCodeRequest& r, const HttpRequest& http) { return verifyLoginCode(*ctx, r, http); });
  server.addTypedUnary<v1::RefreshSessionRequest>(
      kService + "RefreshSession", [ctx](const v1::RefreshSessionRequest& r) { return refreshSession(*ctx, r); });
  server.addTypedUnary<v1::LogoutRequest>(kService + "Logout",
                                          [ctx](const v1::LogoutRequest& r) { return logout(*ctx, r); });
  server.addUnary(kService + "LoginWithPassword", [](const std::string&) -> std::string {
    throw ConnectError("unimplemented", "password login is not offered; use an emailed login code");
  });
}

}  // namespace lab
