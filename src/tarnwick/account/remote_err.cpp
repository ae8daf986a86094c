// Control-plane error mapping.
#include "tarnwick/account/remote_err.hpp"

#include "platform/rpc/connect.hpp"
#include "tarnwick/cmd/text.hpp"
#include "tarnwick/cmd/wrap.hpp"

namespace account {

domain::Error remoteErr(const std::exception_ptr& err) {
  // Before the RPC code: the RPC client reports a refused connection as `unavailable`, which would
  // otherwise surface as the transport's raw text.
  if (cmd::isConnRefused(err)) {
    return domain::New(domain::CodePlatform, "cannot reach the control plane")
        .WithHint("check the --control URL and your network");
  }
  if (const auto* rpcErr = base::findError<rpc::RpcError>(err)) {
    return domain::New(cmd::codeFor(rpcErr->code()), cmd::shown(rpcErr->message()));
  }
  return domain::New(domain::CodePlatform, cmd::shown(base::errorText(err)));
}

}  // namespace account
