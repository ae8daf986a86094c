// Turns the failure of a control-plane call (or of the node client, which wraps such failures) into
// the user-facing domain::Error.
#pragma once

#include <exception>

#include "tarnwick/domain/errors.hpp"

namespace account {

// A control plane that gives no answer (connection refused, name not resolved, no connection made, or
// out of time) becomes "cannot reach the control plane" with a hint naming --control; an RPC error
// anywhere in the chain keeps the server's message alone and maps its code; anything else keeps its
// whole text with code 5. `err` must hold an error, and stays the result's cause.
domain::Error remoteErr(const std::exception_ptr& err);

}  // namespace account
