// domain::Error text and the exit status derived from an error chain.
#include "tarnwick/domain/errors.hpp"

namespace domain {

Error::Error(domain::Code code, std::string msg, std::string hint, std::exception_ptr cause)
    : base::Error("", std::move(cause)), Code(code), Msg(std::move(msg)), Hint(std::move(hint)) {
  refreshText();
}

Error& Error::WithHint(std::string hint) {
  Hint = std::move(hint);
  refreshText();
  return *this;
}

void Error::refreshText() { setText(Hint.empty() ? Msg : Msg + " (" + Hint + ")"); }

Error New(domain::Code code, std::string msg) { return Error(code, std::move(msg)); }

domain::Code exitCodeOf(const std::exception_ptr& err) {
  if (const Error* found = base::findError<Error>(err)) return found->Code;
  return CodePlatform;
}

}  // namespace domain
