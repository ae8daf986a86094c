// Connect unary calls: the request conventions, the success path and the translation of every failure,
// HTTP or transport, into an RpcError with a Connect code.
#include "platform/rpc/connect.hpp"
#include "platform/rpc/connect_error.hpp"

#include <google/protobuf/message_lite.h>
#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/base/go_quote.hpp"

namespace rpc {
namespace {

constexpr std::array<std::string_view, 17> CodeNames = {
    "",
    "canceled",
    "unknown",
    "invalid_argument",
    "deadline_exceeded",
    "not_found",
    "already_exists",
    "permission_denied",
    "resource_exhausted",
    "failed_precondition",
    "aborted",
    "out_of_range",
    "unimplemented",
    "internal",
    "unavailable",
    "data_loss",
    "unauthenticated",
};

constexpr std::string_view ProtoContentType = "application/proto";

// Connect-Timeout-Ms holds at most ten digits.
constexpr long long MaxTimeoutHeaderMs = 9'999'999'999LL;

std::string rpcErrorText(Code code, const std::string& message) {
  std::string text(codeName(code));
  if (!message.empty()) text += ": " + message;
  return text;
}

// The protobuf library reports some failures itself on standard error ("[libprotobuf ERROR ...] String
// field ... contains invalid UTF-8 data"). Every such failure also fails the call, whose RpcError is
// the one report the user gets; only a fatal message, which ends the process, is still printed.
void libraryLog(google::protobuf::LogLevel level, const char* file, int line, const std::string& message) {
  if (level != google::protobuf::LOGLEVEL_FATAL) return;
  std::fprintf(stderr, "[libprotobuf FATAL %s:%d] %s\n", file, line, message.c_str());
}

void routeLibraryLog() {
  static std::once_flag once;
  std::call_once(once, [] { google::protobuf::SetLogHandler(libraryLog); });
}

// The media type of a Content-Type value, lower case and without parameters.
std::string mediaType(std::string_view contentType) {
  contentType = contentType.substr(0, contentType.find(';'));
  while (!contentType.empty() && std::isspace(static_cast<unsigned char>(contentType.back()))) contentType.remove_suffix(1);
  while (!contentType.empty() && std::isspace(static_cast<unsigned char>(contentType.front()))) contentType.remove_prefix(1);
  std::string out(contentType);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A 200 answer must carry the codec we asked for: anything else is a server or proxy that does not
// speak Connect (not application/ at all) or one that chose another codec.
void checkSuccessContentType(const HttpResponse& response) {
  std::string contentType = response.header("content-type");
  std::string media = mediaType(contentType);
  if (media == ProtoContentType) return;
  Code code = media.starts_with("application/") ? Code::Internal : Code::Unknown;
  throw RpcError(code, "invalid content-type " + base::goQuote(contentType) + "; expecting " + base::goQuote(ProtoContentType));
}

}  // namespace

std::string_view codeName(Code code) {
  auto index = static_cast<std::size_t>(code);
  return index > 0 && index < CodeNames.size() ? CodeNames[index] : "unknown";
}

std::optional<Code> codeFromName(std::string_view name) {
  for (std::size_t i = 1; i < CodeNames.size(); ++i) {
    if (CodeNames[i] == name) return static_cast<Code>(i);
  }
  return std::nullopt;
}

Code codeFromHttpStatus(long status) {
  switch (status) {
    case 400: return Code::Internal;
    case 401: return Code::Unauthenticated;
    case 403: return Code::PermissionDenied;
    case 404: return Code::Unimplemented;
    case 429:
    case 502:
    case 503:
    case 504: return Code::Unavailable;
    default: return Code::Unknown;
  }
}

RpcError errorFromAnswer(long status, std::string_view statusLine, std::string_view contentType,
                         std::string_view body) {
  Code statusCode = codeFromHttpStatus(status);
  if (mediaType(contentType) == "application/json") {
    nlohmann::json document = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (!document.is_discarded() && document.is_object()) {
      auto code = document.find("code");
      auto message = document.find("message");
      bool codeUsable = code == document.end() || code->is_null() || code->is_string();
      bool messageUsable = message == document.end() || message->is_null() || message->is_string();
      if (codeUsable && messageUsable) {
        std::optional<Code> named;
        if (code != document.end() && code->is_string()) named = codeFromName(code->get<std::string>());
        std::string text = message != document.end() && message->is_string() ? message->get<std::string>() : "";
        return RpcError(named.value_or(statusCode), std::move(text));
      }
    }
  }
  return RpcError(statusCode, std::string(statusLine));
}

RpcError::RpcError(Code code, std::string message, std::exception_ptr cause)
    : base::Error(rpcErrorText(code, message), std::move(cause)), code_(code), message_(std::move(message)) {}

ConnectClient::ConnectClient(std::shared_ptr<HttpClient> http, std::string baseUrl)
    : http_(std::move(http)), baseUrl_(std::move(baseUrl)) {
  routeLibraryLog();
  while (!baseUrl_.empty() && baseUrl_.back() == '/') baseUrl_.pop_back();
}

void ConnectClient::unary(std::string_view procedure, const google::protobuf::MessageLite& request,
                          google::protobuf::MessageLite& response, const CallOptions& options) const {
  HttpRequest httpRequest;
  httpRequest.method = "POST";
  httpRequest.url = baseUrl_ + std::string(procedure);
  httpRequest.headers = {{"Content-Type", std::string(ProtoContentType)}, {"Connect-Protocol-Version", "1"}};

  if (options.deadline) {
    auto remaining =
        std::chrono::ceil<std::chrono::milliseconds>(*options.deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) {
      // Nothing is sent once the caller's time is up; the failure looks like any other expired call.
      std::string text = "Post \"" + httpRequest.url + "\": deadline exceeded before the request was sent";
      throw RpcError(Code::DeadlineExceeded, text, std::make_exception_ptr(TransportError(text, nullptr, true)));
    }
    long long headerMs = std::min<long long>(remaining.count(), MaxTimeoutHeaderMs);
    httpRequest.headers.emplace_back("Connect-Timeout-Ms", std::to_string(headerMs));
    httpRequest.timeout = remaining;
  }
  httpRequest.headers.insert(httpRequest.headers.end(), options.headers.begin(), options.headers.end());

  if (!request.SerializeToString(&httpRequest.body)) {
    throw RpcError(Code::Internal, "marshal: " + request.GetTypeName() + ": " + request.InitializationErrorString());
  }

  HttpResponse httpResponse;
  try {
    httpResponse = http_->send(httpRequest);
  } catch (const TransportError& e) {
    throw RpcError(e.timedOut() ? Code::DeadlineExceeded : Code::Unavailable, e.what(), std::current_exception());
  }

  if (httpResponse.status != 200) {
    throw errorFromAnswer(httpResponse.status, httpResponse.statusLine, httpResponse.header("content-type"),
                          httpResponse.body);
  }
  checkSuccessContentType(httpResponse);
  if (!response.ParseFromString(httpResponse.body)) {
    throw RpcError(Code::Internal, "unmarshal: cannot parse " + std::to_string(httpResponse.body.size()) +
                                       " bytes as " + response.GetTypeName());
  }
}

}  // namespace rpc
