// Turns the failure of a local agent call into the user-facing domain::Error.
#pragma once

#include <exception>

#include "tarnwick/domain/errors.hpp"

namespace rpc {
enum class Code;
}

namespace cmd {

// The domain::Error code for a Connect code; the agent and the control-plane mappings share it.
domain::Code codeFor(rpc::Code code);

// True when the chain holds ECONNREFUSED or any text in it says "connection refused".
bool isConnRefused(const std::exception_ptr& err);

// The domain::Error for an agent call's failure: an absent socket or refused connection becomes
// "cannot reach the Tarnwick agent"; an RPC error keeps its message and maps its code; anything else
// keeps its text with code 5. `err` stays the result's cause.
domain::Error wrap(const std::exception_ptr& err);

// The error of commands whose behaviour this build does not have yet.
domain::Error notImplemented();

}  // namespace cmd
