// Budgets that keep e-mailed login codes from being guessed: within a sliding window, how many codes
// one e-mail address and one client address may ask for, and how many wrong codes may be tried for
// one address and from one client. Asking for a new code does not renew the guesses. A call over a
// budget is refused with resource_exhausted and counts against nothing.
#pragma once

#include <chrono>
#include <string>

#include "kit/recent_events.hpp"

namespace lab {

struct LoginLimits {
  std::chrono::seconds window{600};
  int codesPerAddress = 5;
  int guessesPerAddress = 10;
  int codesPerClient = 30;
  int guessesPerClient = 30;
};

class LoginLimiter {
 public:
  explicit LoginLimiter(const LoginLimits& limits);

  // Counts a request for a code to email from client; throws ConnectError resource_exhausted when
  // either is over its budget.
  void admitCodeRequest(const std::string& email, const std::string& client);
  // Throws ConnectError resource_exhausted when email or client has used up its wrong guesses; the
  // right code is refused then too.
  void admitGuess(const std::string& email, const std::string& client);
  // Counts a wrong code tried for email from client.
  void countWrongGuess(const std::string& email, const std::string& client);

 private:
  RecentEvents codesByAddress_;
  RecentEvents codesByClient_;
  RecentEvents guessesByAddress_;
  RecentEvents guessesByClient_;
};

}  // namespace lab
