// What the agent accepts from its callers: names, restart policies, binding kinds, commands and
// working directories. Each check throws ConnectError("invalid_argument") with a message meant for
// the user, who sees it as it stands.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace lab {

inline constexpr std::array<std::string_view, 3> RestartPolicies{"always", "on-failure", "never"};
inline constexpr std::array<std::string_view, 2> BindingKinds{"service", "cron"};

// Service and job names become file names of their logs: 1 to 64 letters, digits, '.', '_' or '-',
// starting with a letter or digit. `kind` is "service" or "cron job".
void checkRuntimeName(std::string_view kind, const std::string& name);

// The policy, "always" when empty.
std::string restartPolicy(const std::string& policy);

// The longest secret name taken: far beyond any variable name in use, far below what would keep a
// target from starting.
inline constexpr std::size_t MaxSecretNameBytes = 256;

// ^[A-Za-z_][A-Za-z0-9_]*$ and at most MaxSecretNameBytes: the name is also the environment variable
// it becomes.
void checkSecretName(const std::string& name);

void checkBindingKind(const std::string& kind);

void checkCommand(const std::string& command);

// The directory a command runs in: `workspace` when cwd is empty, otherwise cwd, which must be an
// absolute path to an existing directory.
std::string workingDirectory(const std::string& cwd, const std::string& workspace);

// Secret values are text and travel as environment variables, which cannot hold a NUL byte; they are
// held to the size the command line lets through (agent::MaxSecretBytes), so that a value sent
// around it cannot keep the targets it is bound to from starting.
void checkSecretValue(const std::string& value);

}  // namespace lab
