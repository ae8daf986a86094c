// Reading and raising RLIMIT_NOFILE.
#include "platform/base/descriptor_limit.hpp"

#include <sys/resource.h>

#include <cstdint>

namespace base {

namespace {
std::size_t sizeOf(rlim_t limit) {
  return limit == RLIM_INFINITY || limit > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(limit);
}
}  // namespace

std::size_t raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return SIZE_MAX;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return sizeOf(limit.rlim_cur);
}

std::size_t descriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return SIZE_MAX;
  return sizeOf(limit.rlim_cur);
}

}  // namespace base
