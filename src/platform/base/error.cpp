// Chain walking for base::Error.
#include "platform/base/error.hpp"

#include <cstring>

namespace base {

std::string errorText(const std::exception_ptr& err) {
  if (!err) return "";
  try {
    std::rethrow_exception(err);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

Error wrapError(const std::string& prefix, const std::exception_ptr& cause) {
  return Error(prefix + ": " + errorText(cause), cause);
}

namespace {

class ErrnoCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "errno"; }
  std::string message(int code) const override {
    std::string text = std::generic_category().message(code);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
      text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
  }
  std::error_condition default_error_condition(int code) const noexcept override {
    return std::error_condition(code, std::generic_category());
  }
};

}  // namespace

const std::error_category& errnoCategory() {
  static const ErrnoCategory category;
  return category;
}

std::system_error systemError(int code, const std::string& context) {
  return context.empty() ? std::system_error(code, errnoCategory()) : std::system_error(code, errnoCategory(), context);
}

std::exception_ptr causeOf(const std::exception_ptr& err) {
  try {
    std::rethrow_exception(err);
  } catch (const Error& e) {
    return e.cause();
  } catch (...) {
    return nullptr;
  }
}

bool chainHasErrno(const std::exception_ptr& err, int errnoValue) {
  for (std::exception_ptr cur = err; cur; cur = causeOf(cur)) {
    try {
      std::rethrow_exception(cur);
    } catch (const std::system_error& e) {
      if (e.code() == std::errc(errnoValue)) {
        return true;
      }
    } catch (...) {
      // Not a system error: on to its cause.
    }
  }
  return false;
}

}  // namespace base
