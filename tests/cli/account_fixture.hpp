// The built tarnwick against the lab control plane: one control plane per test suite, a fresh state
// directory per test, and the texts the account commands print.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/lab_account.hpp"
#include "support/lab_control.hpp"
#include "support/process.hpp"
#include "tarnwick/account/session.hpp"

namespace accountcli {

inline const std::string Requesting = "requesting a login code \u2026\n";
inline const std::string CodePrompt = "code: ";
inline const std::string AgainPrompt = "6-digit code from the email: ";
inline const std::string InvitePrompt = "invite code (or press enter to stop): ";
inline const std::string Mismatch = "that code didn't match \u2014 check the email and try again\n";
inline const std::string Saved = "that looks like your invite code \u2014 saved; it is asked for after this step.\n";
inline const std::string WantsCode = "that looks like an invite code \u2014 this prompt wants the code from the email.\n";
inline const std::string NoAccount =
    "\nThis email doesn't have an account yet \u2014 creating one needs an invite code\n"
    "(it looks like 3TQ8M-ZRW6D; ask whoever invited you).\n";
inline const std::string NotAccepted = "that invite code was not accepted; check for typos and try again\n";
inline const std::string IdentityKept =
    "device identity kept \u2014 `tarnwick login` signs back in without re-registering\n";

inline std::string codeSent(const std::string& email) {
  return "done \u2014 a 6-digit code is on its way to " + email + " (give it a minute; check spam too)\n";
}

inline std::string welcome(const std::string& email) {
  return "\nwelcome \u2014 your Tarnwick account is created (" + email + ")\n\n"
         "next:\n"
         "  sudo tarnwick connect     # join this machine \u2014 sets up your worker on first connect\n"
         "\n"
         "sudo will ask for a password \u2014 that's this computer's own login password\n"
         "(creating the tunnel interface needs admin rights), nothing to do with\n"
         "your Tarnwick account\n";
}

class AccountCli : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lab = new testsupport::LabControl({.extraArgs = {"--worker-ready-after", "3600"}});
  }
  static void TearDownTestSuite() {
    delete lab;
    lab = nullptr;
  }
  void TearDown() override { lab->reset(); }

  // The state directory the commands are pointed at; not created in advance.
  std::string stateDir() const { return tmp.path() + "/state"; }

  // The environment every run gets: the lab pinned, no state directory from outside.
  std::vector<std::pair<std::string, std::string>> environment(const std::string& controlURL) const {
    return {{"TARNWICK_CONTROL_URL", controlURL}, {"TARNWICK_STATE_DIR", ""}, {"SUDO_USER", ""}};
  }

  testsupport::ProcessResult tarnwick(std::vector<std::string> args, const std::string& input = "",
                                      const std::string& controlURL = "") const {
    args.insert(args.end(), {"--state", stateDir()});
    testsupport::ProcessOptions options;
    options.env = environment(controlURL.empty() ? lab->url() : controlURL);
    options.input = input;
    return testsupport::runProcess(TW_TARNWICK_BINARY, args, options);
  }

  // A new account whose session is stored in the state directory.
  account::Session loggedIn(const std::string& email) const {
    account::Session s = accounttest::newAccount(*lab, email);
    s.save(stateDir());
    return s;
  }

  inline static testsupport::LabControl* lab = nullptr;
  testsupport::TempDir tmp;
};

}  // namespace accountcli
