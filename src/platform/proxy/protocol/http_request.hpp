// The head of a request a client sends to the HTTP proxy port (request line and header fields), the
// head the proxy forwards for it, and the proxy's own fixed responses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/proxy/protocol/destination.hpp"
#include "platform/proxy/protocol/parse_result.hpp"

namespace proxy {

// Longest head accepted (request line, fields and the empty line), and longest field line in it.
inline constexpr std::size_t MaxHttpHeadBytes = 64 * 1024;
inline constexpr std::size_t MaxHttpFieldLineBytes = 16 * 1024;
inline constexpr std::size_t MaxHttpFields = 256;
// Empty lines skipped before a request line; a client sending more is not speaking HTTP.
inline constexpr std::size_t MaxHttpLeadingEmptyLines = 4;

enum class RequestTargetForm : uint8_t {
  Origin,     // "/path?query": a request meant for a web server, which the proxy refuses (400)
  Absolute,   // "http://host[:port]/path?query"
  Authority,  // "host:port", CONNECT only
  Asterisk,   // "*", OPTIONS only
};

enum class BodyFraming : uint8_t { None, ContentLength, Chunked };

struct HttpField {
  std::string name;   // as sent
  std::string value;  // without surrounding whitespace
};

struct HttpRequestHead {
  std::string method;       // as sent (methods are case-sensitive)
  RequestTargetForm form = RequestTargetForm::Origin;
  std::string target;       // as sent
  Destination destination;  // absolute and authority forms: the host (default port 80 for http://)
  std::string path;         // absolute form: path and query, "/" when empty; origin form: the target
  int minorVersion = 1;     // HTTP/1.0 or HTTP/1.1
  std::vector<HttpField> fields;  // in the order sent
  BodyFraming body = BodyFraming::None;
  uint64_t contentLength = 0;     // with BodyFraming::ContentLength
  bool keepAlive = true;          // the client's connection stays open after this exchange

  // The value of the first field called `name` (any case), or nothing.
  const HttpField* field(std::string_view name) const;
};

// An invalid head also says how to answer it: 431 when it is too large, 400 otherwise.
struct HttpHeadResult : ParseResult<HttpRequestHead> {
  int statusCode = 400;
};

// Reads the request head at the start of `bytes`; `consumed` is where the body (or for CONNECT the
// tunnelled bytes) begins. Lines end in CRLF (a bare LF is tolerated, a bare CR is not); up to
// MaxHttpLeadingEmptyLines empty lines before the request line are skipped. Refused: more of them, a bad request line or version other than HTTP/1.0 and
// 1.1, a CONNECT whose target is not host:port with a port, another method with authority form, an
// https:// or other non-http absolute target, a target with user information or a fragment, a field
// line continued on the next line (obs-fold) or badly formed, several Host fields, Content-Length and
// Transfer-Encoding together, a Content-Length that is not one number, a Transfer-Encoding whose last
// coding is not chunked or one in an HTTP/1.0 request. More than MaxHttpHeadBytes before the end of
// the head, a field line longer than MaxHttpFieldLineBytes or more than MaxHttpFields fields: 431.
HttpHeadResult parseHttpRequestHead(std::span<const uint8_t> bytes);
HttpHeadResult parseHttpRequestHead(std::string_view bytes);

// The head to send to the origin server for an absolute-form request: the request line in origin form,
// Host first (the target's host, lower case, with the port unless it is 80), then the client's fields
// in order without Host and the hop-by-hop ones (Connection and every field it names,
// Proxy-Connection, Keep-Alive, Proxy-Authorization, TE, Trailer, Upgrade; Content-Length and
// Transfer-Encoding stay even when Connection names them, as the body follows), then "Connection: close"
// when the client's connection ends after this exchange (or "Connection: keep-alive" for an HTTP/1.0
// client that keeps it), so the server does as the client expects.
std::string buildForwardHead(const HttpRequestHead& head);

// The proxy's own responses, each a complete message.
std::string_view httpConnectionEstablished();  // 200, the answer to CONNECT; the tunnel starts after it
std::string_view httpBadRequest();             // 400
std::string_view httpForbidden();              // 403: a rule refused the destination
std::string_view httpHeadTooLarge();           // 431
std::string_view httpBadGateway();             // 502: the destination could not be reached
std::string_view httpGatewayTimeout();         // 504: connecting to the destination timed out

}  // namespace proxy
