// Typed clients of the control plane's services (Connect unary over HTTPS), the HTTP client every
// caller builds for them, and the session bearer credential.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/rpc/connect.hpp"
#include "tarnwick/v1/account.pb.h"
#include "tarnwick/v1/auth.pb.h"
#include "tarnwick/v1/device.pb.h"
#include "tarnwick/v1/network.pb.h"
#include "tarnwick/v1/worker.pb.h"

namespace account {

namespace pb = tarnwick::v1;

// The overall limit of one HTTP exchange with the control plane.
inline constexpr std::chrono::seconds ControlHTTPLimit{30};

// A fresh HTTP client with the 30-second limit; every caller builds its own.
std::shared_ptr<rpc::HttpClient> newControlHTTPClient();

// Sets the Authorization header to "Bearer <token>", replacing any earlier value.
void bearer(rpc::CallOptions& options, const std::string& token);

// Call options that carry only the bearer credential.
rpc::CallOptions bearer(const std::string& token);

// One service on a base URL: procedures are "/<service>/<method>" below it (trailing slashes of the
// base URL dropped). Calls throw rpc::RpcError.
class ServiceClient {
 public:
  ServiceClient(std::shared_ptr<rpc::HttpClient> http, std::string baseURL, std::string_view service);

 protected:
  template <class Response>
  Response call(std::string_view method, const google::protobuf::MessageLite& request,
                const rpc::CallOptions& options) const {
    Response response;
    unary(method, request, response, options);
    return response;
  }

 private:
  void unary(std::string_view method, const google::protobuf::MessageLite& request,
             google::protobuf::MessageLite& response, const rpc::CallOptions& options) const;

  rpc::ConnectClient connect_;
  std::string prefix_;
};

class AccountClient : public ServiceClient {
 public:
  AccountClient(std::shared_ptr<rpc::HttpClient> http, std::string baseURL);
  pb::RequestLoginCodeResponse RequestLoginCode(const pb::RequestLoginCodeRequest& r, const rpc::CallOptions& o = {}) const {
    return call<pb::RequestLoginCodeResponse>("RequestLoginCode", r, o);
  }
  pb::VerifyLoginCodeResponse VerifyLoginCode(const pb::VerifyLoginCodeRequest& r, const rpc::CallOptions& o = {}) const {
    return call<pb::VerifyLoginCodeResponse>("VerifyLoginCode", r, o);
  }
  pb::RefreshSessionResponse RefreshSession(const pb::RefreshSessionRequest& r, const rpc::CallOptions& o = {}) const {
    return call<pb::RefreshSessionResponse>("RefreshSession", r, o);
  }
  pb::LogoutResponse Logout(const pb::LogoutRequest& r, const rpc::CallOptions& o = {}) const {
    return call<pb::LogoutResponse>("Logout", r, o);
  }
};

class NodeAuthClient : public ServiceClient {
 public:
  NodeAuthClient(std::shared_ptr<rpc::HttpClient> http, std::string baseURL);
  pb::GetChallengeResponse GetChallenge(const pb::GetChallengeRequest& r, const rpc::CallOptions& o = {}) const {
    return call<pb::GetChallengeResponse>("GetChallenge", r, o);
  }
  pb::AuthenticateResponse Authenticate(const pb::AuthenticateRequest& r, const rpc::CallOptions& o = {}) const {
    return call<pb::AuthenticateResponse>("Authenticate", r, o);
  }
};

class DeviceClient : public ServiceClient {
 public:
  DeviceClient(std::shared_ptr<rpc::HttpClient> http, std::string baseURL);
  pb::RegisterDeviceResponse RegisterDevice(const pb::RegisterDeviceRequest& r, const rpc::CallOptions& o = {}) const {
    return call<pb::RegisterDeviceResponse>("RegisterDevice", r, o);
  }
  pb::ListDevicesResponse ListDevices(const pb::ListDevicesRequest& r, const rpc::CallOptions& o = {}) const {
    return call<pb::ListDevicesResponse>("ListDevices", r, o);
  }
  pb::RevokeDeviceResponse RevokeDevice(const pb::RevokeDeviceRequest& r, const rpc::CallOptions& o = {}) const {
    return call<pb::RevokeDeviceResponse>("RevokeDevice", r, o);
  }
};

class WorkerClient : public ServiceClient {
 public:
  WorkerClient(std::shared_ptr<rpc::HttpClient> http, std::string baseURL);
  pb::EnsureWorkerResponse EnsureWorker(const pb::EnsureWorkerRequest& r, const rpc::CallOptions& o = {}) const {
    return call<pb::EnsureWorkerResponse>("EnsureWorker", r, o);
  }
  pb::GetWorkerResponse GetWorker(const pb::GetWorkerRequest& r, const rpc::CallOptions& o = {}) const {
    return call<pb::GetWorkerResponse>("GetWorker", r, o);
  }
  pb::ListWorkersResponse ListWorkers(const pb::ListWorkersRequest& r, const rpc::CallOptions& o = {}) const {
    return call<pb::ListWorkersResponse>("ListWorkers", r, o);
  }
};

class NetworkClient : public ServiceClient {
 public:
  NetworkClient(std::shared_ptr<rpc::HttpClient> http, std::string baseURL);
  pb::GetNetworkConfigResponse GetNetworkConfig(const pb::GetNetworkConfigRequest& r, const rpc::CallOptions& o = {}) const {
    return call<pb::GetNetworkConfigResponse>("GetNetworkConfig", r, o);
  }
};

}  // namespace account
