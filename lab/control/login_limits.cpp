// The login budgets and the texts of their refusals.
#include "control/login_limits.hpp"

#include "kit/connect_errors.hpp"

namespace lab {
namespace {

using Clock = RecentEvents::Clock;

// Refuses while events holds key at its limit, telling when to come back in whole minutes.
void refuseWhileSpent(RecentEvents& events, const std::string& key, Clock::time_point now, const std::string& what) {
  const Clock::duration wait = events.waitFor(key, now);
  if (wait == Clock::duration::zero()) return;
  const auto minutes = std::chrono::ceil<std::chrono::minutes>(wait).count();
  throw ConnectError("resource_exhausted",
                     what + "; try again in " + std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes"));
}

}  // namespace

LoginLimiter::LoginLimiter(const LoginLimits& limits)
    : codesByAddress_(limits.window, static_cast<std::size_t>(limits.codesPerAddress)),
      codesByClient_(limits.window, static_cast<std::size_t>(limits.codesPerClient)),
      guessesByAddress_(limits.window, static_cast<std::size_t>(limits.guessesPerAddress)),
      guessesByClient_(limits.window, static_cast<std::size_t>(limits.guessesPerClient)) {}

void LoginLimiter::admitCodeRequest(const std::string& email, const std::string& client) {
  const auto now = Clock::now();
  refuseWhileSpent(codesByClient_, client, now, "too many login codes requested from this client");
  refuseWhileSpent(codesByAddress_, email, now, "too many login codes requested for this address");
  codesByClient_.add(client, now);
  codesByAddress_.add(email, now);
}

void LoginLimiter::admitGuess(const std::string& email, const std::string& client) {
  const auto now = Clock::now();
  refuseWhileSpent(guessesByClient_, client, now, "too many wrong login codes from this client");
  refuseWhileSpent(guessesByAddress_, email, now, "too many wrong login codes for this address");
}

void LoginLimiter::countWrongGuess(const std::string& email, const std::string& client) {
  const auto now = Clock::now();
  guessesByClient_.add(client, now);
  guessesByAddress_.add(email, now);
}

}  // namespace lab
