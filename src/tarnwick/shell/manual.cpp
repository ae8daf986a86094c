// The manual page's prose, environment and exit statuses. The exit statuses come from the codes of
// domain::Error, which are the statuses the entry point exits with.
#include "tarnwick/shell/manual.hpp"

#include "tarnwick/domain/errors.hpp"

namespace shell {

cli::ManPageInfo manual(const std::string& date) {
  cli::ManPageInfo info;
  info.date = date;
  info.description =
      "tarnwick is the command-line tool of a Tarnwick workspace: a private WireGuard network that joins an "
      "account's cloud workers and the user's own machines, the devices.\n"
      "\n"
      "On a worker it talks to the local agent: it reports the machine's state, diagnoses problems, and manages "
      "long-running services, scheduled jobs and write-only secrets.\n"
      "\n"
      "On a device it signs the user in with an e-mailed one-time code, registers the machine, brings up the "
      "WireGuard tunnel to the workspace and keeps it converged from a resident daemon, decides per destination "
      "whether traffic goes direct, through the worker or nowhere, and updates itself from a signed release. "
      "Tunnel commands need root and are meant to be run through sudo; the state then stays in the invoking "
      "user's home.\n"
      "\n"
      "Run without arguments on a terminal, tarnwick opens a menu of the same actions. Read-only worker "
      "commands print a versioned JSON document with --json. A failure prints one line, \"tarnwick: \" and "
      "the reason, on standard error.";
  info.environment = {
      {"TARNWICK_STATE_DIR", "State directory when --state is not given (default ~/.tarnwick)."},
      {"TARNWICK_CONTROL_URL", "Control plane to use instead of choosing one automatically; the default of login --control."},
      {"TARNWICK_DL_URL", "Download server for update instead of choosing one automatically; the default of update --url."},
      {"TARNWICK_RELEASE_PUBKEY", "Release signing key (base64) that update trusts instead of the built-in one; the default of update --pubkey."},
      {"TARNWICK_AGENT_SOCKET", "Unix socket of the worker's agent (default /run/tarnwick/agent.sock)."},
      {"TARNWICK_DOH_SERVER",
       "DNS-over-HTTPS server (IP address, optionally with :port) for direct lookups under TUN capture (default 1.1.1.1)."},
      {"TARNWICK_RUNTIME_DIR",
       "Where root records the tunnel daemons it runs, a folder per interface (default /run/tarnwick)."},
      {"SSL_CERT_FILE, SSL_CERT_DIR", "CA certificates trusted for HTTPS instead of the system's."},
      {"HOME", "Where the default state directory lies."},
      {"SUDO_USER, SUDO_UID, SUDO_GID",
       "Set by sudo: a command run as root keeps its state in the invoking user's home and works there with "
       "that user's rights, so what it creates is theirs."},
  };
  info.exitStatus = {
      {"0", "Success."},
      {std::to_string(domain::CodeUserError), "The request is wrong: a bad argument, an unknown name, a missing confirmation."},
      {std::to_string(domain::CodePermission), "Not allowed: the command needs root, or the service refused."},
      {std::to_string(domain::CodeQuota), "A limit of the account or the machine is reached."},
      {std::to_string(domain::CodePlatform),
       "The system failed: a service cannot be reached, a file cannot be read or written, checks failed; also "
       "every usage error (unknown command or flag, wrong number of arguments)."},
      {std::to_string(domain::CodeIncompatible),
       "This build or the current state cannot serve the request: not implemented here, missing data, a stale "
       "precondition."},
  };
  return info;
}

}  // namespace shell
