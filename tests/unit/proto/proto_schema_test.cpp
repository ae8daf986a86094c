// Checks the control-plane schema against the wire facts the tool relies on: field numbers and types,
// procedure names with their message types, and enumeration values. A slip in any of them still compiles
// but breaks interoperability with the service.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick/v1/account.pb.h"
#include "tarnwick/v1/admin.pb.h"
#include "tarnwick/v1/auth.pb.h"
#include "tarnwick/v1/common.pb.h"
#include "tarnwick/v1/device.pb.h"
#include "tarnwick/v1/edge.pb.h"
#include "tarnwick/v1/event.pb.h"
#include "tarnwick/v1/network.pb.h"
#include "tarnwick/v1/worker.pb.h"

namespace {

namespace gpb = google::protobuf;
namespace v1 = tarnwick::v1;

// The final dot lets a full name be built by plain concatenation. It also keeps a package whose
// name merely begins the same way from matching as a prefix.
const std::string Package = "tarnwick.v1.";

// Naming one generated class per file links that file's object into the test binary; its static
// initialiser is what registers the file with the generated pool.
std::vector<const gpb::FileDescriptor*> schemaFiles() {
  // One class from each of the nine files. A new schema file needs an entry here as well as in the
  // expected name list below, or none of the tests that walk the files will see it.
  return {v1::RequestMeta::descriptor()->file(), v1::AuthenticateRequest::descriptor()->file(),
          v1::Session::descriptor()->file(),     v1::Device::descriptor()->file(),
          v1::Worker::descriptor()->file(),      v1::NetworkConfig::descriptor()->file(),
          v1::AdminInvite::descriptor()->file(), v1::EdgeNode::descriptor()->file(),
          v1::Event::descriptor()->file()};
}

// Holds only the files linked into this program. A lookup by name returns null for anything else,
// so the tests check the pointer before using it.
const gpb::DescriptorPool& pool() { return *gpb::DescriptorPool::generated_pool(); }

// Searching backwards from position 0 can match only at the very start, so this is a prefix test.
// "tarnwick.v1.Worker" becomes "Worker", while a name from another package stays whole and would
// not match the table.
std::string localName(const std::string& fullName) {
  return fullName.rfind(Package, 0) == 0 ? fullName.substr(Package.size()) : fullName;
}

// "string", "repeated bytes", "WorkerState", "repeated Endpoint": the type as the schema is written.
std::string typeText(const gpb::FieldDescriptor& field) {
  std::string base;
  // For messages and enumerations type_name() says just "message" or "enum", so the name of the
  // declared type is fetched instead. Otherwise a field switched from one message type to another
  // would go unnoticed.
  if (field.type() == gpb::FieldDescriptor::TYPE_MESSAGE) {
    base = localName(field.message_type()->full_name());
  } else if (field.type() == gpb::FieldDescriptor::TYPE_ENUM) {
    base = localName(field.enum_type()->full_name());
  } else {
    // The scalar types come out as they are written in a .proto file, such as "int32" or "bytes".
    base = field.type_name();
  }
  return field.is_repeated() ? "repeated " + base : base;
}

struct FieldRow {
  // Without the package, which message() puts in front.
  const char* message;
  const char* field;
  // The number identifies the field on the wire, where its name does not appear.
  int number;
  // In the form typeText() produces, since the two are compared as strings.
  const char* type;
};

// Every field of every message the tool sends or reads.
const FieldRow Fields[] = {
    {"RequestMeta", "protocol_version", 1, "string"},
    {"RequestMeta", "request_id", 2, "string"},
    {"ResponseMeta", "min_compat_version", 1, "string"},
    {"PageRequest", "after_cursor", 1, "string"},
    {"PageRequest", "limit", 2, "int32"},
    {"PageResponse", "next_cursor", 1, "string"},

    {"GetChallengeRequest", "meta", 1, "RequestMeta"},
    {"GetChallengeRequest", "node_id", 2, "string"},
    {"GetChallengeResponse", "nonce", 1, "bytes"},
    {"GetChallengeResponse", "expires_unix", 2, "int64"},
    {"AuthenticateRequest", "meta", 1, "RequestMeta"},
    {"AuthenticateRequest", "node_id", 2, "string"},
    {"AuthenticateRequest", "nonce", 3, "bytes"},
    {"AuthenticateRequest", "signature", 4, "bytes"},
    {"AuthenticateResponse", "access_token", 1, "string"},
    {"AuthenticateResponse", "expires_unix", 2, "int64"},

    {"Session", "access_token", 1, "string"},
    {"Session", "refresh_token", 2, "string"},
    {"Session", "access_expires_unix", 3, "int64"},
    {"RequestLoginCodeRequest", "meta", 1, "RequestMeta"},
    {"RequestLoginCodeRequest", "email", 2, "string"},
    {"VerifyLoginCodeRequest", "meta", 1, "RequestMeta"},
    {"VerifyLoginCodeRequest", "email", 2, "string"},
    {"VerifyLoginCodeRequest", "code", 3, "string"},
    {"VerifyLoginCodeRequest", "invite_code", 4, "string"},
    {"VerifyLoginCodeResponse", "account_id", 1, "string"},
    {"VerifyLoginCodeResponse", "session", 2, "Session"},
    {"VerifyLoginCodeResponse", "account_created", 3, "bool"},
    {"RefreshSessionRequest", "meta", 1, "RequestMeta"},
    {"RefreshSessionRequest", "refresh_token", 2, "string"},
    {"RefreshSessionResponse", "session", 1, "Session"},
    {"LogoutRequest", "meta", 1, "RequestMeta"},
    {"LogoutRequest", "refresh_token", 2, "string"},

    {"Device", "id", 1, "string"},
    {"Device", "workspace_id", 2, "string"},
    {"Device", "name", 3, "string"},
    {"Device", "platform", 4, "string"},
    {"Device", "client_version", 5, "string"},
    {"Device", "api_public_key", 6, "bytes"},
    {"Device", "wg_public_key", 7, "bytes"},
    {"Device", "state", 8, "DeviceState"},
    {"Device", "overlay_ip", 9, "string"},
    {"Device", "last_seen_unix", 10, "int64"},
    {"RegisterDeviceRequest", "meta", 1, "RequestMeta"},
    {"RegisterDeviceRequest", "name", 2, "string"},
    {"RegisterDeviceRequest", "platform", 3, "string"},
    {"RegisterDeviceRequest", "client_version", 4, "string"},
    {"RegisterDeviceRequest", "api_public_key", 5, "bytes"},
    {"RegisterDeviceRequest", "wg_public_key", 6, "bytes"},
    {"RegisterDeviceRequest", "workspace_id", 7, "string"},
    {"RegisterDeviceResponse", "device", 1, "Device"},
    {"ListDevicesRequest", "meta", 1, "RequestMeta"},
    {"ListDevicesRequest", "page", 2, "PageRequest"},
    {"ListDevicesRequest", "workspace_id", 3, "string"},
    {"ListDevicesResponse", "devices", 1, "repeated Device"},
    {"ListDevicesResponse", "page", 2, "PageResponse"},
    {"RevokeDeviceRequest", "meta", 1, "RequestMeta"},
    {"RevokeDeviceRequest", "device_id", 2, "string"},

    {"Endpoint", "host", 1, "string"},
    {"Endpoint", "port", 2, "uint32"},
    {"Endpoint", "transport", 3, "Transport"},
    {"Endpoint", "priority", 4, "int32"},
    {"Endpoint", "via_edge", 5, "string"},
    {"Endpoint", "relay_route_id", 6, "string"},
    {"WorkerSpec", "vcpu", 1, "uint32"},
    {"WorkerSpec", "mem_mb", 2, "uint32"},
    {"WorkerSpec", "disk_gb", 3, "uint32"},
    {"Worker", "id", 1, "string"},
    {"Worker", "workspace_id", 2, "string"},
    {"Worker", "type", 3, "string"},
    {"Worker", "region", 4, "string"},
    {"Worker", "spec", 5, "WorkerSpec"},
    {"Worker", "state", 6, "WorkerState"},
    {"Worker", "api_public_key", 7, "bytes"},
    {"Worker", "wg_public_key", 8, "bytes"},
    {"Worker", "overlay_ip", 9, "string"},
    {"Worker", "endpoints", 10, "repeated Endpoint"},
    {"Worker", "home_edges", 11, "repeated string"},
    {"Worker", "desired_config_version", 12, "uint64"},
    {"Worker", "observed_config_version", 13, "uint64"},
    {"Worker", "agent_version", 14, "string"},
    {"Worker", "last_heartbeat_unix", 15, "int64"},
    {"EnsureWorkerRequest", "meta", 1, "RequestMeta"},
    {"EnsureWorkerRequest", "workspace_id", 2, "string"},
    {"EnsureWorkerResponse", "worker", 1, "Worker"},
    {"EnsureWorkerResponse", "created", 2, "bool"},
    {"ListWorkersRequest", "meta", 1, "RequestMeta"},
    {"ListWorkersRequest", "workspace_id", 2, "string"},
    {"ListWorkersResponse", "workers", 1, "repeated Worker"},
    {"GetWorkerRequest", "meta", 1, "RequestMeta"},
    {"GetWorkerRequest", "worker_id", 2, "string"},
    {"GetWorkerResponse", "worker", 1, "Worker"},

    {"NetworkPeer", "node_ref", 1, "string"},
    {"NetworkPeer", "wg_public_key", 2, "bytes"},
    {"NetworkPeer", "overlay_ip", 3, "string"},
    {"NetworkPeer", "endpoints", 4, "repeated Endpoint"},
    {"NetworkPeer", "allowed_ips", 5, "repeated string"},
    {"NetworkPeer", "persistent_keepalive", 6, "uint32"},
    {"NetworkPeer", "egress_socks_port", 7, "uint32"},
    {"NetworkConfig", "workspace_id", 1, "string"},
    {"NetworkConfig", "version", 2, "uint64"},
    {"NetworkConfig", "content_hash", 3, "string"},
    {"NetworkConfig", "subnet", 4, "string"},
    {"NetworkConfig", "peers", 5, "repeated NetworkPeer"},
    {"NetworkConfig", "ssh_authorized", 6, "repeated bytes"},
    {"NetworkConfig", "generated_unix", 7, "int64"},
    {"GetNetworkConfigRequest", "meta", 1, "RequestMeta"},
    {"GetNetworkConfigRequest", "workspace_id", 2, "string"},
    {"GetNetworkConfigRequest", "known_version", 3, "uint64"},
    {"GetNetworkConfigResponse", "config", 1, "NetworkConfig"},
    {"GetNetworkConfigResponse", "unchanged", 2, "bool"},
    {"RouteMatch", "domain_suffixes", 1, "repeated string"},
    {"RouteMatch", "domains", 2, "repeated string"},
    {"RouteMatch", "geosites", 3, "repeated string"},
    {"RouteMatch", "cidrs", 4, "repeated string"},
    {"RouteMatch", "geoips", 5, "repeated string"},
    {"RouteMatch", "processes", 6, "repeated string"},
    {"RouteMatch", "protocols", 7, "repeated string"},
    {"RouteMatch", "ports", 8, "repeated uint32"},
    {"RouteMatch", "invert", 9, "bool"},
    {"RouteRule", "match", 1, "RouteMatch"},
    {"RouteRule", "action", 2, "RouteAction"},
    {"RoutingProfile", "mode", 1, "RoutingMode"},
    {"RoutingProfile", "enabled_packs", 2, "repeated string"},
    {"RoutingProfile", "user_rules", 3, "repeated RouteRule"},
    {"RoutingProfile", "takeover", 4, "TakeoverMode"},
};

// The table above has one row per field, so messages without fields cannot appear in it. They are
// listed here to have their field count checked too.
const char* const EmptyMessages[] = {"RequestLoginCodeResponse", "LogoutResponse", "RevokeDeviceResponse"};

// Returns null when no message of that name is registered. Messages only: enumerations and
// services are looked up through their own pool functions.
const gpb::Descriptor* message(const std::string& name) { return pool().FindMessageTypeByName(Package + name); }

// Comparing sets makes the order of schemaFiles() irrelevant, and a file that is missing, extra or
// renamed fails alike.
TEST(ProtoSchema, AllNineFilesAreProto3InOnePackage) {
  std::set<std::string> names;
  for (const gpb::FileDescriptor* file : schemaFiles()) {
    names.insert(file->name());
    EXPECT_EQ(file->package(), "tarnwick.v1") << file->name();
    // In proto3 a scalar field without the optional label is left out when it holds its default
    // value, so a change of syntax would alter what is sent even with the same fields.
    EXPECT_EQ(file->syntax(), gpb::FileDescriptor::SYNTAX_PROTO3) << file->name();
  }
  const std::set<std::string> expected = {
      "tarnwick/v1/common.proto", "tarnwick/v1/auth.proto",   "tarnwick/v1/account.proto",
      "tarnwick/v1/device.proto", "tarnwick/v1/worker.proto", "tarnwick/v1/network.proto",
      "tarnwick/v1/admin.proto",  "tarnwick/v1/edge.proto",   "tarnwick/v1/event.proto"};
  EXPECT_EQ(names, expected);
}

// Runs in two passes. The first checks each row against the schema, and the second checks that the
// schema holds nothing beyond the rows.
TEST(ProtoSchema, FieldsHaveTheirWireNumbersAndTypes) {
  // Rows counted per message, which the second pass compares with the number of fields declared.
  std::map<std::string, int> listed;
  for (const FieldRow& row : Fields) {
    // The trace names the row in every failure below, as the pointer checks alone would not say
    // which field was meant.
    SCOPED_TRACE(std::string(row.message) + "." + row.field);
    ++listed[row.message];
    const gpb::Descriptor* owner = message(row.message);
    ASSERT_NE(owner, nullptr);
    // Found by name and then compared by number, so a renamed field fails here and a renumbered
    // one two lines further on.
    const gpb::FieldDescriptor* field = owner->FindFieldByName(row.field);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->number(), row.number);
    EXPECT_EQ(typeText(*field), row.type);
  }
  for (const char* name : EmptyMessages) {
    // Sets the count rather than adding to it. A message that gained a field must move from the
    // list of empty ones into the table.
    listed[name] = 0;
  }
  // A field the table does not list would be an addition to the wire format.
  for (const auto& [name, count] : listed) {
    const gpb::Descriptor* owner = message(name);
    ASSERT_NE(owner, nullptr) << name;
    // RequestMeta has two rows, so it must declare exactly two fields; a third would give 3
    // against 2. A row entered twice in the table fails the same way.
    EXPECT_EQ(owner->field_count(), count) << name;
  }
}

// Goes through the services themselves rather than a list, so methods the tool does not call are
// covered as well, and so is any method added later.
TEST(ProtoSchema, EveryRequestStartsWithMeta) {
  for (const gpb::FileDescriptor* file : schemaFiles()) {
    for (int s = 0; s < file->service_count(); ++s) {
      for (int m = 0; m < file->service(s)->method_count(); ++m) {
        const gpb::Descriptor* request = file->service(s)->method(m)->input_type();
        SCOPED_TRACE(request->full_name());
        // Looked up by number, because the place on the wire is what has to be the same for all
        // requests. Name and type are checked afterwards.
        const gpb::FieldDescriptor* meta = request->FindFieldByNumber(1);
        ASSERT_NE(meta, nullptr);
        EXPECT_EQ(meta->name(), "meta");
        EXPECT_EQ(typeText(*meta), "RequestMeta");
      }
    }
  }
}

// The paths are those used in the calls. Splitting them and looking up both halves shows that
// service and method exist under exactly these names.
TEST(ProtoSchema, CalledProceduresTakeAndReturnTheirNamedMessages) {
  const char* const paths[] = {
      "/tarnwick.v1.AccountService/RequestLoginCode", "/tarnwick.v1.AccountService/VerifyLoginCode",
      "/tarnwick.v1.AccountService/RefreshSession",   "/tarnwick.v1.AccountService/Logout",
      "/tarnwick.v1.NodeAuthService/GetChallenge",    "/tarnwick.v1.NodeAuthService/Authenticate",
      "/tarnwick.v1.NetworkService/GetNetworkConfig", "/tarnwick.v1.WorkerService/EnsureWorker",
      "/tarnwick.v1.WorkerService/GetWorker",         "/tarnwick.v1.WorkerService/ListWorkers",
      "/tarnwick.v1.DeviceService/RegisterDevice",    "/tarnwick.v1.DeviceService/ListDevices",
      "/tarnwick.v1.DeviceService/RevokeDevice",
  };
  for (const std::string path : paths) {
    SCOPED_TRACE(path);
    // The search starts at 1 to pass over the leading slash and find the one between service and
    // method.
    const auto slash = path.find('/', 1);
    ASSERT_NE(slash, std::string::npos);
    // In "/tarnwick.v1.WorkerService/GetWorker" the second slash is at 26, so the 25 characters
    // from position 1 give "tarnwick.v1.WorkerService". The rest after the slash is the method
    // name.
    const gpb::ServiceDescriptor* service = pool().FindServiceByName(path.substr(1, slash - 1));
    ASSERT_NE(service, nullptr);
    const std::string methodName = path.substr(slash + 1);
    const gpb::MethodDescriptor* method = service->FindMethodByName(methodName);
    ASSERT_NE(method, nullptr);
    // The message names follow from the method: GetWorker takes GetWorkerRequest and returns
    // GetWorkerResponse.
    EXPECT_EQ(method->input_type()->full_name(), Package + methodName + "Request");
    EXPECT_EQ(method->output_type()->full_name(), Package + methodName + "Response");
    // One request and one reply in each call; making either side a stream would change how the
    // call is carried although the path stayed the same.
    EXPECT_FALSE(method->client_streaming());
    EXPECT_FALSE(method->server_streaming());
  }
}

// Takes in whole services, including methods absent from the path list above, such as CreateWorker
// or Heartbeat.
TEST(ProtoSchema, ServicesDeclareTheirMethodsInOrder) {
  const std::pair<const char*, std::vector<std::string>> services[] = {
      {"NodeAuthService", {"GetChallenge", "Authenticate"}},
      {"AccountService", {"RequestLoginCode", "VerifyLoginCode", "LoginWithPassword", "RefreshSession", "Logout"}},
      {"DeviceService", {"RegisterDevice", "ListDevices", "RevokeDevice"}},
      {"WorkerService",
       {"CreateWorker", "EnsureWorker", "GetWorker", "ListWorkers", "RegisterWorker", "Heartbeat", "ReportState",
        "DestroyWorker", "RebuildWorker"}},
      {"NetworkService", {"GetNetworkConfig"}},
      {"AdminService",
       {"AdminListAccounts", "AdminListWorkers", "AdminListDevices", "AdminCreateInvites", "AdminListInvites"}},
      {"EventService", {"ListEvents"}},
  };
  for (const auto& [name, methods] : services) {
    SCOPED_TRACE(name);
    const gpb::ServiceDescriptor* service = pool().FindServiceByName(Package + name);
    ASSERT_NE(service, nullptr);
    // Gathered in declaration order and compared as a list, so a method that is added, removed or
    // moved fails, even at the end of a service.
    std::vector<std::string> declared;
    for (int i = 0; i < service->method_count(); ++i) {
      declared.push_back(service->method(i)->name());
    }
    EXPECT_EQ(declared, methods);
  }
}

// The symbols are messages, enumerations and services alike; the lookup by symbol handles all
// three, so one table is enough.
TEST(ProtoSchema, DeclarationsLiveInTheirFiles) {
  const std::pair<const char*, const char*> symbols[] = {
      {"ErrorCode", "common"},
      {"NodeAuthService", "auth"},
      {"Session", "account"},
      {"LoginWithPasswordRequest", "account"},
      {"DeviceState", "device"},
      {"Endpoint", "worker"},
      {"ObservedState", "worker"},
      {"ResourceUsage", "worker"},
      {"HeartbeatResponse", "worker"},
      {"RoutingProfile", "network"},
      {"AdminService", "admin"},
      {"AdminInvite", "admin"},
      {"EdgeNode", "edge"},
      {"EdgeRole", "edge"},
      {"EventService", "event"},
      {"Severity", "event"},
  };
  for (const auto& [symbol, stem] : symbols) {
    const gpb::FileDescriptor* file = pool().FindFileContainingSymbol(Package + symbol);
    ASSERT_NE(file, nullptr) << symbol;
    // The second column is only the stem of the file: "worker" stands for
    // tarnwick/v1/worker.proto.
    EXPECT_EQ(file->name(), std::string("tarnwick/v1/") + stem + ".proto") << symbol;
  }
}

// The number is what travels for an enumeration, so a value inserted in the middle with the rest
// renumbered would be misread by the other side without any error.
TEST(ProtoSchema, EnumerationsHaveTheirWireValues) {
  using Values = std::vector<std::pair<std::string, int>>;
  const std::pair<const char*, Values> enums[] = {
      {"ErrorCode",
       {{"ERROR_CODE_UNSPECIFIED", 0},
        {"ERROR_CODE_USER", 2},
        {"ERROR_CODE_PERMISSION", 3},
        {"ERROR_CODE_QUOTA", 4},
        {"ERROR_CODE_PLATFORM", 5},
        {"ERROR_CODE_INCOMPATIBLE", 6}}},
      {"DeviceState",
       {{"DEVICE_STATE_UNSPECIFIED", 0},
        {"DEVICE_STATE_PENDING", 1},
        {"DEVICE_STATE_ACTIVE", 2},
        {"DEVICE_STATE_REVOKED", 3}}},
      {"WorkerState",
       {{"WORKER_STATE_UNSPECIFIED", 0},
        {"WORKER_STATE_PROVISIONING", 1},
        {"WORKER_STATE_REGISTERING", 2},
        {"WORKER_STATE_READY", 3},
        {"WORKER_STATE_DEGRADED", 4},
        {"WORKER_STATE_SUSPENDED", 5},
        {"WORKER_STATE_REBUILDING", 6},
        {"WORKER_STATE_DESTROYED", 7}}},
      {"Transport", {{"TRANSPORT_UNSPECIFIED", 0}, {"TRANSPORT_WG_UDP", 1}}},
      {"RouteAction",
       {{"ROUTE_ACTION_UNSPECIFIED", 0},
        {"ROUTE_ACTION_DIRECT", 1},
        {"ROUTE_ACTION_PRIVATE_NETWORK", 2},
        {"ROUTE_ACTION_WORKER_EGRESS", 3},
        {"ROUTE_ACTION_MANAGED_EXIT", 4},
        {"ROUTE_ACTION_BLOCK", 5}}},
      {"RoutingMode",
       {{"ROUTING_MODE_UNSPECIFIED", 0},
        {"ROUTING_MODE_WORKSPACE_ONLY", 1},
        {"ROUTING_MODE_SMART", 2},
        {"ROUTING_MODE_GLOBAL", 3},
        {"ROUTING_MODE_DIRECT", 4}}},
      {"TakeoverMode",
       {{"TAKEOVER_MODE_UNSPECIFIED", 0},
        {"TAKEOVER_MODE_SYSTEM_PROXY", 1},
        {"TAKEOVER_MODE_TUN", 2},
        {"TAKEOVER_MODE_OFF", 3}}},
  };
  for (const auto& [name, values] : enums) {
    SCOPED_TRACE(name);
    const gpb::EnumDescriptor* type = pool().FindEnumTypeByName(Package + name);
    ASSERT_NE(type, nullptr);
    // Filled by index, that is in declaration order. The rows must therefore list every value in
    // that order, and a value the table lacks fails just as a changed number does.
    Values declared;
    for (int i = 0; i < type->value_count(); ++i) {
      declared.emplace_back(type->value(i)->name(), type->value(i)->number());
    }
    EXPECT_EQ(declared, values);
  }
  // The codes line up with the exit statuses, which start at 2.
  EXPECT_EQ(pool().FindEnumTypeByName(Package + "ErrorCode")->FindValueByNumber(1), nullptr);
}

}  // namespace
