// Where this machine's tunnel daemons are recorded: a folder per interface under the runtime
// directory (/run/tarnwick, or TARNWICK_RUNTIME_DIR), made and written by root alone. It holds
// "daemon.json" (which process the daemon is and how it was started), "start.lock" (held by a command
// that stops or starts the daemon, from its first look until the daemon it starts has recorded
// itself) and "daemon.lock" (held by the daemon for as long as it runs). Nothing here is ever read
// from a folder a user can write.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/files.hpp"

namespace tunnel {

// How a daemon was started: the connect flags it runs with and the user whose state folder it works
// in. A restart is rebuilt from these alone.
struct DaemonLaunch {
  std::string device;
  std::string name;
  std::string workspace;
  std::string stateDir;
  std::optional<uid_t> invokerUid;
  std::optional<gid_t> invokerGid;
};

// The command line of the daemon `launch` describes, without the program path.
std::vector<std::string> daemonArguments(const DaemonLaunch& launch);

// A running daemon as it recorded itself: its process ID and the time it started (clock ticks after
// boot, as /proc/<pid>/stat gives it), which together name one process for good.
struct DaemonRecord {
  pid_t pid = 0;
  unsigned long long startTime = 0;
  DaemonLaunch launch;
};

// The start time of process `pid`; absent when it does not exist.
std::optional<unsigned long long> processStartTime(pid_t pid);

class RuntimeDir {
 public:
  explicit RuntimeDir(std::string device);

  const std::string& device() const { return device_; }
  const std::string& path() const { return path_; }

  // Takes "start.lock", waiting up to `patience`; makes the folders first. Root only. Throws
  // domain::Error.
  base::UniqueFd lockStart(std::chrono::milliseconds patience) const;

  // Takes "daemon.lock" without waiting, for the caller's whole life. Throws domain::Error "a tunnel
  // daemon for <device> is already running" when another daemon holds it.
  base::UniqueFd holdDaemonLock() const;

  // Writes "daemon.json" atomically.
  void record(const DaemonRecord& daemon) const;
  // The record, when there is one; a folder or file that is not root's own counts as none. Throws
  // domain::Error for a record root cannot read (not root) or that is damaged.
  std::optional<DaemonRecord> load() const;
  void forget() const;

 private:
  void prepare() const;

  std::string device_;
  std::string path_;
};

// The runtime directory: TARNWICK_RUNTIME_DIR when set, else /run/tarnwick.
std::string runtimeRoot();

// The interfaces that have a daemon record, in name order.
std::vector<std::string> recordedDevices();

}  // namespace tunnel
