// Control-plane client construction: procedure paths, the HTTP client and the bearer header.
#include "tarnwick/account/control_clients.hpp"

#include <algorithm>
#include <strings.h>

namespace account {

// Builds what a control-plane call needs: an HTTP client with a time limit, call options carrying
// the session token, and service objects that turn a method name into a procedure path. A typed
// method in the header goes through call(), which creates an empty response and passes it to
// unary() here to be filled. The concrete clients add only their service name; the connection and
// the path prefix live in ServiceClient.
std::shared_ptr<rpc::HttpClient> newControlHTTPClient() {
  rpc::HttpClientOptions options;
  options.timeout = ControlHTTPLimit;
  return std::make_shared<rpc::HttpClient>(options);
}

// Header names are case-insensitive, so an earlier "authorization" entry must go too; otherwise
// the list would hold two credentials.
void bearer(rpc::CallOptions& options, const std::string& token) {
  auto& headers = options.headers;
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [](const auto& h) { return ::strcasecmp(h.first.c_str(), "Authorization") == 0; }),
                headers.end());
  headers.emplace_back("Authorization", "Bearer " + token);
}

rpc::CallOptions bearer(const std::string& token) {
  rpc::CallOptions options;
  bearer(options, token);
  return options;
}

// Both slashes go into the prefix once, so unary() only appends the method:
// "/tarnwick.v1.DeviceService/" plus "ListDevices".
ServiceClient::ServiceClient(std::shared_ptr<rpc::HttpClient> http, std::string baseURL, std::string_view service)
    : connect_(std::move(http), std::move(baseURL)), prefix_('/' + std::string(service) + '/') {}

void ServiceClient::unary(std::string_view method, const google::protobuf::MessageLite& request,
                          google::protobuf::MessageLite& response, const rpc::CallOptions& options) const {
  connect_.unary(prefix_ + std::string(method), request, response, options);
}

AccountClient::AccountClient(std::shared_ptr<rpc::HttpClient> http, std::string baseURL)
    : ServiceClient(std::move(http), std::move(baseURL), "tarnwick.v1.AccountService") {}

NodeAuthClient::NodeAuthClient(std::shared_ptr<rpc::HttpClient> http, std::string baseURL)
    : ServiceClient(std::move(http), std::move(baseURL), "tarnwick.v1.NodeAuthService") {}

DeviceClient::DeviceClient(std::shared_ptr<rpc::HttpClient> http, std::string baseURL)
    : ServiceClient(std::move(http), std::move(baseURL), "tarnwick.v1.DeviceService") {}

WorkerClient::WorkerClient(std::shared_ptr<rpc::HttpClient> http, std::string baseURL)
    : ServiceClient(std::move(http), std::move(baseURL), "tarnwick.v1.WorkerService") {}

NetworkClient::NetworkClient(std::shared_ptr<rpc::HttpClient> http, std::string baseURL)
    : ServiceClient(std::move(http), std::move(baseURL), "tarnwick.v1.NetworkService") {}

}  // namespace account
