// Connect error codes and their wire form: a JSON body {"code", "message"} with the HTTP status that
// the protocol pairs with the code.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "kit/http_types.hpp"

namespace lab {

// Thrown by a procedure handler to answer with a Connect error.
class ConnectError : public std::runtime_error {
 public:
  ConnectError(std::string code, const std::string& message) : std::runtime_error(message), code_(std::move(code)) {}
  const std::string& code() const noexcept { return code_; }

 private:
  std::string code_;
};

// True for the sixteen code names, e.g. "not_found".
bool isConnectCode(std::string_view code);

// The HTTP status of a code (400 for invalid_argument, 501 for unimplemented, ...); 500 for an unknown name.
unsigned httpStatusForCode(std::string_view code);

// The error reply: status from the code, Content-Type application/json, the message left out when empty.
HttpReply connectErrorReply(std::string_view code, std::string_view message);

}  // namespace lab
