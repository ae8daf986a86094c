// Error values that travel as exceptions and keep the failure they wrap, so callers can look for a
// particular kind of error anywhere in the chain (the way the exit status and remote error mapping do).
#pragma once

#include <exception>
#include <string>
#include <system_error>

namespace base {

// An error with an optional cause. Its text is set once; a wrapping error's text is
// "prefix: " followed by the cause's text.
class Error : public std::exception {
 public:
  explicit Error(std::string text, std::exception_ptr cause = nullptr)
      : text_(std::move(text)), cause_(std::move(cause)) {}

  const char* what() const noexcept override { return text_.c_str(); }
  const std::exception_ptr& cause() const noexcept { return cause_; }

 protected:
  void setText(std::string text) { text_ = std::move(text); }

 private:
  std::string text_;
  std::exception_ptr cause_;
};

// The text of any exception: what() for std::exception, a fixed word otherwise.
std::string errorText(const std::exception_ptr& err);

// Wraps `cause` as "prefix: <cause text>", keeping it as the cause.
Error wrapError(const std::string& prefix, const std::exception_ptr& cause);

// The category of errno values whose messages read as the rest of our texts do: "no such file or
// directory" rather than "No such file or directory".
const std::error_category& errnoCategory();

// A system error for errno `code` whose text is "context: <message>" ("<message>" alone without context).
std::system_error systemError(int code, const std::string& context = "");

// The next error down the chain, or null when `err` has no cause.
std::exception_ptr causeOf(const std::exception_ptr& err);

// Finds the first error of type T in the chain that starts at `err` (itself included).
// The pointer stays valid while `err` is alive.
template <class T>
const T* findError(const std::exception_ptr& err) {
  for (std::exception_ptr cur = err; cur; cur = causeOf(cur)) {
    try {
      std::rethrow_exception(cur);
    } catch (const T& found) {
      return &found;
    } catch (...) {
      // Not this link of the chain: on to its cause.
    }
  }
  return nullptr;
}

// True when the chain holds a std::system_error whose value is `errnoValue`.
bool chainHasErrno(const std::exception_ptr& err, int errnoValue);

}  // namespace base
