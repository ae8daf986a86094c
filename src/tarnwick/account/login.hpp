// `tarnwick login` (the e-mailed code dialogue, with invite codes for new accounts) and
// `tarnwick logout`.
#pragma once

#include <istream>
#include <string>
#include <string_view>

namespace account {

struct LoginFlags {
  std::string control;  // pinned control plane; empty: probe the built-in candidates
  std::string email;    // empty: asked for
  std::string invite;   // empty: asked for when the account has to be created
};

// Ten ASCII letters or digits, in any case, optionally with a hyphen after the fifth, once trimmed.
bool looksLikeInviteCode(std::string_view s);

// Prints "<prompt>: ", reads one line and returns it trimmed. A read failure or end of input (also a
// last line without its newline) is domain::Error 2 "reading input: ...".
std::string readLine(std::istream& in, std::string_view prompt);

// Signs in with a code e-mailed to the address, reading answers from `in`; writes the session only
// after the control plane accepted the code.
void runLogin(const LoginFlags& flags, std::istream& in);

// Revokes the stored session at its control plane (a failure there only warns) and deletes the file.
void runLogout();

}  // namespace account
