// The secret that a lab server's admin routes (fault switches, state changes) want as a bearer token.
// It lives in the server's data folder as "admin-token", readable by the owner alone, so that only
// whoever runs the lab (and its tests) can make the server misbehave; any other local user who can
// reach the port or the socket gets 401.
#pragma once

#include <string>

#include "kit/connect_server.hpp"

namespace lab {

// The token in "<dir>/admin-token", created there (random, mode 0600) when the file is absent.
// Throws when the file is not a regular file of this user that others cannot read, or holds no
// token.
std::string loadOrCreateAdminToken(const std::string& dir);

// handler behind the token: a request without "Authorization: Bearer <token>" is answered 401 and
// changes nothing.
ConnectServer::PlainHandler adminOnly(std::string token, ConnectServer::PlainHandler handler);

}  // namespace lab
