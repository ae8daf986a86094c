// `tarnwick login` against the lab control plane: typed interactively like a user would (reading each
// prompt before answering), and scripted through every branch of the dialogue.
#include <sys/stat.h>
#include <unistd.h>

#include "account_fixture.hpp"
#include "support/interactive.hpp"
#include "support/lab_account.hpp"
#include "tarnwick/account/session.hpp"

namespace accountcli {

namespace {

class Login : public AccountCli {
 protected:
  std::unique_ptr<testsupport::Interactive> startLogin(const std::string& email) const {
    return std::make_unique<testsupport::Interactive>(
        TW_TARNWICK_BINARY, std::vector<std::string>{"login", "--email", email, "--state", stateDir()},
        environment(lab->url()));
  }

  // The stored session, checked for its owner-only modes.
  account::Session storedSession() const {
    struct stat st {};
    EXPECT_EQ(::stat(stateDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(::stat((stateDir() + "/session.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    return account::parseSession(accounttest::fileText(stateDir() + "/session.json"));
  }
};

TEST_F(Login, NewAccountWithTheInviteAtTheCodePrompt) {
  const std::string email = "first@example.test";
  auto login = startLogin(email);
  ASSERT_TRUE(login->readUntil(CodePrompt));
  login->type("  " + lab->invite() + " \n");
  ASSERT_TRUE(login->readUntil(AgainPrompt));
  login->type(lab->loginCode(email) + "\n");
  auto result = login->finish();
  EXPECT_EQ(result.out, Requesting + codeSent(email) + CodePrompt + Saved + AgainPrompt + welcome(email));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  account::Session s = storedSession();
  EXPECT_EQ(s.ControlURL, lab->url());
  EXPECT_EQ(s.Email, email);
  EXPECT_FALSE(s.AccountID.empty());
  EXPECT_FALSE(s.AccessToken.empty());
  EXPECT_FALSE(s.RefreshToken.empty());
  EXPECT_GT(s.AccessExpiresUnix, 0);
  // The tokens are never printed.
  EXPECT_EQ(result.out.find(s.AccessToken), std::string::npos);
  EXPECT_EQ(result.out.find(s.RefreshToken), std::string::npos);

  // Logging in again: the account exists, the session is replaced.
  auto again = startLogin(email);
  ASSERT_TRUE(again->readUntil(CodePrompt));
  again->type(lab->loginCode(email) + "\n");
  auto second = again->finish();
  EXPECT_EQ(second.out, Requesting + codeSent(email) + CodePrompt + "logged in as " + email +
                            "\nnext: `sudo tarnwick connect` joins this machine to your workspace\n");
  EXPECT_EQ(second.status, 0);
  account::Session replaced = storedSession();
  EXPECT_EQ(replaced.AccountID, s.AccountID);
  EXPECT_NE(replaced.AccessToken, s.AccessToken);
}

TEST_F(Login, WrongCodeRetypedThenInviteAtItsPrompt) {
  const std::string email = "second@example.test";
  auto login = startLogin(email);
  ASSERT_TRUE(login->readUntil(CodePrompt));
  const std::string code = lab->loginCode(email);
  login->type((code == "000000" ? "111111" : "000000") + std::string("\n"));
  ASSERT_TRUE(login->readUntil(AgainPrompt));
  login->type(code + "\n");
  ASSERT_TRUE(login->readUntil(InvitePrompt));
  login->type("AAAAA-AAAAA\n");
  ASSERT_TRUE(login->readUntil(InvitePrompt));
  login->type(lab->invite() + "\n");
  auto result = login->finish();
  EXPECT_EQ(result.out, Requesting + codeSent(email) + CodePrompt + Mismatch + AgainPrompt + NoAccount +
                            InvitePrompt + NotAccepted + InvitePrompt + welcome(email));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(storedSession().Email, email);
}

TEST_F(Login, ScriptedDialogues) {
  accounttest::newAccount(*lab, "known@example.test");
  const std::string needsInvite =
      R"({"procedure": "VerifyLoginCode", "mode": "error", "code": "failed_precondition",
          "message": "this email has no account yet; an invite code is needed"})";
  const std::string inviteRefused =
      R"({"procedure": "VerifyLoginCode", "mode": "error", "code": "permission_denied",
          "message": "invite code is not valid"})";
  const std::string down = accounttest::closedPortURL();
  const std::string known = "known@example.test";
  const std::string fresh = "fresh@example.test";
  const std::string intro = Requesting + codeSent(fresh) + CodePrompt;
  const std::string knownIntro = Requesting + codeSent(known) + CodePrompt;

  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string fault;
    std::string controlURL;
    std::string out;
    std::string err;
    int status;
  };
  const Row rows[] = {
      {"end of input at the e-mail prompt", {"login"}, "", "", "", "email: ", "tarnwick: reading email: EOF\n", 2},
      {"e-mail typed, end of input at the code prompt", {"login"}, "  fresh@example.test \n", "", "",
       "email: " + intro, "tarnwick: reading code: EOF\n", 2},
      {"a last line without its newline", {"login", "--email", fresh}, "123456", "", "", intro,
       "tarnwick: reading code: EOF\n", 2},
      {"invite typed at the code prompt, then enter", {"login", "--email", fresh}, "abcde-12345\n\n", "", "",
       intro + Saved + AgainPrompt, "tarnwick: login needs the 6-digit code emailed to fresh@example.test\n", 2},
      {"two invite-shaped answers keep the first", {"login", "--email", fresh}, "abcde-12345\nFGHIJ67890\n", "", "",
       intro + Saved + AgainPrompt + WantsCode + AgainPrompt, "tarnwick: reading input: EOF\n", 2},
      {"a ten-digit number is an invite", {"login", "--email", fresh}, "1234567890\n", "", "",
       intro + Saved + AgainPrompt, "tarnwick: reading input: EOF\n", 2},
      {"--invite given, an invite at the code prompt", {"login", "--email", fresh, "--invite", "AAAAA-BBBBB"},
       "abcde-12345\n", "", "", intro + WantsCode + AgainPrompt, "tarnwick: reading input: EOF\n", 2},
      {"three wrong codes", {"login", "--email", known}, "wrong1\nwrong2\nwrong3\n", "", "",
       knownIntro + Mismatch + AgainPrompt + Mismatch + AgainPrompt, "tarnwick: login code is wrong\n", 2},
      {"a retyped code is not taken for an invite", {"login", "--email", known}, "wrong1\nabcde-12345\nwrong3\n", "",
       "", knownIntro + Mismatch + AgainPrompt + Mismatch + AgainPrompt, "tarnwick: login code is wrong\n", 2},
      {"wrong code, then end of input", {"login", "--email", known}, "wrong1\n", "", "",
       knownIntro + Mismatch + AgainPrompt, "tarnwick: reading input: EOF\n", 2},
      {"wrong code, then enter", {"login", "--email", known}, "wrong1\n\n", "", "",
       knownIntro + Mismatch + AgainPrompt, "tarnwick: login needs the 6-digit code emailed to known@example.test\n",
       2},
      {"three invites refused", {"login", "--email", fresh}, "123456\nAAAAA-AAAAA\nBBBBB-BBBBB\nCCCCC-CCCCC\n",
       needsInvite, "",
       intro + NoAccount + InvitePrompt + NotAccepted + InvitePrompt + NotAccepted + InvitePrompt,
       "tarnwick: this email has no account yet; an invite code is needed\n", 6},
      {"enter at the invite prompt", {"login", "--email", fresh}, "123456\n\n", needsInvite, "",
       intro + NoAccount + InvitePrompt,
       "tarnwick: creating an account needs an invite code (ask whoever invited you, then run `tarnwick login "
       "--invite <code>` \u2014 your emailed code is still valid)\n",
       3},
      {"--invite refused: no account lines", {"login", "--email", fresh, "--invite", "ZZZZZ-ZZZZZ"},
       "123456\nYYYYY-YYYYY\n", inviteRefused, "", intro + NotAccepted + InvitePrompt + NotAccepted + InvitePrompt,
       "tarnwick: reading input: EOF\n", 2},
      {"control plane unreachable", {"login", "--email", fresh}, "", "", down, Requesting,
       "tarnwick: cannot reach the control plane (check the --control URL and your network)\n", 5},
      {"--control wins over the environment", {"login", "--email", fresh, "--control", lab->url()}, "", "", down,
       intro, "tarnwick: reading code: EOF\n", 2},
      {"an address the control plane refuses", {"login", "--email", "not-an-address"}, "", "", "", Requesting,
       "tarnwick: email address is not valid\n", 2},
  };
  for (const auto& row : rows) {
    if (!row.fault.empty()) lab->fault(row.fault);
    auto result = tarnwick(row.args, row.input, row.controlURL);
    lab->reset();
    EXPECT_EQ(result.out, row.out) << row.name;
    EXPECT_EQ(result.err, row.err) << row.name;
    EXPECT_EQ(result.status, row.status) << row.name;
    // Nothing is written before a verification succeeds: not even the directory.
    struct stat st {};
    EXPECT_NE(::stat(stateDir().c_str(), &st), 0) << row.name;
  }
}

// A control plane whose name does not resolve reads like one that refuses the connection. The lookup
// runs in a network namespace of the test's own, holding only loopback, so no query leaves the machine.
TEST_F(Login, AControlPlaneNameThatDoesNotResolve) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  testsupport::ProcessOptions options;
  options.env = environment("");
  const std::vector<std::string> args{"--net", TW_TARNWICK_BINARY, "login",
                                      "--email", "fresh@example.test", "--control",
                                      "https://control.tarnwick.invalid", "--state", stateDir()};
  const auto result = testsupport::runProcess("unshare", args, options);
  EXPECT_EQ(result.out, Requesting);
  EXPECT_EQ(result.err, "tarnwick: cannot reach the control plane (check the --control URL and your network)\n");
  EXPECT_EQ(result.status, 5);
}

}  // namespace
}  // namespace accountcli
