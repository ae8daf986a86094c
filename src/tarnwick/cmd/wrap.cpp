// Agent error mapping.
#include "tarnwick/cmd/wrap.hpp"

#include <cerrno>

#include "platform/rpc/connect.hpp"
#include "tarnwick/cmd/text.hpp"

namespace cmd {

domain::Code codeFor(rpc::Code code) {
  switch (code) {
    case rpc::Code::InvalidArgument: return domain::CodeUserError;
    case rpc::Code::PermissionDenied: return domain::CodePermission;
    case rpc::Code::ResourceExhausted: return domain::CodeQuota;
    case rpc::Code::FailedPrecondition: return domain::CodeIncompatible;
    default: return domain::CodePlatform;
  }
}

bool isConnRefused(const std::exception_ptr& err) {
  if (base::chainHasErrno(err, ECONNREFUSED)) return true;
  return base::errorText(err).find("connection refused") != std::string::npos;
}

domain::Error wrap(const std::exception_ptr& err) {
  if (base::chainHasErrno(err, ENOENT) || isConnRefused(err)) {
    return domain::Error(domain::CodePlatform, "cannot reach the Tarnwick agent",
                         "the agent may still be starting; check again shortly", err);
  }
  if (const auto* rpcErr = base::findError<rpc::RpcError>(err)) {
    return domain::Error(codeFor(rpcErr->code()), shown(rpcErr->message()), "", err);
  }
  return domain::Error(domain::CodePlatform, shown(base::errorText(err)), "", err);
}

domain::Error notImplemented() { return domain::New(domain::CodeIncompatible, "not implemented yet"); }

}  // namespace cmd
