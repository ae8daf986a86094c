// One agent call with its failure turned into the user-facing error.
#pragma once

#include <exception>
#include <utility>

#include "tarnwick/cmd/wrap.hpp"

namespace agent {

// Runs f, which makes the call, and rethrows any failure through cmd::wrap. Only the call itself
// belongs inside: a domain::Error thrown here would lose its code.
template <class F>
auto callAgent(F&& f) -> decltype(std::forward<F>(f)()) {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    throw cmd::wrap(std::current_exception());
  }
}

}  // namespace agent
