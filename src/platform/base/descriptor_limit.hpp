// The process's limit on open descriptors (RLIMIT_NOFILE): a long-running process raises it at start to
// what the hard limit allows, and whatever sizes its work by descriptors reads the limit in force.
#pragma once

#include <cstddef>

namespace base {

// Raises the soft limit to the hard limit and returns the soft limit in force afterwards (the one there
// was when it cannot be raised).
std::size_t raiseDescriptorLimit();

// The soft limit in force; SIZE_MAX when there is none.
std::size_t descriptorLimit();

}  // namespace base
