// The user-facing error of every command: a code that becomes the exit status, one sentence, and an
// optional hint that says what to do next.
#pragma once

#include <exception>
#include <string>

#include "platform/base/error.hpp"

namespace domain {

using Code = long;

inline constexpr Code CodeOK = 0;
inline constexpr Code CodeUserError = 2;
inline constexpr Code CodePermission = 3;
inline constexpr Code CodeQuota = 4;
inline constexpr Code CodePlatform = 5;
inline constexpr Code CodeIncompatible = 6;

class Error : public base::Error {
 public:
  // `cause`, when given, is the failure this error explains; it stays in the chain but not in the text.
  Error(domain::Code code, std::string msg, std::string hint = "", std::exception_ptr cause = nullptr);

  // Sets the hint on this error and returns it, so calls chain: New(...).WithHint(...).
  Error& WithHint(std::string hint);

  // Msg, or "Msg (Hint)" when there is a hint.
  std::string text() const { return what(); }

  domain::Code Code;
  std::string Msg;
  std::string Hint;

 private:
  void refreshText();
};

// A new error with an empty hint.
Error New(domain::Code code, std::string msg);

// The code of the first domain::Error in the chain, or CodePlatform when there is none.
domain::Code exitCodeOf(const std::exception_ptr& err);

}  // namespace domain
