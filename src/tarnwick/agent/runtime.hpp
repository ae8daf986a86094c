// The worker's runtime commands: the `service`, `cron` and `secrets` groups, which manage the
// agent's supervised services, scheduled jobs and write-only secrets.
#pragma once

#include <cstddef>
#include <string>

#include "platform/base/files.hpp"
#include "tarnwick/agent/client.hpp"

namespace agent {

void serviceCreate(const std::string& name, const std::string& command, const std::string& cwd,
                   const std::string& restart);
void serviceList();
void serviceStatus(const std::string& name);
void serviceRestart(const std::string& name);
void serviceLogs(const std::string& name);
void serviceRemove(const std::string& name, bool yes);

// The first service of the agent's list whose name is exactly `name`; code 2 when there is none.
pb::Service findService(const LocalClient& client, const std::string& name);

void cronAdd(const std::string& name, const std::string& schedule, const std::string& command, const std::string& cwd,
             const std::string& timezone);
void cronList();
void cronRun(const std::string& name);
void cronHistory(const std::string& name, int limit);
void cronLogs(const std::string& name);
void setCronEnabled(const std::string& name, bool enabled);
void cronRemove(const std::string& name, bool yes);

void secretsSet(const std::string& name);
void secretsList();
// `secrets bind` (bind true) and `secrets unbind`: exactly one of service and cron names the target.
void bindOp(const std::string& name, const std::string& service, const std::string& cron, bool bind);
void secretsRemove(const std::string& name, bool yes);

// The log file at `path` opened for reading (a regular file, never through a symbolic link), or the
// user-facing error: code 2 for an empty path or a missing file, code 5 with the error's text for any
// other failure.
base::UniqueFd openLog(const std::string& path);
// Writes the log file at `path` to standard output unchanged, in bounded pieces up to its end; errors
// as openLog, then code 5 for a failed read and cmd::OutputError for a failed write.
void catFile(const std::string& path);

// The most bytes a secret value may have.
inline constexpr std::size_t MaxSecretBytes = 65536;

// The value of secret `name`: typed at a hidden prompt (written to promptFd) when inFd is a
// terminal, otherwise everything piped to inFd less one final newline. A value over MaxSecretBytes
// or not valid UTF-8 is refused with code 2 rather than cut or mangled; read failures give code 5.
std::string readSecretValue(const std::string& name, int inFd, int promptFd);

}  // namespace agent
