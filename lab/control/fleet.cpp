// WorkerService and DeviceService for the session's own workspace: the worker that EnsureWorker
// provisions (ready after a configurable delay; the admin tool may add more), and device
// registration, listing and revocation with overlay addresses handed out from the workspace subnet.
#include <sodium.h>

#include <set>

#include "control/control_service.hpp"
#include "control/worker_slots.hpp"
#include "tarnwick/v1/device.pb.h"
#include "tarnwick/v1/worker.pb.h"

namespace lab {
namespace {

namespace v1 = tarnwick::v1;

const std::string Workers = "tarnwick.v1.WorkerService/";
const std::string Devices = "tarnwick.v1.DeviceService/";

constexpr std::uint32_t WorkerVcpu = 2;
constexpr std::uint32_t WorkerMemMb = 4096;
constexpr std::uint32_t WorkerDiskGb = 40;
// Without worker hosts nothing listens for a worker; its endpoint is a stand-in on loopback.
constexpr const char* WorkerEndpointHost = "127.0.0.1";
constexpr std::size_t KeyBytes = 32;
constexpr std::size_t MaxNameBytes = 128;
constexpr int FirstHost = 1;
constexpr int LastHost = 254;

// Worker columns in the order workerFrom reads them.
constexpr const char* WorkerColumns =
    "id, workspace_id, state, overlay_ip, wg_public_key, endpoint_host, endpoint_port, vcpu, mem_mb, disk_gb";
constexpr const char* DeviceColumns =
    "id, workspace_id, name, platform, client_version, api_public_key, wg_public_key, state, overlay_ip, "
    "last_seen_unix";

v1::Worker workerFrom(const SqliteStatement& row, bool deadEndpointFirst) {
  v1::Worker worker;
  worker.set_id(row.text(0));
  worker.set_workspace_id(row.text(1));
  worker.set_type("standard");
  worker.set_region("lab");
  worker.set_state(static_cast<v1::WorkerState>(row.integer(2)));
  worker.set_overlay_ip(row.text(3));
  worker.set_wg_public_key(row.text(4));
  addWorkerEndpoints(*worker.mutable_endpoints(), row.text(5), row.integer(6), deadEndpointFirst);
  worker.mutable_spec()->set_vcpu(static_cast<std::uint32_t>(row.integer(7)));
  worker.mutable_spec()->set_mem_mb(static_cast<std::uint32_t>(row.integer(8)));
  worker.mutable_spec()->set_disk_gb(static_cast<std::uint32_t>(row.integer(9)));
  return worker;
}

v1::Device deviceFrom(const SqliteStatement& row) {
  v1::Device device;
  device.set_id(row.text(0));
  device.set_workspace_id(row.text(1));
  device.set_name(row.text(2));
  device.set_platform(row.text(3));
  device.set_client_version(row.text(4));
  device.set_api_public_key(row.text(5));
  device.set_wg_public_key(row.text(6));
  device.set_state(static_cast<v1::DeviceState>(row.integer(7)));
  device.set_overlay_ip(row.text(8));
  device.set_last_seen_unix(row.integer(9));
  return device;
}

// The caller's workspace, checked against a workspace_id the request names (empty: the default).
SessionCaller callerFor(ControlContext& context, const HttpRequest& http, const std::string& workspaceId) {
  SessionCaller caller = sessionCaller(context, http);
  if (!workspaceId.empty() && workspaceId != caller.workspaceId) throw ConnectError("not_found", "workspace not found");
  return caller;
}

Subnet24 workspaceSubnet(SqliteDb& db, const std::string& workspaceId) {
  auto row = db.prepare("SELECT subnet FROM workspaces WHERE id = ?1");
  if (!row.bind(1, workspaceId).step()) throw ConnectError("not_found", "workspace not found");
  const auto subnet = Subnet24::parse(row.text(0));
  if (!subnet) throw ConnectError("internal", "workspace subnet is malformed");
  return *subnet;
}

// The lowest host number of the subnet at or above `from` that no live worker or active device holds.
std::string freeAddress(SqliteDb& db, const std::string& workspaceId, int from) {
  const Subnet24 subnet = workspaceSubnet(db, workspaceId);
  std::set<int> taken;
  auto rows = db.prepare(
      "SELECT overlay_ip FROM workers WHERE workspace_id = ?1 AND state != ?2 UNION ALL "
      "SELECT overlay_ip FROM devices WHERE workspace_id = ?1 AND state = ?3");
  rows.bind(1, workspaceId)
      .bind(2, std::int64_t{v1::WORKER_STATE_DESTROYED})
      .bind(3, std::int64_t{v1::DEVICE_STATE_ACTIVE});
  while (rows.step()) {
    if (const auto host = subnet.hostOf(rows.text(0))) taken.insert(*host);
  }
  for (int host = from; host <= LastHost; ++host) {
    if (!taken.contains(host)) return subnet.address(host);
  }
  throw ConnectError("resource_exhausted", "the workspace network has no free address left");
}

// The workspace's live worker, or nullopt when it has none (destroyed ones do not count).
std::optional<v1::Worker> liveWorker(ControlContext& context, const std::string& workspaceId) {
  auto row = context.store.db().prepare(std::string("SELECT ") + WorkerColumns +
                                        " FROM workers WHERE workspace_id = ?1 AND state != ?2 ORDER BY rowid LIMIT 1");
  if (!row.bind(1, workspaceId).bind(2, std::int64_t{v1::WORKER_STATE_DESTROYED}).step()) return std::nullopt;
  return workerFrom(row, context.settings.deadEndpointFirst);
}

v1::EnsureWorkerResponse ensureWorker(ControlContext& context, const v1::EnsureWorkerRequest& request,
                                      const HttpRequest& http) {
  const SessionCaller caller = callerFor(context, http, request.workspace_id());
  SqliteDb& db = context.store.db();
  promoteUnhostedWorkers(context);
  SqliteTransaction transaction(db);
  v1::EnsureWorkerResponse response;
  if (auto worker = liveWorker(context, caller.workspaceId)) {
    *response.mutable_worker() = std::move(*worker);
    return response;
  }
  createWorker(db, caller.workspaceId, nowMs() + context.settings.workerReadyAfterSeconds * MsPerSecond,
               context.settings.workerHosts);
  *response.mutable_worker() = *liveWorker(context, caller.workspaceId);
  response.set_created(true);
  transaction.commit();
  if (context.workersChanged) context.workersChanged();
  return response;
}

v1::GetWorkerResponse getWorker(ControlContext& context, const v1::GetWorkerRequest& request, const HttpRequest& http) {
  const SessionCaller caller = sessionCaller(context, http);
  promoteUnhostedWorkers(context);
  auto row = context.store.db().prepare(std::string("SELECT ") + WorkerColumns +
                                        " FROM workers WHERE id = ?1 AND workspace_id = ?2");
  if (!row.bind(1, request.worker_id()).bind(2, caller.workspaceId).step()) {
    throw ConnectError("not_found", "worker not found");
  }
  v1::GetWorkerResponse response;
  *response.mutable_worker() = workerFrom(row, context.settings.deadEndpointFirst);
  return response;
}

v1::ListWorkersResponse listWorkers(ControlContext& context, const v1::ListWorkersRequest& request,
                                    const HttpRequest& http) {
  const SessionCaller caller = callerFor(context, http, request.workspace_id());
  promoteUnhostedWorkers(context);
  auto rows = context.store.db().prepare(std::string("SELECT ") + WorkerColumns +
                                         " FROM workers WHERE workspace_id = ?1 ORDER BY rowid");
  rows.bind(1, caller.workspaceId);
  v1::ListWorkersResponse response;
  while (rows.step()) *response.add_workers() = workerFrom(rows, context.settings.deadEndpointFirst);
  return response;
}

void checkKey(const std::string& key, const char* field) {
  if (key.size() != KeyBytes) {
    throw ConnectError("invalid_argument", std::string(field) + " must be " + std::to_string(KeyBytes) +
                                               " bytes, got " + std::to_string(key.size()));
  }
}

v1::RegisterDeviceResponse registerDevice(ControlContext& context, const v1::RegisterDeviceRequest& request,
                                          const HttpRequest& http) {
  const SessionCaller caller = callerFor(context, http, request.workspace_id());
  checkKey(request.api_public_key(), "api_public_key");
  checkKey(request.wg_public_key(), "wg_public_key");
  if (request.name().size() > MaxNameBytes || request.platform().size() > MaxNameBytes ||
      request.client_version().size() > MaxNameBytes) {
    throw ConnectError("invalid_argument", "name, platform and client_version are limited to 128 bytes");
  }
  SqliteDb& db = context.store.db();
  SqliteTransaction transaction(db);
  // Two peers with one WireGuard key would make the whole workspace configuration invalid.
  auto conflict = db.prepare(
      "SELECT 1 FROM devices WHERE workspace_id = ?1 AND state = ?2 AND wg_public_key = ?3 UNION ALL "
      "SELECT 1 FROM workers WHERE workspace_id = ?1 AND wg_public_key = ?3");
  conflict.bind(1, caller.workspaceId).bind(2, std::int64_t{v1::DEVICE_STATE_ACTIVE}).bindBlob(3, request.wg_public_key());
  if (conflict.step()) throw ConnectError("already_exists", "a device with this WireGuard key is already registered");
  conflict.reset();

  const std::string deviceId = randomId("dev-");
  db.prepare(
        "INSERT INTO devices (id, workspace_id, name, platform, client_version, api_public_key, wg_public_key, "
        "state, overlay_ip, created_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)")
      .bind(1, deviceId)
      .bind(2, caller.workspaceId)
      .bind(3, request.name())
      .bind(4, request.platform())
      .bind(5, request.client_version())
      .bindBlob(6, request.api_public_key())
      .bindBlob(7, request.wg_public_key())
      .bind(8, std::int64_t{v1::DEVICE_STATE_ACTIVE})
      .bind(9, freeAddress(db, caller.workspaceId, FirstHost + 1))
      .bind(10, nowMs())
      .run();
  bumpConfigVersion(db, caller.workspaceId);
  auto row = db.prepare(std::string("SELECT ") + DeviceColumns + " FROM devices WHERE id = ?1");
  row.bind(1, deviceId).step();
  v1::RegisterDeviceResponse response;
  *response.mutable_device() = deviceFrom(row);
  row.reset();
  transaction.commit();
  return response;
}

v1::ListDevicesResponse listDevices(ControlContext& context, const v1::ListDevicesRequest& request,
                                    const HttpRequest& http) {
  const SessionCaller caller = callerFor(context, http, request.workspace_id());
  auto rows = context.store.db().prepare(std::string("SELECT ") + DeviceColumns +
                                         " FROM devices WHERE workspace_id = ?1 ORDER BY rowid");
  rows.bind(1, caller.workspaceId);
  v1::ListDevicesResponse response;
  while (rows.step()) *response.add_devices() = deviceFrom(rows);
  return response;
}

v1::RevokeDeviceResponse revokeDevice(ControlContext& context, const v1::RevokeDeviceRequest& request,
                                      const HttpRequest& http) {
  const SessionCaller caller = sessionCaller(context, http);
  SqliteDb& db = context.store.db();
  SqliteTransaction transaction(db);
  auto row = db.prepare("SELECT state FROM devices WHERE id = ?1 AND workspace_id = ?2");
  if (!row.bind(1, request.device_id()).bind(2, caller.workspaceId).step()) {
    throw ConnectError("not_found", "device not found");
  }
  const bool active = row.integer(0) != v1::DEVICE_STATE_REVOKED;
  row.reset();
  if (active) {
    db.prepare("UPDATE devices SET state = ?1 WHERE id = ?2")
        .bind(1, std::int64_t{v1::DEVICE_STATE_REVOKED})
        .bind(2, request.device_id())
        .run();
    db.prepare("DELETE FROM node_tokens WHERE node_id = ?1").bind(1, request.device_id()).run();
    db.prepare("DELETE FROM challenges WHERE node_id = ?1").bind(1, request.device_id()).run();
    bumpConfigVersion(db, caller.workspaceId);
  }
  transaction.commit();
  return {};
}

// Worker procedures that only workers themselves or operators call; the stand-in has no such callers.
constexpr const char* WorkerOnly[] = {"CreateWorker", "RegisterWorker", "Heartbeat",
                                       "ReportState",  "DestroyWorker",  "RebuildWorker"};

}  // namespace

std::string createWorker(SqliteDb& db, const std::string& workspaceId, std::int64_t readyAtMs, bool onHostSlot) {
  unsigned char publicKey[crypto_scalarmult_BYTES];
  // Clamped as WireGuard keys are, so that the stored key is usable as it is by a WireGuard host.
  std::string privateKey = randomBytes(crypto_scalarmult_SCALARBYTES);
  privateKey.front() = static_cast<char>(static_cast<unsigned char>(privateKey.front()) & 248);
  privateKey.back() = static_cast<char>((static_cast<unsigned char>(privateKey.back()) & 127) | 64);
  crypto_scalarmult_base(publicKey, reinterpret_cast<const unsigned char*>(privateKey.data()));
  const std::string workerId = randomId("wk-");
  db.prepare(
        "INSERT INTO workers (id, workspace_id, state, ready_at_ms, overlay_ip, wg_private_key, wg_public_key, "
        "endpoint_host, endpoint_port, vcpu, mem_mb, disk_gb, created_ms) VALUES "
        "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)")
      .bind(1, workerId)
      .bind(2, workspaceId)
      .bind(3, std::int64_t{v1::WORKER_STATE_PROVISIONING})
      .bind(4, readyAtMs)
      .bind(5, freeAddress(db, workspaceId, FirstHost))
      .bindBlob(6, privateKey)
      .bindBlob(7, std::string_view(reinterpret_cast<const char*>(publicKey), sizeof publicKey))
      .bind(8, onHostSlot ? slotWorkerAddress(freeHostSlot(db)) : std::string(WorkerEndpointHost))
      .bind(9, WorkerWireGuardPort)
      .bind(10, std::int64_t{WorkerVcpu})
      .bind(11, std::int64_t{WorkerMemMb})
      .bind(12, std::int64_t{WorkerDiskGb})
      .bind(13, nowMs())
      .run();
  bumpConfigVersion(db, workspaceId);
  return workerId;
}

void installWorkerAndDeviceServices(ConnectServer& server, ControlContext& context) {
  ControlContext* ctx = &context;
  server.addTypedUnaryWithRequest<v1::EnsureWorkerRequest>(
      Workers + "EnsureWorker",
      [ctx](const v1::EnsureWorkerRequest& r, const HttpRequest& h) { return ensureWorker(*ctx, r, h); });
  server.addTypedUnaryWithRequest<v1::GetWorkerRequest>(
      Workers + "GetWorker",
      [ctx](const v1::GetWorkerRequest& r, const HttpRequest& h) { return getWorker(*ctx, r, h); });
  server.addTypedUnaryWithRequest<v1::ListWorkersRequest>(
      Workers + "ListWorkers",
      [ctx](const v1::ListWorkersRequest& r, const HttpRequest& h) { return listWorkers(*ctx, r, h); });
  for (const char* method : WorkerOnly) {
    server.addUnary(Workers + method, [](const std::string&) -> std::string {
      throw ConnectError("unimplemented", "not offered by the lab control plane");
    });
  }
  server.addTypedUnaryWithRequest<v1::RegisterDeviceRequest>(
      Devices + "RegisterDevice",
      [ctx](const v1::RegisterDeviceRequest& r, const HttpRequest& h) { return registerDevice(*ctx, r, h); });
  server.addTypedUnaryWithRequest<v1::ListDevicesRequest>(
      Devices + "ListDevices",
      [ctx](const v1::ListDevicesRequest& r, const HttpRequest& h) { return listDevices(*ctx, r, h); });
  server.addTypedUnaryWithRequest<v1::RevokeDeviceRequest>(
      Devices + "RevokeDevice",
      [ctx](const v1::RevokeDeviceRequest& r, const HttpRequest& h) { return revokeDevice(*ctx, r, h); });
}

}  // namespace lab
