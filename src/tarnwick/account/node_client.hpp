// The node client: talks to the control plane as the device itself, with a node token obtained by
// signing a challenge with the device's Ed25519 key. The token is cached, renewed before it runs out,
// and renewed once more when the control plane refuses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tarnwick/account/clock.hpp"
#include "tarnwick/account/control_clients.hpp"
#include "tarnwick/account/identity.hpp"

namespace account {

// A cached node token is used only while more than this is left of it.
inline constexpr std::chrono::seconds RefreshMargin{300};

class Client {
 public:
  Client(std::shared_ptr<rpc::HttpClient> http, const std::string& baseURL, Identity id);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The clock behind the cache's expiry decisions.
  Clock now = systemNow;

  // A node token with more than the margin left: the cached one, or a fresh one from GetChallenge and
  // Authenticate. Throws base::Error "nodeclient: ..." (the RPC error kept as cause).
  std::string accessToken();

  // Drops the cached token, so that the next call authenticates afresh.
  void invalidateToken();

  // Performs `call(request, options)` with the node token in the options; when the first attempt is
  // refused with permission_denied, authenticates afresh and tries once more. Any other failure, and
  // any failure of the second attempt, is thrown as it came. No lock is held during the call.
  template <class Request, class Call>
  auto callAuthed(const Request& request, Call&& call) {
    for (int attempt = 1;; ++attempt) {
      rpc::CallOptions options = bearer(accessToken());
      try {
        return call(request, options);
      } catch (const rpc::RpcError& e) {
        if (attempt > 1 || e.code() != rpc::Code::PermissionDenied) throw;
        invalidateToken();
      }
    }
  }

  // The workspace network configuration; `unchanged` is set when it still has `knownVersion`.
  // Throws base::Error "nodeclient: fetch config: ...".
  pb::GetNetworkConfigResponse FetchConfig(std::uint64_t knownVersion);

  const NetworkClient& network() const { return network_; }

 private:
  NetworkClient network_;
  NodeAuthClient auth_;
  std::shared_ptr<const Identity> id_;
  std::mutex mu_;
  std::string token_;
  std::int64_t exp_ = 0;  // Unix seconds
};

std::unique_ptr<Client> NewClient(std::shared_ptr<rpc::HttpClient> http, const std::string& baseURL, Identity id);

}  // namespace account
