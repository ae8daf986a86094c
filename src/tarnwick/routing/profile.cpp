// Reading, writing and changing the routing profile file.
#include "tarnwick/routing/profile.hpp"

#include <google/protobuf/util/json_util.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/rpc/protojson.hpp"
#include "tarnwick/account/json_fields.hpp"
#include "tarnwick/account/state_dir.hpp"
#include "tarnwick/cmd/text.hpp"
#include "tarnwick/domain/errors.hpp"
#include "tarnwick/routing/packs.hpp"
#include "tarnwick/routing/policy.hpp"
#include "tarnwick/routing/profile_check.hpp"
#include "tarnwick/tunnel/daemon_control.hpp"

namespace routing {
namespace {

// Shared by routeProfilePath and saveProfile, so that loading and saving mean the same file.
constexpr const char* FileName = "route-profile.json";

}  // namespace

pb::RoutingProfile defaultProfile() {
  // Both values have to be set. A mode left unspecified would fail ValidateProfile, and the first
  // change on a device without a file could then not be saved.
  pb::RoutingProfile p;
  p.set_mode(pb::ROUTING_MODE_SMART);
  p.set_takeover(pb::TAKEOVER_MODE_SYSTEM_PROXY);
  return p;
}

std::string routeProfilePath(const std::string& stateDir) { return stateDir + "/" + FileName; }

std::string profileJson(const pb::RoutingProfile& profile) {
  // The canonical mapping with every zero field left out.
  try {
    // Leaving out zero fields loses nothing on the way back, because parseProfileJson starts from
    // an empty message in which they are already zero.
    return rpc::toJson(profile, {.emitUnpopulated = false}) + "\n";
  } catch (const base::Error&) {
    throw base::wrapError("encode route profile", std::current_exception());
  }
}

pb::RoutingProfile parseProfileJson(const std::string& text) {
  try {
    // The parsed value is dropped; only the proof of valid syntax matters. The walk in
    // checkProfileText steps over colons and brackets without testing them, so it may run only
    // after this has passed.
    [[maybe_unused]] const nlohmann::json syntax = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw base::Error(account::jsonfile::syntaxErrorText(e));
  }
  checkProfileText(text);
  pb::RoutingProfile p;
  // The walk above refuses whatever the reader would; its messages also quote values, so they are
  // never shown.
  if (!google::protobuf::util::JsonStringToMessage(text, &p).ok()) throw base::Error("not a routing profile");
  return p;
}

pb::RoutingProfile loadProfile(const std::string& stateDir) {
  const std::string path = routeProfilePath(stateDir);
  std::string text;
  try {
    text = base::readFile(path);
  } catch (const std::system_error& e) {
    // Only a missing file counts as the default profile. Another read error must throw, or
    // withProfile would go on to replace an existing file with defaults plus one change.
    if (e.code() == std::errc::no_such_file_or_directory) return defaultProfile();
    throw domain::New(domain::CodePlatform, std::string("read route profile: ") + e.what());
  }
  try {
    return parseProfileJson(text);
  } catch (const base::Error& e) {
    // The inner text gives a position and no file content, so it can be shown to the user as it
    // is.
    throw domain::New(domain::CodeUserError, std::string("route profile is malformed: ") + e.what()).WithHint("fix or delete " + path);
  }
}

void saveProfile(const std::string& stateDir, const pb::RoutingProfile& profile) {
  try {
    // Validation comes before anything touches the disk, so a refused profile leaves the saved
    // file as it was.
    ValidateProfile(profile, BuiltinPacks());
  } catch (const std::exception& e) {
    throw domain::New(domain::CodeUserError, e.what());
  }
  // Encoded before the directory is prepared, so an encoding failure writes nothing either.
  const std::string text = profileJson(profile);
  account::ensureStateDir(stateDir);
  try {
    base::writeFileAtomic(stateDir, FileName, text, 0600, account::invokerOwner());
  } catch (const std::exception& e) {
    throw domain::New(domain::CodePlatform, std::string("write route profile: ") + e.what());
  }
}

void withProfile(const std::function<void(pb::RoutingProfile&)>& mutate) {
  const std::string dir = account::stateDir();
  {
    // Concurrent changes take turns, each starting from what the one before saved.
    const base::UniqueFd lock = account::lockStateDir(dir);
    pb::RoutingProfile profile = loadProfile(dir);
    // If this throws, saveProfile is not reached and the file keeps its old content; the lock goes
    // with the scope.
    mutate(profile);
    saveProfile(dir, profile);
  }
  // Runs after the block above has closed, so the lock is no longer held while the daemon is
  // looked up and the message is printed.
  cmd::writeOut(tunnel::daemonRunning(dir) ? "saved — the running tunnel applies it within ~30s\n"
                                           : "saved — takes effect when you connect (`sudo tarnwick connect`)\n");
}

}  // namespace routing
