// Node authentication by challenge and signature, the token cache, and the configuration fetch.
#include "tarnwick/account/node_client.hpp"

#include <sodium.h>

#include <array>

#include "platform/base/error.hpp"

namespace account {

Client::Client(std::shared_ptr<rpc::HttpClient> http, const std::string& baseURL, Identity id)
    : network_(http, baseURL),
      auth_(http, baseURL),
      id_(std::make_shared<const Identity>(std::move(id))) {
  if (::sodium_init() < 0) throw base::Error("nodeclient: libsodium cannot be initialised");
}

std::string Client::accessToken() {
  std::lock_guard lock(mu_);
  if (!token_.empty() && unixSeconds(now()) + RefreshMargin.count() < exp_) return token_;
  if (!id_->Registered()) throw base::Error("nodeclient: cannot authenticate before bootstrap");

  pb::GetChallengeResponse challenge;
  try {
    pb::GetChallengeRequest request;
    request.set_node_id(id_->WorkerID);
    challenge = auth_.GetChallenge(request);
  } catch (const std::exception&) {
    throw base::wrapError("nodeclient: get challenge", std::current_exception());
  }

  const std::string& nonce = challenge.nonce();
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  ::crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size(),
                         id_->APIPrivate.data());

  pb::AuthenticateResponse answer;
  try {
    pb::AuthenticateRequest request;
    request.set_node_id(id_->WorkerID);
    request.set_nonce(nonce);
    request.set_signature(signature.data(), signature.size());
    answer = auth_.Authenticate(request);
  } catch (const std::exception&) {
    throw base::wrapError("nodeclient: authenticate", std::current_exception());
  }
  token_ = answer.access_token();
  exp_ = answer.expires_unix();
  return token_;
}

void Client::invalidateToken() {
  std::lock_guard lock(mu_);
  token_.clear();
  exp_ = 0;
}

pb::GetNetworkConfigResponse Client::FetchConfig(std::uint64_t knownVersion) {
  pb::GetNetworkConfigRequest request;
  request.set_known_version(knownVersion);
  try {
    return callAuthed(request, [this](const pb::GetNetworkConfigRequest& r, const rpc::CallOptions& o) {
      return network_.GetNetworkConfig(r, o);
    });
  } catch (const std::exception&) {
    throw base::wrapError("nodeclient: fetch config", std::current_exception());
  }
}

std::unique_ptr<Client> NewClient(std::shared_ptr<rpc::HttpClient> http, const std::string& baseURL, Identity id) {
  return std::make_unique<Client>(std::move(http), baseURL, std::move(id));
}

}  // namespace account
