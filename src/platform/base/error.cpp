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

std::system_error systemError(int code, const std::string& context) {
  return std::system_error(code, std::generic_category(), context);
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
      if (e.code().value() == errnoValue &&
          (e.code().category() == std::generic_category() || e.code().category() == std::system_category())) {
        return true;
      }
    } catch (...) {
    }
  }
  return false;
}

}  // namespace base
