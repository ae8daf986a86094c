// Connect unary calls with the binary protobuf codec over HttpClient, and the error they fail with.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/rpc/http_client.hpp"

namespace google::protobuf {
class MessageLite;
}

namespace rpc {

enum class Code {
  Canceled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

std::string_view codeName(Code code);                       // "invalid_argument"
std::optional<Code> codeFromName(std::string_view name);    // nullopt for an unknown name
Code codeFromHttpStatus(long status);                       // inference for non-Connect error bodies

// A failed call. Its text is "<code name>: <message>" (just the code name when the message is empty);
// message() is the server's text alone. Transport failures carry the TransportError as cause.
class RpcError : public base::Error {
 public:
  RpcError(Code code, std::string message, std::exception_ptr cause = nullptr);
  Code code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  Code code_;
  std::string message_;
};

struct CallOptions {
  // Sent as Connect-Timeout-Ms and enforced as a limit on the exchange.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  Headers headers;  // extra request headers, e.g. Authorization
};

class ConnectClient {
 public:
  // Trailing "/" characters of baseUrl are dropped.
  ConnectClient(std::shared_ptr<HttpClient> http, std::string baseUrl);

  // POSTs request to baseUrl + procedure ("/pkg.Service/Method") and parses the answer into response.
  // Throws RpcError on any failure.
  void unary(std::string_view procedure, const google::protobuf::MessageLite& request,
             google::protobuf::MessageLite& response, const CallOptions& options = {}) const;

  const std::string& baseUrl() const { return baseUrl_; }

 private:
  std::shared_ptr<HttpClient> http_;
  std::string baseUrl_;
};

}  // namespace rpc
