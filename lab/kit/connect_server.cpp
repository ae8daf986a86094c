// Routing and the Connect unary rules: method, content type, protocol version, request compression.
#include "kit/connect_server.hpp"

#include <algorithm>
#include <cctype>

#include "platform/base/go_quote.hpp"
#include "platform/base/zlib_codec.hpp"

namespace lab {
namespace {

// Requests are capped by the transport; a compressed body may not expand beyond the same size.
constexpr std::size_t MaxDecodedBody = 4 * 1024 * 1024;

std::string lowerCase(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes above 127 become where char is signed.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The media type without parameters, trimmed and in lower case.
std::string mediaType(const std::string& contentType) {
  // Without a ';' find gives npos and substr keeps the whole text. "Application/Proto ; v=1" ends
  // as "application/proto".
  std::string type = contentType.substr(0, contentType.find(';'));
  const auto first = type.find_first_not_of(" \t");
  const auto last = type.find_last_not_of(" \t");
  return first == std::string::npos ? std::string() : lowerCase(type.substr(first, last - first + 1));
}

HttpReply methodNotAllowed(const std::string& allow) {
  HttpReply reply = HttpReply::text(405, "method not allowed\n");
  reply.headers.emplace_back("Allow", allow);
  return reply;
}

}  // namespace

void ConnectServer::addUnary(const std::string& procedure, UnaryHandler handler) {
  // The wrapper drops the request argument, so both handler kinds share one map and one call path.
  // Registering a procedure again replaces its handler.
  unary_[procedure] = [handler = std::move(handler)](const std::string& body, const HttpRequest&) {
    return handler(body);
  };
}

void ConnectServer::addUnaryWithRequest(const std::string& procedure, RequestHandler handler) {
  unary_[procedure] = std::move(handler);
}

void ConnectServer::addPlain(const std::string& method, const std::string& path, PlainHandler handler) {
  plain_[path][method] = std::move(handler);
}

HttpReply ConnectServer::dispatch(const HttpRequest& request) const {
  // Plain routes are looked up first, so a plain path hides a procedure of the same name, and
  // faults do not touch plain routes.
  if (const auto route = plain_.find(request.path); route != plain_.end()) {
    const auto handler = route->second.find(request.method);
    if (handler == route->second.end()) {
      std::string allow;
      // The inner map is ordered by method, so GET and POST give "GET, POST" whatever the order of
      // registration.
      for (const auto& [method, unused] : route->second) allow += (allow.empty() ? "" : ", ") + method;
      return methodNotAllowed(allow);
    }
    return handler->second(request);
  }

  // Drops the leading slash: "/pkg.Service/Get" becomes "pkg.Service/Get". An empty path needs the
  // 0, because substr(1) on it would throw.
  const std::string_view procedure = std::string_view(request.path).substr(request.path.empty() ? 0 : 1);
  if (const auto route = unary_.find(procedure); route != unary_.end()) {
    // Wrapped in a lambda so that a fault can decide whether the request checks and the handler
    // run at all.
    const auto answer = [&] { return callUnary(route->second, request); };
    if (const Fault* fault = faults_.find(procedure)) return FaultTable::apply(*fault, answer);
    return answer();
  }
  return HttpReply::text(404, "404 page not found\n");
}

HttpReply ConnectServer::callUnary(const RequestHandler& handler, const HttpRequest& request) const {
  if (request.method != "POST") return methodNotAllowed("POST");
  if (mediaType(request.header("content-type")) != "application/proto") {
    HttpReply reply;
    reply.status = 415;
    reply.headers.emplace_back("Accept-Post", "application/proto");
    return reply;
  }
  const std::string version = request.header("connect-protocol-version");
  // A missing version header is accepted; only a different value is refused.
  if (!version.empty() && version != "1") {
    return connectErrorReply("invalid_argument", "connect-protocol-version must be \"1\": got " + base::goQuote(version));
  }

  std::string body = request.body;
  const std::string encoding = lowerCase(request.header("content-encoding"));
  // An empty body is no gzip stream, so it skips inflation and reaches the handler as an empty
  // message.
  if (encoding == "gzip" && !body.empty()) {
    try {
      body = base::inflateData(body, base::ZlibWrapper::Gzip, MaxDecodedBody);
    } catch (const base::InflateError& err) {
      // Exceeding MaxDecodedBody answers resource_exhausted (429); other inflate errors blame the
      // input with invalid_argument (400).
      const bool tooLarge = err.kind() == base::InflateError::Kind::TooLarge;
      return connectErrorReply(tooLarge ? "resource_exhausted" : "invalid_argument", std::string("gzip: ") + err.what());
    } catch (const std::exception& err) {
      return connectErrorReply("internal", std::string("gzip: ") + err.what());
    }
  } else if (!encoding.empty() && encoding != "identity" && encoding != "gzip") {
    return connectErrorReply("unimplemented",
                             "unknown compression " + base::goQuote(encoding) + ": supported encodings are gzip");
  }

  try {
    HttpReply reply;
    reply.body = handler(body, request);
    reply.headers.emplace_back("Content-Type", "application/proto");
    return reply;
  } catch (const ConnectError& err) {
    return connectErrorReply(err.code(), err.what());
  } catch (const std::exception& err) {
    return connectErrorReply("internal", err.what());
  }
}

}  // namespace lab
