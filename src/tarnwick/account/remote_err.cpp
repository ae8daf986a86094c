// Control-plane error mapping.
#include "tarnwick/account/remote_err.hpp"

#include "platform/rpc/connect.hpp"
#include "platform/rpc/http_client.hpp"
#include "tarnwick/cmd/text.hpp"
#include "tarnwick/cmd/wrap.hpp"

namespace account {
namespace {

// No answer came from the control plane at all: the connection was refused, its name did not resolve,
// no connection could be made, or nothing answered in time. To the user these are one situation,
// whatever the transport's own wording.
bool unreachable(const std::exception_ptr& err) {
  if (cmd::isConnRefused(err)) return true;
  const auto* transport = base::findError<rpc::TransportError>(err);
  return transport && (transport->noConnection() || transport->timedOut());
}

}  // namespace

domain::Error remoteErr(const std::exception_ptr& err) {
  // Before the RPC code: the RPC client reports transport failures as `unavailable` or
  // `deadline_exceeded`, which would otherwise surface as the transport's raw text.
  if (unreachable(err)) {
    return domain::Error(domain::CodePlatform, "cannot reach the control plane",
                         "check the --control URL and your network", err);
  }
  if (const auto* rpcErr = base::findError<rpc::RpcError>(err)) {
    return domain::Error(cmd::codeFor(rpcErr->code()), cmd::shown(rpcErr->message()), "", err);
  }
  return domain::Error(domain::CodePlatform, cmd::shown(base::errorText(err)), "", err);
}

}  // namespace account
