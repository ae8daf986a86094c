// Agent client construction and the socket path.
#include "tarnwick/agent/client.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

namespace agent {
namespace {

// Turns the typed calls of LocalClient into requests on the agent's socket. A method's bare name
// is appended to this prefix, so "GetStatus" becomes "/tarnwick.agent.v1.LocalService/GetStatus",
// which is why the final slash matters. The socket path is read while a client is being built, so
// a later change of the environment reaches new clients only.
constexpr std::string_view ServicePath = "/tarnwick.agent.v1.LocalService/";

std::shared_ptr<rpc::HttpClient> socketTransport(std::chrono::milliseconds timeout) {
  rpc::HttpClientOptions options;
  options.timeout = timeout;
  options.unixSocketPath = socketPath();
  return std::make_shared<rpc::HttpClient>(options);
}

}  // namespace

std::string socketPath() {
  const char* env = std::getenv("TARNWICK_AGENT_SOCKET");
  // A variable that is set but empty counts as unset.
  return env && *env ? env : TARNWICK_AGENT_SOCKET;
}

bool isWorker() {
  struct stat st;
  // Any stat failure gives false, including a parent directory that may not be searched.
  return ::stat(socketPath().c_str(), &st) == 0;
}

LocalClient::LocalClient(std::chrono::milliseconds timeout) : connect_(socketTransport(timeout), "http://agent") {}

void LocalClient::unary(std::string_view method, const google::protobuf::MessageLite& request,
                        google::protobuf::MessageLite& response) const {
  std::string procedure(ServicePath);
  procedure.append(method);
  connect_.unary(procedure, request, response);
}

std::unique_ptr<LocalClient> client() { return std::make_unique<LocalClient>(); }

}  // namespace agent
