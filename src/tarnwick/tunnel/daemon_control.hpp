// Control of the resident tunnel daemon from other invocations of the program, through the files it
// keeps in the state directory: "wg.pid" (its process ID), "daemon-args.json" (the arguments it was
// started with) and "connect.log" (its output).
#pragma once

#include <string>
#include <vector>

namespace tunnel {

inline constexpr const char* PidFileName = "wg.pid";
inline constexpr const char* DaemonArgsFileName = "daemon-args.json";
inline constexpr const char* ConnectLogName = "connect.log";

// True when "wg.pid" in `dir` holds, white space aside, a positive decimal process ID and that process
// exists (signal 0 succeeds, or fails only because the caller may not signal it) and runs this program.
bool daemonRunning(const std::string& dir);

// Stops the recorded daemon with SIGTERM. False when none is recorded (no file, or a number not above
// 0); true when one was recorded and is now stopping or already gone (a process that is not this
// program counts as gone and is not signalled). Throws domain::Error "pid file is corrupt: ..." and
// "signal daemon N: ...".
bool signalDaemon(const std::string& dir);

// Records `args` and starts this program with them, detached, output appended to the connect log;
// waits up to 15 seconds for the child to announce itself in "wg.pid". Throws on failure, with the log's
// tail when the child did not come up.
void spawnDaemonWith(const std::string& dir, const std::vector<std::string>& args);

void saveDaemonArgs(const std::string& dir, const std::vector<std::string>& args);
// Throws the file's error, the JSON error, or "no recorded daemon arguments" for an empty list.
std::vector<std::string> loadDaemonArgs(const std::string& dir);

// Starts the daemon again with its recorded arguments, or with "connect --foreground" (and a note)
// when none are recorded.
void respawnDaemon(const std::string& dir);

// True when process `pid` runs this program's executable (also after the file was replaced by an
// update). When the executable link cannot be read (another user's process), the command names are
// compared instead.
bool runsThisProgram(int pid);

}  // namespace tunnel
