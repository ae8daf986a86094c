// NodeAuthService and NetworkService: a device proves itself by signing a one-time nonce with its
// registered Ed25519 key, gets a short-lived node token, and with it reads its workspace's network
// configuration. Every refusal of a node is permission_denied, which the tool answers by
// authenticating afresh once.
#include <sodium.h>

#include "control/control_service.hpp"
#include "control/worker_slots.hpp"
#include "tarnwick/v1/auth.pb.h"
#include "tarnwick/v1/device.pb.h"
#include "tarnwick/v1/network.pb.h"
#include "tarnwick/v1/worker.pb.h"

namespace lab {
namespace {

namespace v1 = tarnwick::v1;

const std::string Auth = "tarnwick.v1.NodeAuthService/";
const std::string Network = "tarnwick.v1.NetworkService/";

constexpr std::size_t NonceBytes = 32;
constexpr std::int64_t ChallengeLifetimeMs = 60 * MsPerSecond;
constexpr std::uint32_t KeepaliveSeconds = 25;

const char* const Revoked = "this device has been revoked";
const char* const ChallengeInvalid = "challenge is not valid";

struct Node {
  std::string workspaceId;
  std::string apiPublicKey;
  bool revoked = false;
};

std::optional<Node> findNode(SqliteDb& db, const std::string& nodeId) {
  auto row = db.prepare("SELECT workspace_id, api_public_key, state FROM devices WHERE id = ?1");
  if (!row.bind(1, nodeId).step()) return std::nullopt;
  return Node{row.text(0), row.text(1), row.integer(2) == v1::DEVICE_STATE_REVOKED};
}

v1::GetChallengeResponse getChallenge(ControlContext& context, const v1::GetChallengeRequest& request) {
  SqliteDb& db = context.store.db();
  const auto node = findNode(db, request.node_id());
  if (!node) throw ConnectError("not_found", "node not found");
  if (node->revoked) throw ConnectError("permission_denied", Revoked);
  v1::GetChallengeResponse response;
  response.set_nonce(randomBytes(NonceBytes));
  const std::int64_t expiresMs = nowMs() + ChallengeLifetimeMs;
  response.set_expires_unix(expiresMs / MsPerSecond);
  // One outstanding challenge per node: a new one replaces the last.
  db.prepare("INSERT OR REPLACE INTO challenges (node_id, nonce, expires_ms) VALUES (?1, ?2, ?3)")
      .bind(1, request.node_id())
      .bindBlob(2, response.nonce())
      .bind(3, expiresMs)
      .run();
  return response;
}

v1::AuthenticateResponse authenticate(ControlContext& context, const v1::AuthenticateRequest& request) {
  SqliteDb& db = context.store.db();
  SqliteTransaction transaction(db);
  const auto node = findNode(db, request.node_id());
  if (!node) throw ConnectError("permission_denied", "node is not known");
  if (node->revoked) throw ConnectError("permission_denied", Revoked);

  auto challenge = db.prepare("SELECT nonce, expires_ms FROM challenges WHERE node_id = ?1");
  if (!challenge.bind(1, request.node_id()).step()) throw ConnectError("permission_denied", ChallengeInvalid);
  const std::string nonce = challenge.text(0);
  const std::int64_t expiresMs = challenge.integer(1);
  challenge.reset();
  if (nonce.size() != request.nonce().size() ||
      sodium_memcmp(nonce.data(), request.nonce().data(), nonce.size()) != 0) {
    throw ConnectError("permission_denied", ChallengeInvalid);
  }
  // The nonce is spent now, whatever the outcome: it can never be signed for twice.
  db.prepare("DELETE FROM challenges WHERE node_id = ?1").bind(1, request.node_id()).run();
  transaction.commit();
  if (nowMs() >= expiresMs) throw ConnectError("permission_denied", "challenge has expired");
  if (request.signature().size() != crypto_sign_BYTES || node->apiPublicKey.size() != crypto_sign_PUBLICKEYBYTES ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(request.signature().data()),
                                  reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size(),
                                  reinterpret_cast<const unsigned char*>(node->apiPublicKey.data())) != 0) {
    throw ConnectError("permission_denied", "signature does not verify");
  }

  v1::AuthenticateResponse response;
  response.set_access_token(randomToken("nt_"));
  const std::int64_t now = nowMs();
  response.set_expires_unix(now / MsPerSecond + context.settings.nodeTtlSeconds);
  SqliteTransaction issue(db);
  db.prepare("INSERT INTO node_tokens (token_hash, node_id, expires_ms) VALUES (?1, ?2, ?3)")
      .bind(1, sha256Hex(response.access_token()))
      .bind(2, request.node_id())
      .bind(3, now + context.settings.nodeTtlSeconds * MsPerSecond)
      .run();
  // Tokens long past their expiry are of no use even for telling "expired" from "unknown".
  db.prepare("DELETE FROM node_tokens WHERE expires_ms < ?1").bind(1, now - 24 * 3600 * MsPerSecond).run();
  db.prepare("UPDATE devices SET last_seen_unix = ?1 WHERE id = ?2")
      .bind(1, now / MsPerSecond)
      .bind(2, request.node_id())
      .run();
  issue.commit();
  return response;
}

// The node behind a request's node token; every failure is permission_denied.
Node tokenNode(ControlContext& context, const HttpRequest& http) {
  const std::string token = bearerToken(http);
  auto row = context.store.db().prepare("SELECT node_id, expires_ms FROM node_tokens WHERE token_hash = ?1");
  if (token.empty() || !row.bind(1, sha256Hex(token)).step()) {
    throw ConnectError("permission_denied", "node token is not valid");
  }
  if (nowMs() >= row.integer(1)) throw ConnectError("permission_denied", "node token has expired");
  const auto node = findNode(context.store.db(), row.text(0));
  if (!node) throw ConnectError("permission_denied", "node token is not valid");
  if (node->revoked) throw ConnectError("permission_denied", Revoked);
  return *node;
}

v1::NetworkPeer hostPeer(const std::string& nodeRef, const std::string& wgKey, const std::string& overlayIp) {
  v1::NetworkPeer peer;
  peer.set_node_ref(nodeRef);
  peer.set_wg_public_key(wgKey);
  peer.set_overlay_ip(overlayIp);
  peer.add_allowed_ips(overlayIp + "/32");
  peer.set_persistent_keepalive(KeepaliveSeconds);
  return peer;
}

// The workspace's configuration: its live workers (with their endpoints and SOCKS egress), then its
// active devices; every active device's Ed25519 key may log in to the workers over SSH.
v1::NetworkConfig buildConfig(ControlContext& context, const std::string& workspaceId, std::uint64_t version,
                              const std::string& subnet) {
  SqliteDb& db = context.store.db();
  v1::NetworkConfig config;
  config.set_workspace_id(workspaceId);
  config.set_version(version);
  config.set_subnet(subnet);
  auto workers = db.prepare(
      "SELECT id, wg_public_key, overlay_ip, endpoint_host, endpoint_port FROM workers WHERE workspace_id = ?1 "
      "AND state != ?2 ORDER BY rowid");
  workers.bind(1, workspaceId).bind(2, std::int64_t{v1::WORKER_STATE_DESTROYED});
  while (workers.step()) {
    v1::NetworkPeer& peer = *config.add_peers() = hostPeer(workers.text(0), workers.text(1), workers.text(2));
    addWorkerEndpoints(*peer.mutable_endpoints(), workers.text(3), workers.integer(4),
                       context.settings.deadEndpointFirst);
    peer.set_egress_socks_port(WorkerEgressSocksPort);
  }
  auto devices = db.prepare(
      "SELECT id, wg_public_key, overlay_ip, api_public_key FROM devices WHERE workspace_id = ?1 AND state = ?2 "
      "ORDER BY rowid");
  devices.bind(1, workspaceId).bind(2, std::int64_t{v1::DEVICE_STATE_ACTIVE});
  while (devices.step()) {
    *config.add_peers() = hostPeer(devices.text(0), devices.text(1), devices.text(2));
    config.add_ssh_authorized(devices.text(3));
  }
  v1::NetworkConfig peersOnly;
  *peersOnly.mutable_peers() = config.peers();
  config.set_content_hash(sha256Hex(peersOnly.SerializeAsString()));
  config.set_generated_unix(nowMs() / MsPerSecond);
  return config;
}

v1::GetNetworkConfigResponse getNetworkConfig(ControlContext& context, const v1::GetNetworkConfigRequest& request,
                                              const HttpRequest& http) {
  const Node node = tokenNode(context, http);
  if (!request.workspace_id().empty() && request.workspace_id() != node.workspaceId) {
    throw ConnectError("not_found", "workspace not found");
  }
  SqliteDb& db = context.store.db();
  promoteUnhostedWorkers(context);
  auto workspace = db.prepare("SELECT config_version, subnet FROM workspaces WHERE id = ?1");
  if (!workspace.bind(1, node.workspaceId).step()) throw ConnectError("not_found", "workspace not found");
  const auto version = static_cast<std::uint64_t>(workspace.integer(0));
  const std::string subnet = workspace.text(1);
  workspace.reset();
  v1::GetNetworkConfigResponse response;
  if (request.known_version() == version) {
    response.set_unchanged(true);
    return response;
  }
  *response.mutable_config() = buildConfig(context, node.workspaceId, version, subnet);
  return response;
}

}  // namespace

void installNodeServices(ConnectServer& server, ControlContext& context) {
  ControlContext* ctx = &context;
  server.addTypedUnary<v1::GetChallengeRequest>(
      Auth + "GetChallenge", [ctx](const v1::GetChallengeRequest& r) { return getChallenge(*ctx, r); });
  server.addTypedUnary<v1::AuthenticateRequest>(
      Auth + "Authenticate", [ctx](const v1::AuthenticateRequest& r) { return authenticate(*ctx, r); });
  server.addTypedUnaryWithRequest<v1::GetNetworkConfigRequest>(
      Network + "GetNetworkConfig",
      [ctx](const v1::GetNetworkConfigRequest& r, const HttpRequest& h) { return getNetworkConfig(*ctx, r, h); });
}

}  // namespace lab
