// The shared server, client and multi-step helpers of the control-plane tests.
#include "control_fixture.hpp"

#include <atomic>
#include <chrono>

namespace labtest {

// Keeps one server and one client as static state, so tests in a suite talk to the same lab and
// see what earlier tests left there. startServer must run before any call; the client is then
// built on first use from that server's URL and dropped whenever the server is replaced or
// stopped. login chains a code request, the mailbox and the verification, while authenticate turns
// a device's key into a node token through a signed nonce.
std::unique_ptr<testsupport::LabControl> ControlTest::lab_;
std::unique_ptr<rpc::ConnectClient> ControlTest::client_;

DeviceKeys::DeviceKeys() : apiPublic(crypto_sign_PUBLICKEYBYTES, '\0'), apiSecret(crypto_sign_SECRETKEYBYTES, '\0') {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure and each DeviceKeys can call it again.
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(apiPublic.data()),
                      reinterpret_cast<unsigned char*>(apiSecret.data()));
  // The X25519 secret stays local and is lost on return: tests can register wgPublic but never use
  // its private half.
  std::string wgSecret(crypto_scalarmult_SCALARBYTES, '\0');
  randombytes_buf(wgSecret.data(), wgSecret.size());
  wgPublic.assign(crypto_scalarmult_BYTES, '\0');
  crypto_scalarmult_base(reinterpret_cast<unsigned char*>(wgPublic.data()),
                         reinterpret_cast<const unsigned char*>(wgSecret.data()));
}

std::string DeviceKeys::sign(const std::string& message) const {
  std::string signature(crypto_sign_BYTES, '\0');
  // The length output may be null because a detached Ed25519 signature always fills
  // crypto_sign_BYTES.
  crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       reinterpret_cast<const unsigned char*>(apiSecret.data()));
  return signature;
}

void ControlTest::startServer(const testsupport::LabControlOptions& options) {
  // The new server is constructed before the old one is destroyed; if construction throws, the
  // previous server and client stay in place.
  lab_ = std::make_unique<testsupport::LabControl>(options);
  client_.reset();
}

void ControlTest::stopServer() {
  // Resetting empty pointers does nothing, so a test's TearDown and the suite's teardown can both
  // call this.
  client_.reset();
  lab_.reset();
}

rpc::ConnectClient& ControlTest::client() {
  if (!client_) {
    rpc::HttpClientOptions http;
    http.timeout = std::chrono::seconds(30);
    client_ = std::make_unique<rpc::ConnectClient>(std::make_shared<rpc::HttpClient>(http), lab_->url());
  }
  return *client_;
}

rpc::CallOptions ControlTest::options(const std::string& token) {
  rpc::CallOptions options;
  // An empty token sends no Authorization header at all, rather than an empty bearer value.
  if (!token.empty()) options.headers.emplace_back("Authorization", "Bearer " + token);
  return options;
}

std::string ControlTest::freshEmail(const std::string& tag) {
  static std::atomic<int> counter{0};
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->name()) : "suite";
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tag + "." + name + "." + std::to_string(++counter) + "@example.com";
}

std::string ControlTest::requestCode(const std::string& email) {
  v1::RequestLoginCodeRequest request;
  request.set_email(email);
  call<v1::RequestLoginCodeResponse>(Account + "RequestLoginCode", request);
  return lab().loginCode(email);
}

v1::VerifyLoginCodeResponse ControlTest::login(const std::string& email) {
  v1::VerifyLoginCodeRequest request;
  request.set_email(email);
  request.set_code(requestCode(email));
  request.set_invite_code(lab().invite());
  return call<v1::VerifyLoginCodeResponse>(Account + "VerifyLoginCode", request);
}

v1::Device ControlTest::registerDevice(const std::string& accessToken, const DeviceKeys& keys,
                                       const std::string& name) {
  v1::RegisterDeviceRequest request;
  request.set_name(name);
  request.set_platform("linux");
  request.set_api_public_key(keys.apiPublic);
  request.set_wg_public_key(keys.wgPublic);
  return call<v1::RegisterDeviceResponse>(Devices + "RegisterDevice", request, accessToken).device();
}

v1::AuthenticateResponse ControlTest::authenticate(const std::string& deviceId, const DeviceKeys& keys) {
  v1::GetChallengeRequest challenge;
  challenge.set_node_id(deviceId);
  const auto nonce = call<v1::GetChallengeResponse>(NodeAuth + "GetChallenge", challenge).nonce();
  v1::AuthenticateRequest request;
  request.set_node_id(deviceId);
  request.set_nonce(nonce);
  // The nonce is signed exactly as received and sent back beside the signature.
  request.set_signature(keys.sign(nonce));
  return call<v1::AuthenticateResponse>(NodeAuth + "Authenticate", request);
}

}  // namespace labtest
