// Reading, writing and changing the routing profile file.
#include "tarnwick/routing/profile.hpp"

#include <google/protobuf/util/json_util.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/rpc/protojson.hpp"
#include "tarnwick/account/state_dir.hpp"
#include "tarnwick/cmd/text.hpp"
#include "tarnwick/domain/errors.hpp"
#include "tarnwick/routing/packs.hpp"
#include "tarnwick/routing/policy.hpp"
#include "tarnwick/tunnel/daemon_control.hpp"

namespace routing {
namespace {

using google::protobuf::FieldDescriptor;
using Json = nlohmann::ordered_json;

constexpr const char* kFileName = "route-profile.json";

const char* typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "a list";
    case Json::value_t::string: return "a string";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::null: return "null";
    default: return "a number";
  }
}

// The type a singular value of `f` must have. The protobuf parser already refuses most mismatches, but
// it takes a lone value for a list and some strings for booleans; hand-edited files that do either are
// refused here instead of being read as something the user did not write.
void checkValue(const Json& v, const FieldDescriptor* f, const std::string& path);

void checkObject(const Json& v, const google::protobuf::Descriptor* d, const std::string& path) {
  for (const auto& [key, value] : v.items()) {
    const FieldDescriptor* f = d->FindFieldByName(key);
    for (int i = 0; f == nullptr && i < d->field_count(); ++i) {
      if (d->field(i)->json_name() == key) f = d->field(i);
    }
    if (f == nullptr || value.is_null()) continue;
    const std::string at = path.empty() ? f->name() : path + "." + f->name();
    if (!f->is_repeated()) {
      checkValue(value, f, at);
      continue;
    }
    if (!value.is_array()) throw base::Error("(" + at + "): want a list, got " + typeName(value));
    for (size_t i = 0; i < value.size(); ++i) checkValue(value[i], f, at + "[" + std::to_string(i) + "]");
  }
}

void checkValue(const Json& v, const FieldDescriptor* f, const std::string& path) {
  const char* want = nullptr;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_MESSAGE:
      if (!v.is_object()) want = "an object";
      else checkObject(v, f->message_type(), path);
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      if (!v.is_boolean()) want = "a boolean";
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      if (!v.is_string()) want = "a string";
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      if (!v.is_string() && !v.is_number_integer()) want = "an enum name or number";
      break;
    default:
      // The canonical mapping also accepts numbers written as strings.
      if (!v.is_number() && !v.is_string()) want = "a number";
  }
  if (want != nullptr) throw base::Error("(" + path + "): want " + want + ", got " + typeName(v));
}

}  // namespace

pb::RoutingProfile defaultProfile() {
  pb::RoutingProfile p;
  p.set_mode(pb::ROUTING_MODE_SMART);
  p.set_takeover(pb::TAKEOVER_MODE_SYSTEM_PROXY);
  return p;
}

std::string routeProfilePath(const std::string& stateDir) { return stateDir + "/" + kFileName; }

std::string profileJson(const pb::RoutingProfile& profile) {
  // The canonical mapping with every zero field left out.
  try {
    return rpc::toJson(profile, {.emitUnpopulated = false}) + "\n";
  } catch (const base::Error&) {
    throw base::wrapError("encode route profile", std::current_exception());
  }
}

pb::RoutingProfile parseProfileJson(const std::string& text) {
  pb::RoutingProfile p;
  const auto status = google::protobuf::util::JsonStringToMessage(text, &p);
  if (!status.ok()) {
    // The parser's message may go on to quote the text with a caret line; the first line says it all.
    const std::string message(status.message());
    throw base::Error(message.substr(0, message.find('\n')));
  }
  try {
    checkObject(Json::parse(text), p.GetDescriptor(), "");
  } catch (const nlohmann::json::exception& e) {
    const std::string message = e.what();
    throw base::Error(message.substr(message.find("] ") + 2));
  }
  return p;
}

pb::RoutingProfile loadProfile(const std::string& stateDir) {
  const std::string path = routeProfilePath(stateDir);
  std::string text;
  try {
    text = base::readFile(path);
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOENT) return defaultProfile();
    throw domain::New(domain::CodePlatform, std::string("read route profile: ") + e.what());
  }
  try {
    return parseProfileJson(text);
  } catch (const base::Error& e) {
    throw domain::New(domain::CodeUserError, std::string("route profile is malformed: ") + e.what()).WithHint("fix or delete " + path);
  }
}

void saveProfile(const std::string& stateDir, const pb::RoutingProfile& profile) {
  try {
    ValidateProfile(profile, BuiltinPacks());
  } catch (const std::exception& e) {
    throw domain::New(domain::CodeUserError, e.what());
  }
  const std::string text = profileJson(profile);
  account::ensureStateDir(stateDir);
  try {
    base::writeFileAtomic(stateDir, kFileName, text, 0600, account::invokerOwner());
  } catch (const std::exception& e) {
    throw domain::New(domain::CodePlatform, std::string("write route profile: ") + e.what());
  }
}

void withProfile(const std::function<void(pb::RoutingProfile&)>& mutate) {
  const std::string dir = account::stateDir();
  pb::RoutingProfile profile = loadProfile(dir);
  mutate(profile);
  saveProfile(dir, profile);
  cmd::writeOut(tunnel::daemonRunning(dir) ? "saved — the running tunnel applies it within ~30s\n"
                                           : "saved — takes effect when you connect (`sudo tarnwick connect`)\n");
}

}  // namespace routing
