// Plain HTTP request and reply values passed between the lab's transport and its handlers, so that
// handlers never see the HTTP library.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lab {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string path;     // the request target without its query
  std::string query;    // what follows the target's '?', or "" when it has none
  HttpHeaders headers;  // names in lower case
  std::string body;
  // The client's IP address as text for TCP connections; empty on a Unix socket.
  std::string peer;

  // The value of the first header with this lower-case name, or "" when absent.
  std::string header(std::string_view name) const;
};

// The bearer token of a request's Authorization header, or "" when there is none.
std::string bearerToken(const HttpRequest& request);

struct HttpReply {
  unsigned status = 200;
  std::string reason;  // the status line's reason phrase; empty: the usual one for the status
  HttpHeaders headers;
  std::string body;
  // Tests make the lab slow or rude on purpose: wait before answering, or hang up instead, or follow
  // the body with zero bytes, without a length, for as long as the peer takes them.
  std::chrono::milliseconds delay{0};
  bool hangUp = false;
  bool endless = false;

  static HttpReply text(unsigned status, std::string body);
};

}  // namespace lab
