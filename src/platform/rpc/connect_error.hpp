// How a Connect unary call's non-200 answer becomes an RpcError: kept apart from the client so the
// decoding of what a server sends back can be exercised on its own, without a connection.
#pragma once

#include <string_view>

#include "platform/rpc/connect.hpp"

namespace rpc {

// A Connect error body names its code and message; a body that is not one (a proxy's HTML page, an
// empty body, malformed JSON) leaves the code to the HTTP status and the message to the status line.
// A well-formed body whose code is missing or unknown still contributes its message.
RpcError errorFromAnswer(long status, std::string_view statusLine, std::string_view contentType,
                         std::string_view body);

}  // namespace rpc
