// Control of the resident tunnel daemon from other invocations of the program. Root finds, stops and
// restarts a daemon only through its record in the runtime directory (daemon_record.hpp) and checks
// the process it names before signalling it. The state folder keeps "wg.pid" (the daemon's process ID,
// for the status, doctor and menu, which run as the user) and "connect.log" (its output); root
// treats neither as an instruction.
#pragma once

#include <string>
#include <vector>

#include "tarnwick/tunnel/daemon_record.hpp"

namespace tunnel {

inline constexpr const char* PidFileName = "wg.pid";
inline constexpr const char* ConnectLogName = "connect.log";

// How long a command waits for another one that is starting or stopping the same daemon.
inline constexpr std::chrono::seconds DaemonLockPatience{60};

// True when "wg.pid" in `dir` holds, white space aside, a positive decimal process ID and that process
// exists (signal 0 succeeds, or fails only because the caller may not signal it) and runs this program.
// A claim for showing, never a reason to act.
bool daemonRunning(const std::string& dir);

// Stops the daemon recorded for `runtime`'s interface: SIGTERM (and SIGCONT, so that a stopped one
// wakes to take it), then waits until it has exited. Signals only the process the record names, and
// only while it is still that daemon: root's, running this program with the daemon's arguments,
// started at the recorded time. False
// when no such daemon runs (a stale record is removed). Throws domain::Error "tunnel daemon N did not
// stop within 15 seconds" when it outlives the wait.
bool stopDaemon(const RuntimeDir& runtime);

// Starts the daemon that `launch` describes, detached, its output appended to the state folder's
// connect log (opened as the invoking user), and waits up to 15 seconds for it to record itself.
// The caller holds `runtime`'s start lock. Throws on failure, with the log's tail when the daemon did
// not come up.
void spawnDaemon(const RuntimeDir& runtime, const DaemonLaunch& launch);

// Stops every recorded daemon that runs and starts it again as it was launched (after an update).
// Returns how many were restarted; throws the first start failure.
int restartRecordedDaemons();

// What a running daemon leaves where others look for it: announce() records it in the runtime
// directory and writes "wg.pid" in the state folder (as the invoking user); both go when this is
// destroyed.
class DaemonPresence {
 public:
  DaemonPresence(const RuntimeDir& runtime, DaemonLaunch launch);
  ~DaemonPresence();
  DaemonPresence(const DaemonPresence&) = delete;
  DaemonPresence& operator=(const DaemonPresence&) = delete;

  void announce();

 private:
  const RuntimeDir& runtime_;
  DaemonLaunch launch_;
  bool announced_ = false;
};

// True when process `pid` runs this program's executable (also after the file was replaced by an
// update). When the executable link cannot be read (another user's process), the command names are
// compared instead.
bool runsThisProgram(int pid);

}  // namespace tunnel
