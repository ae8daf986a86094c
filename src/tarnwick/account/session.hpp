// The login session kept in "session.json": its file layout, saving, and loading with renewal of an
// access token that is about to expire.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "tarnwick/account/clock.hpp"

namespace account {

inline constexpr std::string_view SessionFileName = "session.json";

// An access token this close to its expiry is renewed before use.
inline constexpr std::chrono::seconds SessionRefreshMargin{120};

struct Session {
  std::string ControlURL;
  std::string Email;
  std::string AccountID;
  std::string AccessToken;
  std::string RefreshToken;
  std::int64_t AccessExpiresUnix = 0;

  // Replaces "session.json" in `dir` atomically with mode 0600 (base::writeFileAtomic), handed to the
  // sudo invoker, after ensureStateDir. Throws its domain::Error; write failures pass through unchanged
  // and leave the previous file whole.
  void save(const std::string& dir) const;
};

// The file's bytes: the six keys in order, two-space indentation, no final newline.
std::string sessionJSON(const Session& s);

// Reads the file's text: unknown keys ignored, missing keys empty. Throws base::Error saying where
// the text stops being a JSON object, or which key has the wrong type; never quoting the text.
Session parseSession(std::string_view text);

// Like parseSession, but never fails: what cannot be read stays empty.
Session parseSessionLenient(std::string_view text);

// The session in `dir`, renewed through the control plane when it expires within the margin. Renewal
// happens under lockStateDir, and the file is read again once the lock is held: a session another
// process renewed meanwhile is used as it is. Throws domain::Error: not logged in (3), unreadable
// file (5, naming it), corrupt file (5, saying where, never quoting it), expired and not renewable
// (3), state directory busy (5).
Session loadSession(const std::string& dir, const Clock& now = systemNow);

}  // namespace account
