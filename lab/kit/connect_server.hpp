// A Connect unary server (binary protobuf codec) that routes POST /<package.Service>/<Method> to
// handlers of serialized messages, serves plain HTTP routes beside them (admin interfaces) and
// applies the faults that tests switch on. It knows no transport: a listener hands it requests.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>

#include "kit/connect_errors.hpp"
#include "kit/faults.hpp"
#include "kit/http_types.hpp"

namespace lab {

class ConnectServer {
 public:
  // Takes the request message's bytes and returns the response message's bytes; throws ConnectError
  // to answer with an error (any other exception becomes "internal").
  using UnaryHandler = std::function<std::string(const std::string& request)>;
  // The same, for handlers that also read the request's headers (credentials).
  using RequestHandler = std::function<std::string(const std::string& body, const HttpRequest& request)>;
  using PlainHandler = std::function<HttpReply(const HttpRequest& request)>;

  // procedure: "package.Service/Method".
  void addUnary(const std::string& procedure, UnaryHandler handler);
  void addUnaryWithRequest(const std::string& procedure, RequestHandler handler);

  // The same for a generated message type: handler takes a const Request& and returns the response
  // message; a body that does not parse as Request is answered with invalid_argument.
  template <class Request, class Handler>
  void addTypedUnary(const std::string& procedure, Handler handler) {
    addUnary(procedure, [handler = std::move(handler)](const std::string& bytes) {
      Request request;
      if (!request.ParseFromString(bytes)) {
        throw ConnectError("invalid_argument", "request body is not a valid " + request.GetTypeName());
      }
      return handler(request).SerializeAsString();
    });
  }

  // The same for a handler that takes (const Request&, const HttpRequest&).
  template <class Request, class Handler>
  void addTypedUnaryWithRequest(const std::string& procedure, Handler handler) {
    addUnaryWithRequest(procedure, [handler = std::move(handler)](const std::string& bytes, const HttpRequest& http) {
      Request request;
      if (!request.ParseFromString(bytes)) {
        throw ConnectError("invalid_argument", "request body is not a valid " + request.GetTypeName());
      }
      return handler(request, http).SerializeAsString();
    });
  }

  void addPlain(const std::string& method, const std::string& path, PlainHandler handler);

  FaultTable& faults() { return faults_; }

  // Answers one request; unknown paths get a plain 404 as from a generic HTTP mux.
  HttpReply dispatch(const HttpRequest& request) const;

 private:
  HttpReply callUnary(const RequestHandler& handler, const HttpRequest& request) const;

  std::map<std::string, RequestHandler, std::less<>> unary_;
  std::map<std::string, std::map<std::string, PlainHandler>, std::less<>> plain_;
  FaultTable faults_;
};

}  // namespace lab
