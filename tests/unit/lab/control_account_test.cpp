// The control plane's login: e-mailed codes, invites, the budgets that stop codes being guessed,
// sessions that rotate (the replaced refresh token good for a short grace) and end at logout, and
// the session check in front of the workspace procedures.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <thread>

#include "control_fixture.hpp"

namespace labtest {
namespace {

using testing::HasSubstr;
using testing::MatchesRegex;

class ControlAccountTest : public ControlTest {
 protected:
  static v1::VerifyLoginCodeRequest verifyRequest(const std::string& email, const std::string& code,
                                                  const std::string& invite = "") {
    v1::VerifyLoginCodeRequest request;
    request.set_email(email);
    request.set_code(code);
    request.set_invite_code(invite);
    return request;
  }

  static rpc::RpcError verifyFails(const v1::VerifyLoginCodeRequest& request) {
    return callFails<v1::VerifyLoginCodeResponse>(Account + "VerifyLoginCode", request);
  }

  static v1::VerifyLoginCodeResponse verify(const v1::VerifyLoginCodeRequest& request) {
    return call<v1::VerifyLoginCodeResponse>(Account + "VerifyLoginCode", request);
  }

  static v1::ListWorkersResponse listWorkers(const std::string& token) {
    return call<v1::ListWorkersResponse>(Workers + "ListWorkers", v1::ListWorkersRequest(), token);
  }

  // A code that differs from the real one in its last digit.
  static std::string wrongCode(std::string code) {
    code.back() = code.back() == '9' ? '0' : static_cast<char>(code.back() + 1);
    return code;
  }
};

TEST_F(ControlAccountTest, NewAccountNeedsAValidInviteAndTheCodeWorksOnce) {
  const std::string email = freshEmail("new");
  const std::string code = requestCode(email);
  EXPECT_THAT(code, MatchesRegex("[0-9]{6}"));
  // The "e-mail" is a file named after the address, readable by the owner alone.
  const std::string mailbox = lab().dataDir() + "/mailbox/" + email;
  struct stat info {};
  ASSERT_EQ(stat(mailbox.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::ifstream in(mailbox);
  EXPECT_THAT(std::string(std::istreambuf_iterator<char>(in), {}), HasSubstr("login code is " + code));

  const auto wrong = verifyFails(verifyRequest(email, wrongCode(code)));
  EXPECT_EQ(wrong.code(), rpc::Code::InvalidArgument);
  EXPECT_EQ(wrong.message(), "login code is wrong");

  const auto noInvite = verifyFails(verifyRequest(email, code));
  EXPECT_EQ(noInvite.code(), rpc::Code::FailedPrecondition);
  EXPECT_THAT(noInvite.message(), HasSubstr("invite"));

  for (const std::string invite : {"AAAAA-AAAAA", "not an invite"}) {
    const auto bad = verifyFails(verifyRequest(email, code, invite));
    EXPECT_EQ(bad.code(), rpc::Code::PermissionDenied) << invite;
    EXPECT_EQ(bad.message(), "invite code is not valid") << invite;
  }

  // Typed in lower case and without the hyphen, as a user may: still the same invite.
  std::string invite = lab().invite();
  ASSERT_THAT(invite, MatchesRegex("[A-Z0-9]{5}-[A-Z0-9]{5}"));
  std::string typed = invite.substr(0, 5) + invite.substr(6);
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto created = verify(verifyRequest(email, code, typed));
  EXPECT_TRUE(created.account_created());
  EXPECT_THAT(created.account_id(), testing::StartsWith("acct-"));
  EXPECT_FALSE(created.session().access_token().empty());
  EXPECT_FALSE(created.session().refresh_token().empty());
  EXPECT_NE(created.session().access_token(), created.session().refresh_token());
  EXPECT_NEAR(static_cast<double>(created.session().access_expires_unix()),
              static_cast<double>(std::time(nullptr) + 3600), 5);

  // The code is spent, and so is the invite.
  EXPECT_EQ(verifyFails(verifyRequest(email, code)).message(), "login code is wrong");
  const std::string other = freshEmail("other");
  const auto reused = verifyFails(verifyRequest(other, requestCode(other), invite));
  EXPECT_EQ(reused.code(), rpc::Code::PermissionDenied);

  // Logging in again: the existing account, no invite needed, a different session.
  const auto again = verify(verifyRequest(email, requestCode(email)));
  EXPECT_FALSE(again.account_created());
  EXPECT_EQ(again.account_id(), created.account_id());
  EXPECT_NE(again.session().access_token(), created.session().access_token());
}

TEST_F(ControlAccountTest, OnlyTheLatestCodeCountsAndGuessingIsCapped) {
  const std::string email = freshEmail("codes");
  const std::string first = requestCode(email);
  std::string second = requestCode(email);
  // Rarely the two random codes are equal; then the first one's refusal below proves nothing.
  while (second == first) second = requestCode(email);
  EXPECT_EQ(verifyFails(verifyRequest(email, first)).message(), "login code is wrong");

  for (int attempt = 0; attempt < 5; ++attempt) {
    EXPECT_EQ(verifyFails(verifyRequest(email, wrongCode(second))).message(), "login code is wrong");
  }
  // After five wrong guesses the right code no longer works either: a new one must be requested.
  EXPECT_EQ(verifyFails(verifyRequest(email, second, lab().invite())).message(), "login code is wrong");
  EXPECT_TRUE(verify(verifyRequest(email, requestCode(email), lab().invite())).account_created());
}

// Every test starts a server of its own with small login budgets, so that what one test spends never
// reaches another.
class ControlLoginBudgetTest : public ControlAccountTest {
 protected:
  static void SetUpTestSuite() {}
  void TearDown() override { stopServer(); }

  static void startWithBudgets(int codesPerAddress, int guessesPerAddress, int codesPerClient, int guessesPerClient) {
    startServer({false,
                 {"--login-codes-per-address", std::to_string(codesPerAddress), "--login-guesses-per-address",
                  std::to_string(guessesPerAddress), "--login-codes-per-client", std::to_string(codesPerClient),
                  "--login-guesses-per-client", std::to_string(guessesPerClient)}});
  }

  static rpc::RpcError requestFails(const std::string& email) {
    v1::RequestLoginCodeRequest request;
    request.set_email(email);
    return callFails<v1::RequestLoginCodeResponse>(Account + "RequestLoginCode", request);
  }
};

TEST_F(ControlLoginBudgetTest, WrongGuessesAreCountedPerAddressAcrossNewCodes) {
  startWithBudgets(10, 4, 100, 100);
  const std::string email = freshEmail("guess");
  const std::string first = requestCode(email);
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(verifyFails(verifyRequest(email, wrongCode(first))).code(), rpc::Code::InvalidArgument);
  }
  // A new code does not renew the guesses: the fourth wrong one spends them.
  const std::string second = requestCode(email);
  EXPECT_EQ(verifyFails(verifyRequest(email, wrongCode(second))).code(), rpc::Code::InvalidArgument);

  // From now on even the right code is refused, and a newer code does not help either.
  const auto spent = verifyFails(verifyRequest(email, second, lab().invite()));
  EXPECT_EQ(spent.code(), rpc::Code::ResourceExhausted);
  EXPECT_THAT(spent.message(),
              MatchesRegex("too many wrong login codes for this address; try again in [0-9]+ minutes?"));
  const auto renewed = verifyFails(verifyRequest(email, requestCode(email), lab().invite()));
  EXPECT_EQ(renewed.code(), rpc::Code::ResourceExhausted);

  // Other addresses log in as ever.
  EXPECT_TRUE(login(freshEmail("neighbour")).account_created());
}

TEST_F(ControlLoginBudgetTest, CodesPerAddressAndAllPerClientAreBudgeted) {
  startWithBudgets(3, 100, 6, 3);
  const std::string flooded = freshEmail("flooded");
  for (int i = 0; i < 3; ++i) requestCode(flooded);
  const auto flood = requestFails(flooded);
  EXPECT_EQ(flood.code(), rpc::Code::ResourceExhausted);
  EXPECT_THAT(flood.message(), HasSubstr("too many login codes requested for this address"));

  // Three more addresses with one code and one wrong guess each spend this client's six codes and
  // three guesses.
  std::vector<std::string> spread;
  for (int i = 0; i < 3; ++i) {
    spread.push_back(freshEmail("spread"));
    const std::string code = requestCode(spread.back());
    EXPECT_EQ(verifyFails(verifyRequest(spread.back(), wrongCode(code))).code(), rpc::Code::InvalidArgument);
  }
  const std::string late = freshEmail("late");
  const auto noCode = requestFails(late);
  EXPECT_EQ(noCode.code(), rpc::Code::ResourceExhausted);
  EXPECT_THAT(noCode.message(), HasSubstr("too many login codes requested from this client"));
  EXPECT_THROW(lab().loginCode(late), std::runtime_error) << "a refused request still sent a code";
  const auto noGuess = verifyFails(verifyRequest(spread.back(), lab().loginCode(spread.back()), lab().invite()));
  EXPECT_EQ(noGuess.code(), rpc::Code::ResourceExhausted);
  EXPECT_THAT(noGuess.message(), HasSubstr("too many wrong login codes from this client"));
}

TEST_F(ControlAccountTest, AddressesAreNormalisedAndOddOnesRefused) {
  const std::string email = freshEmail("case");
  std::string shouted = "  " + email + " ";
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  v1::RequestLoginCodeRequest request;
  request.set_email(shouted);
  call<v1::RequestLoginCodeResponse>(Account + "RequestLoginCode", request);
  EXPECT_TRUE(verify(verifyRequest(email, lab().loginCode(email), lab().invite())).account_created());

  for (const std::string bad : {"", "no-at-sign", "../../etc/passwd@x", "a/b@example.com", "a@b@c", "a@-x.com",
                                "x@example..com", ".a@example.com"}) {
    request.set_email(bad);
    const auto err = callFails<v1::RequestLoginCodeResponse>(Account + "RequestLoginCode", request);
    EXPECT_EQ(err.code(), rpc::Code::InvalidArgument) << bad;
    EXPECT_EQ(err.message(), "email address is not valid") << bad;
  }
}

TEST_F(ControlAccountTest, RefreshRotatesBothTokensAndLogoutEndsTheSession) {
  const auto session = login(freshEmail("refresh")).session();
  EXPECT_NO_THROW(listWorkers(session.access_token()));

  v1::RefreshSessionRequest refresh;
  refresh.set_refresh_token(session.refresh_token());
  const auto renewed = call<v1::RefreshSessionResponse>(Account + "RefreshSession", refresh).session();
  EXPECT_NE(renewed.access_token(), session.access_token());
  EXPECT_NE(renewed.refresh_token(), session.refresh_token());
  EXPECT_GE(renewed.access_expires_unix(), session.access_expires_unix());

  // The old access token is dead at once; the old refresh token, within the grace window, gets the
  // renewal's answer again, however often it asks, and never a pair of its own.
  const auto oldAccess =
      callFails<v1::ListWorkersResponse>(Workers + "ListWorkers", v1::ListWorkersRequest(), session.access_token());
  EXPECT_EQ(oldAccess.code(), rpc::Code::Unauthenticated);
  EXPECT_EQ(oldAccess.message(), "session is not valid");
  for (int round = 0; round < 2; ++round) {
    const auto again = call<v1::RefreshSessionResponse>(Account + "RefreshSession", refresh).session();
    EXPECT_EQ(again.access_token(), renewed.access_token()) << round;
    EXPECT_EQ(again.refresh_token(), renewed.refresh_token()) << round;
    EXPECT_EQ(again.access_expires_unix(), renewed.access_expires_unix()) << round;
  }
  EXPECT_NO_THROW(listWorkers(renewed.access_token()));

  // Renewed once more, the first refresh token is refused: only the latest one replaced has a grace.
  v1::RefreshSessionRequest second;
  second.set_refresh_token(renewed.refresh_token());
  const auto third = call<v1::RefreshSessionResponse>(Account + "RefreshSession", second).session();
  const auto stale = callFails<v1::RefreshSessionResponse>(Account + "RefreshSession", refresh);
  EXPECT_EQ(stale.code(), rpc::Code::Unauthenticated);
  EXPECT_EQ(stale.message(), "refresh token is not valid");
  EXPECT_EQ(call<v1::RefreshSessionResponse>(Account + "RefreshSession", second).session().refresh_token(),
            third.refresh_token());

  v1::LogoutRequest logout;
  logout.set_refresh_token(third.refresh_token());
  call<v1::LogoutResponse>(Account + "Logout", logout);
  EXPECT_EQ(
      callFails<v1::ListWorkersResponse>(Workers + "ListWorkers", v1::ListWorkersRequest(), third.access_token())
          .code(),
      rpc::Code::Unauthenticated);
  for (const auto* gone : {&refresh, &second}) {
    EXPECT_EQ(callFails<v1::RefreshSessionResponse>(Account + "RefreshSession", *gone).code(),
              rpc::Code::Unauthenticated);
  }
  refresh.set_refresh_token(third.refresh_token());
  EXPECT_EQ(callFails<v1::RefreshSessionResponse>(Account + "RefreshSession", refresh).code(),
            rpc::Code::Unauthenticated);
  // Logging out a session that is gone already is not an error.
  EXPECT_NO_THROW(call<v1::LogoutResponse>(Account + "Logout", logout));
}

// A client cut short while saving a renewal still holds the replaced refresh token: logging out with
// it within the grace window ends the session.
TEST_F(ControlAccountTest, LogoutWithTheReplacedTokenEndsTheSession) {
  const auto session = login(freshEmail("old")).session();
  v1::RefreshSessionRequest refresh;
  refresh.set_refresh_token(session.refresh_token());
  const auto renewed = call<v1::RefreshSessionResponse>(Account + "RefreshSession", refresh).session();
  v1::LogoutRequest logout;
  logout.set_refresh_token(session.refresh_token());
  call<v1::LogoutResponse>(Account + "Logout", logout);
  EXPECT_EQ(
      callFails<v1::ListWorkersResponse>(Workers + "ListWorkers", v1::ListWorkersRequest(), renewed.access_token())
          .code(),
      rpc::Code::Unauthenticated);
  for (const std::string& token : {session.refresh_token(), renewed.refresh_token()}) {
    refresh.set_refresh_token(token);
    EXPECT_EQ(callFails<v1::RefreshSessionResponse>(Account + "RefreshSession", refresh).code(),
              rpc::Code::Unauthenticated);
  }
}

TEST_F(ControlAccountTest, WorkspaceProceduresWantAValidSession) {
  for (const std::string token : {"", "at_made-up", "not even a token"}) {
    const auto err = callFails<v1::ListDevicesResponse>(Devices + "ListDevices", v1::ListDevicesRequest(), token);
    EXPECT_EQ(err.code(), rpc::Code::Unauthenticated) << token;
    EXPECT_EQ(err.message(), "session is not valid") << token;
  }
  const auto password =
      callFails<v1::LoginWithPasswordResponse>(Account + "LoginWithPassword", v1::LoginWithPasswordRequest());
  EXPECT_EQ(password.code(), rpc::Code::Unimplemented);
}

class ControlShortSessionTest : public ControlTest {
 protected:
  static void SetUpTestSuite() { startServer({false, {"--access-ttl", "1"}}); }
};

TEST_F(ControlShortSessionTest, AnExpiredAccessTokenIsRefusedButCanBeRefreshed) {
  const auto session = login(freshEmail("short")).session();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const auto err =
      callFails<v1::ListWorkersResponse>(Workers + "ListWorkers", v1::ListWorkersRequest(), session.access_token());
  EXPECT_EQ(err.code(), rpc::Code::Unauthenticated);
  v1::RefreshSessionRequest refresh;
  refresh.set_refresh_token(session.refresh_token());
  const auto renewed = call<v1::RefreshSessionResponse>(Account + "RefreshSession", refresh).session();
  EXPECT_NO_THROW(
      call<v1::ListWorkersResponse>(Workers + "ListWorkers", v1::ListWorkersRequest(), renewed.access_token()));
}

class ControlNoRefreshGraceTest : public ControlTest {
 protected:
  static void SetUpTestSuite() { startServer({false, {"--refresh-grace", "0"}}); }
};

// Outside the grace window (here none at all) a replaced refresh token is refused at once.
TEST_F(ControlNoRefreshGraceTest, AReplacedRefreshTokenIsRefused) {
  const auto session = login(freshEmail("no-grace")).session();
  v1::RefreshSessionRequest refresh;
  refresh.set_refresh_token(session.refresh_token());
  const auto renewed = call<v1::RefreshSessionResponse>(Account + "RefreshSession", refresh).session();
  const auto stale = callFails<v1::RefreshSessionResponse>(Account + "RefreshSession", refresh);
  EXPECT_EQ(stale.code(), rpc::Code::Unauthenticated);
  EXPECT_EQ(stale.message(), "refresh token is not valid");
  EXPECT_NO_THROW(
      call<v1::ListWorkersResponse>(Workers + "ListWorkers", v1::ListWorkersRequest(), renewed.access_token()));
}

}  // namespace
}  // namespace labtest
