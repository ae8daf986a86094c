// The daemon records in the runtime directory: making and checking its root-only folders, the two
// locks, and reading and writing "daemon.json".
#include "tarnwick/tunnel/daemon_record.hpp"

#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/base/error.hpp"
#include "tarnwick/cmd/text.hpp"
#include "tarnwick/domain/errors.hpp"

namespace tunnel {
namespace {

// Keeps one record per tunnel interface on disk and guards it with two file locks. The lock
// methods call prepare(), which makes the folders or refuses unsuitable ones; record() makes none,
// so a lock has to be taken before it. load() makes nothing either and takes a folder that fails
// the ownership test as holding no record. launchJSON() and launchFrom() must agree on their keys,
// since a restart depends on what survives that round trip.
constexpr const char* RecordName = "daemon.json";

domain::Error runtimeError(const std::string& what) {
  return domain::New(domain::CodePlatform, "tunnel daemon records: " + what);
}

// A folder only root may change: root's, a real directory, written by nobody else.
bool rootOnly(const struct stat& st) { return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0; }

// Makes `path` with `mode` when absent and insists that it is a folder only root may change.
void makeRootFolder(const std::string& path, mode_t mode) {
  // An existing path is no error; the checks below decide whether it will do. mkdir makes only the
  // last component, so a missing parent ends in the general error.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    // Kept at once, because building the messages below may change errno.
    const int saved = errno;
    if (saved == EACCES || saved == EPERM || saved == EROFS) {
      throw domain::New(domain::CodePermission, "controlling the tunnel daemon needs admin rights")
          .WithHint("re-run with sudo");
    }
    throw runtimeError(base::systemError(saved, "mkdir " + path).what());
  }
  // lstat does not follow a symbolic link, so a link here is refused even when it points to a
  // folder of root's.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) throw runtimeError(base::systemError(errno, "stat " + path).what());
  // The mode test masks the write bits of group and others: 0755 & 022 is 0 and passes, 0775 & 022
  // is 020 and is refused.
  if (!rootOnly(st)) {
    throw runtimeError(cmd::shown(path) + " is not a folder that only root may change")
        .WithHint("remove it; it is made again as needed");
  }
}

nlohmann::json launchJSON(const DaemonLaunch& launch) {
  nlohmann::json doc = {{"device", launch.device},
                        {"name", launch.name},
                        {"workspace", launch.workspace},
                        {"state_dir", launch.stateDir}};
  // The IDs are written as a pair or not at all. launchFrom() relies on this: it looks for the uid
  // alone and then demands the gid.
  if (launch.invokerUid && launch.invokerGid) {
    doc["invoker_uid"] = *launch.invokerUid;
    doc["invoker_gid"] = *launch.invokerGid;
  }
  return doc;
}

DaemonLaunch launchFrom(const nlohmann::json& doc) {
  DaemonLaunch launch;
  launch.device = doc.at("device").get<std::string>();
  launch.name = doc.at("name").get<std::string>();
  launch.workspace = doc.at("workspace").get<std::string>();
  launch.stateDir = doc.at("state_dir").get<std::string>();
  // Without a uid both IDs stay unset. A uid without a gid makes at() throw, which load() reports
  // as a damaged record.
  if (doc.contains("invoker_uid")) {
    launch.invokerUid = doc.at("invoker_uid").get<uid_t>();
    launch.invokerGid = doc.at("invoker_gid").get<gid_t>();
  }
  return launch;
}

}  // namespace

std::vector<std::string> daemonArguments(const DaemonLaunch& launch) {
  std::vector<std::string> args{"connect", "--foreground", "--device", launch.device, "--state", launch.stateDir};
  // An empty name or workspace drops its flag too, so that no flag is passed with an empty value.
  // The invoker's IDs never appear on the command line.
  if (!launch.name.empty()) args.insert(args.end(), {"--name", launch.name});
  if (!launch.workspace.empty()) args.insert(args.end(), {"--workspace", launch.workspace});
  return args;
}

std::optional<unsigned long long> processStartTime(pid_t pid) {
  std::string stat;
  try {
    stat = base::readFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The command name in parentheses may hold anything; the fields after it do not. The start time
  // is field 22, the 20th after the name.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // The first word after the name is field 3, so 19 reads discard fields 3 to 21 and the next one
  // is field 22. If the text ends early the stream fails, and so does the read below.
  for (int i = 0; i < 19 && fields >> field; ++i) {
  }
  unsigned long long start = 0;
  if (!(fields >> start)) return std::nullopt;
  return start;
}

std::string runtimeRoot() {
  const char* given = std::getenv("TARNWICK_RUNTIME_DIR");
  // A variable set to nothing counts as unset. Trailing slashes are then cut, but a lone "/"
  // stays.
  std::string root = given && *given ? given : "/run/tarnwick";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// path_ is built from the member because the parameter has been moved from; this needs device_
// declared before path_ in the class.
RuntimeDir::RuntimeDir(std::string device) : device_(std::move(device)), path_(runtimeRoot() + "/" + device_) {}

void RuntimeDir::prepare() const {
  // The outer folder comes first, as mkdir makes no parents. Other users may list it, but the
  // interface's own folder is closed to them.
  makeRootFolder(runtimeRoot(), 0755);
  makeRootFolder(path_, 0700);
}

base::UniqueFd RuntimeDir::lockStart(std::chrono::milliseconds patience) const {
  prepare();
  try {
    return base::lockFile(path_ + "/start.lock", patience, 0600);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::operation_would_block) {
      throw domain::New(domain::CodePlatform, "another tarnwick command is starting or stopping the tunnel on " + device_)
          .WithHint("try again once it has finished");
    }
    throw runtimeError(e.what());
  }
}

base::UniqueFd RuntimeDir::holdDaemonLock() const {
  prepare();
  try {
    // No patience here: the holder keeps this lock for as long as it runs, so waiting would have
    // no useful end.
    return base::lockFile(path_ + "/daemon.lock", std::chrono::milliseconds(0), 0600);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::operation_would_block) {
      throw domain::New(domain::CodePlatform, "a tunnel daemon for " + device_ + " is already running")
          .WithHint("`sudo tarnwick disconnect --device " + device_ + "` stops it");
    }
    throw runtimeError(e.what());
  }
}

void RuntimeDir::record(const DaemonRecord& daemon) const {
  nlohmann::json doc = {{"pid", daemon.pid}, {"start_time", daemon.startTime}, {"launch", launchJSON(daemon.launch)}};
  try {
    // dump() belongs inside the try, since it throws on strings that are not valid UTF-8, which a
    // path may be.
    base::writeFileAtomic(path_, RecordName, doc.dump(), 0600);
  } catch (const std::exception& e) {
    throw runtimeError(e.what());
  }
}

std::optional<DaemonRecord> RuntimeDir::load() const {
  struct stat st;
  // The outer folder is tested as well, because whoever can write it could swap the inner one. A
  // missing folder also means no record.
  for (const std::string& folder : {runtimeRoot(), path_}) {
    if (::lstat(folder.c_str(), &st) != 0 || !rootOnly(st)) return std::nullopt;
  }
  std::string text;
  try {
    text = base::readFile(path_ + "/" + RecordName, 64 * 1024);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return std::nullopt;
    // Another user can lstat the 0700 folder but not open a file in it, and so ends here instead
    // of being told that there is no record.
    if (e.code() == std::errc::permission_denied) {
      throw domain::New(domain::CodePermission, "controlling the tunnel daemon needs admin rights").WithHint("re-run with sudo");
    }
    throw runtimeError(e.what());
  }
  try {
    const nlohmann::json doc = nlohmann::json::parse(text);
    DaemonRecord daemon;
    daemon.pid = doc.at("pid").get<pid_t>();
    daemon.startTime = doc.at("start_time").get<unsigned long long>();
    daemon.launch = launchFrom(doc.at("launch"));
    return daemon;
  } catch (const nlohmann::json::exception&) {
    throw runtimeError(cmd::shown(path_ + "/" + RecordName) + " is damaged").WithHint("remove it when no tunnel daemon runs");
  }
}

// The result is ignored, so forgetting an absent record does nothing.
void RuntimeDir::forget() const { ::unlink((path_ + "/" + RecordName).c_str()); }

std::vector<std::string> recordedDevices() {
  std::vector<std::string> devices;
  DIR* dir = ::opendir(runtimeRoot().c_str());
  if (dir == nullptr) return devices;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // A folder with only lock files is left out. So are folders the caller may not search, which
    // leaves an ordinary user with an empty list.
    if (::lstat((runtimeRoot() + "/" + name + "/" + RecordName).c_str(), &st) == 0) devices.push_back(name);
  }
  ::closedir(dir);
  // readdir gives no fixed order. The sort compares characters, so "wg10" comes before "wg2".
  std::sort(devices.begin(), devices.end());
  return devices;
}

}  // namespace tunnel
