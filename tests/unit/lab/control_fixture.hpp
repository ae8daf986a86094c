// Test fixture: one lab control plane per test suite, spoken to over HTTPS with the project's own
// Connect client (which must verify the server against the lab's CA), plus the steps most tests
// share: logging an account in and registering a device with real keys.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <memory>
#include <string>

#include "platform/rpc/connect.hpp"
#include "support/lab_control.hpp"
#include "tarnwick/v1/account.pb.h"
#include "tarnwick/v1/auth.pb.h"
#include "tarnwick/v1/device.pb.h"
#include "tarnwick/v1/network.pb.h"
#include "tarnwick/v1/worker.pb.h"

namespace labtest {

namespace v1 = tarnwick::v1;

inline const std::string Account = "/tarnwick.v1.AccountService/";
inline const std::string Workers = "/tarnwick.v1.WorkerService/";
inline const std::string Devices = "/tarnwick.v1.DeviceService/";
inline const std::string NodeAuth = "/tarnwick.v1.NodeAuthService/";
inline const std::string Network = "/tarnwick.v1.NetworkService/";

// A device's two key pairs, made with libsodium as the tool makes them.
struct DeviceKeys {
  std::string apiPublic;  // Ed25519, 32 bytes
  std::string apiSecret;  // Ed25519, 64 bytes
  std::string wgPublic;   // X25519, 32 bytes

  DeviceKeys();
  // The detached Ed25519 signature of message.
  std::string sign(const std::string& message) const;
};

class ControlTest : public testing::Test {
 protected:
  // Suites that need other server flags define their own SetUpTestSuite calling startServer.
  static void SetUpTestSuite() { startServer(); }
  static void startServer(const testsupport::LabControlOptions& options = {});
  // Stops the server (and forgets the client) before the test suite ends.
  static void stopServer();
  static void TearDownTestSuite() { stopServer(); }
  static testsupport::LabControl& lab() { return *lab_; }

  // One Connect unary call with an optional bearer token; throws rpc::RpcError.
  template <class Response, class Request>
  static Response call(const std::string& procedure, const Request& request, const std::string& token = "") {
    Response response;
    client().unary(procedure, request, response, options(token));
    return response;
  }

  // The error a call must fail with (the test fails when it succeeds).
  template <class Response, class Request>
  static rpc::RpcError callFails(const std::string& procedure, const Request& request, const std::string& token = "") {
    try {
      call<Response>(procedure, request, token);
    } catch (const rpc::RpcError& err) {
      return err;
    }
    ADD_FAILURE() << procedure << " succeeded";
    return rpc::RpcError(rpc::Code::Unknown, "no error");
  }

  // Asks for a login code and reads it from the lab's mailbox.
  static std::string requestCode(const std::string& email);
  // A new account (with a fresh invite) or a login to an existing one; returns the verification answer.
  static v1::VerifyLoginCodeResponse login(const std::string& email);
  // A unique address for one test, so that tests sharing a server never share an account.
  static std::string freshEmail(const std::string& tag);
  static v1::Device registerDevice(const std::string& accessToken, const DeviceKeys& keys,
                                   const std::string& name = "laptop");
  // Challenge, signature, node token.
  static v1::AuthenticateResponse authenticate(const std::string& deviceId, const DeviceKeys& keys);

 private:
  static rpc::ConnectClient& client();
  static rpc::CallOptions options(const std::string& token);

  static std::unique_ptr<testsupport::LabControl> lab_;
  static std::unique_ptr<rpc::ConnectClient> client_;
};

}  // namespace labtest
