// The errno a call fails with, for tests of the system-call wrappers.
#pragma once

#include <functional>
#include <system_error>

namespace testsupport {

// The code of the std::system_error that `call` throws, or 0 when it returns.
inline int errnoOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::system_error& e) {
    return e.code().value();
  }
  return 0;
}

}  // namespace testsupport
