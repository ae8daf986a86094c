// The login dialogue: the e-mailed code, invite codes typed at the wrong prompt, retyped codes, and the
// invite needed to create an account.
#include "tarnwick/account/login.hpp"

#include <algorithm>
#include <cctype>

#include "tarnwick/account/control_clients.hpp"
#include "tarnwick/account/control_url.hpp"
#include "tarnwick/account/print.hpp"
#include "tarnwick/account/remote_err.hpp"
#include "tarnwick/account/session.hpp"
#include "tarnwick/account/state_dir.hpp"
#include "tarnwick/domain/errors.hpp"

namespace account {
namespace {

constexpr std::string_view CodePrompt = "6-digit code from the email";
constexpr int MaxRetypes = 2;
constexpr int MaxInviteEntries = 3;

std::string trim(std::string_view s) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Prints `prompt` as it is and reads the answer; failures read "<failurePrefix><reason>".
std::string ask(std::istream& in, std::string_view prompt, std::string_view failurePrefix) {
  print(prompt);
  std::string line;
  // A last line without its newline counts as end of input: the answer may have been cut off.
  if (!std::getline(in, line) || in.eof()) {
    throw domain::New(domain::CodeUserError, std::string(failurePrefix) + (in.bad() ? "read error" : "EOF"));
  }
  return trim(line);
}

// A 6-digit code asked for again; an empty answer ends the login.
std::string askCode(std::istream& in, const std::string& email) {
  std::string code = readLine(in, CodePrompt);
  if (code.empty()) throw domain::New(domain::CodeUserError, "login needs the 6-digit code emailed to " + cmd::shown(email));
  return code;
}

bool textHas(const std::exception_ptr& err, std::string_view needle) {
  return lower(base::errorText(err)).find(needle) != std::string::npos;
}

bool isWrongLoginCode(const std::exception_ptr& err) { return textHas(err, "login code is wrong"); }
bool needsInvite(const std::exception_ptr& err) { return textHas(err, "invite"); }

struct Verification {
  pb::VerifyLoginCodeResponse response;
  std::exception_ptr err;
};

Verification verify(const AccountClient& accounts, const std::string& email, const std::string& code,
                    const std::string& invite) {
  pb::VerifyLoginCodeRequest request;
  request.set_email(email);
  request.set_code(code);
  request.set_invite_code(invite);
  Verification v;
  try {
    v.response = accounts.VerifyLoginCode(request);
  } catch (const std::exception&) {
    v.err = std::current_exception();
  }
  return v;
}

void printWelcome(const std::string& email, bool created) {
  if (created) {
    print("\nwelcome \u2014 your Tarnwick account is created (" + cmd::shown(email) + ")\n\n"
          "next:\n"
          "  sudo tarnwick connect     # join this machine \u2014 sets up your worker on first connect\n"
          "\n"
          "sudo will ask for a password \u2014 that's this computer's own login password\n"
          "(creating the tunnel interface needs admin rights), nothing to do with\n"
          "your Tarnwick account\n");
  } else {
    print("logged in as " + cmd::shown(email) + "\nnext: `sudo tarnwick connect` joins this machine to your workspace\n");
  }
}

}  // namespace

bool looksLikeInviteCode(std::string_view s) {
  std::string t = trim(s);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::toupper(c); });
  if (t.size() == 11 && t[5] == '-') t.erase(5, 1);
  return t.size() == 10 && std::all_of(t.begin(), t.end(), [](unsigned char c) {
           return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

std::string readLine(std::istream& in, std::string_view prompt) {
  return ask(in, std::string(prompt) + ": ", "reading input: ");
}

void runLogin(const LoginFlags& flags, std::istream& in) {
  const std::string dir = stateDir();
  std::string email = flags.email;
  if (email.empty()) email = ask(in, "email: ", "reading email: ");
  const std::string controlURL = loginControlURL(flags.control);
  AccountClient accounts(newControlHTTPClient(), controlURL);

  print("requesting a login code \u2026\n");
  try {
    pb::RequestLoginCodeRequest request;
    request.set_email(email);
    accounts.RequestLoginCode(request);
  } catch (const std::exception&) {
    throw remoteErr(std::current_exception());
  }
  print("done \u2014 a 6-digit code is on its way to " + cmd::shown(email) + " (give it a minute; check spam too)\n");
  std::string code = ask(in, "code: ", "reading code: ");

  std::string invite = flags.invite;
  while (looksLikeInviteCode(code)) {
    if (!invite.empty()) {
      print("that looks like an invite code \u2014 this prompt wants the code from the email.\n");
    } else {
      invite = code;
      print("that looks like your invite code \u2014 saved; it is asked for after this step.\n");
    }
    code = askCode(in, email);
  }

  Verification v = verify(accounts, email, code, invite);
  for (int retypes = 0; v.err && isWrongLoginCode(v.err) && retypes < MaxRetypes; ++retypes) {
    print("that code didn't match \u2014 check the email and try again\n");
    code = askCode(in, email);
    v = verify(accounts, email, code, invite);
  }
  for (int entries = 0; v.err && needsInvite(v.err) && entries < MaxInviteEntries; ++entries) {
    if (!invite.empty()) {
      print("that invite code was not accepted; check for typos and try again\n");
    } else {
      print("\nThis email doesn't have an account yet \u2014 creating one needs an invite code\n"
            "(it looks like 3TQ8M-ZRW6D; ask whoever invited you).\n");
    }
    invite = readLine(in, "invite code (or press enter to stop)");
    if (invite.empty()) {
      throw domain::New(domain::CodePermission, "creating an account needs an invite code")
          .WithHint("ask whoever invited you, then run `tarnwick login --invite <code>` \u2014 your emailed code is still valid");
    }
    v = verify(accounts, email, code, invite);
  }
  if (v.err) throw remoteErr(v.err);

  Session session;
  session.ControlURL = controlURL;
  session.Email = email;
  session.AccountID = v.response.account_id();
  session.AccessToken = v.response.session().access_token();
  session.RefreshToken = v.response.session().refresh_token();
  session.AccessExpiresUnix = v.response.session().access_expires_unix();
  session.save(dir);
  printWelcome(email, v.response.account_created());
}

}  // namespace account
