// The lab's worker agent, started as a real process on a socket in a temporary directory.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "process.hpp"

namespace testsupport {

// Starts `tarnwick-lab args...` without TARNWICK_AGENT_SOCKET in its environment, standard error going
// to `stderrPath`, for tests of the lab program itself.
std::unique_ptr<Background> startLab(const std::vector<std::string>& args, const std::string& stderrPath);

class LabAgent {
 public:
  // Starts `tarnwick-lab agent`, with `fixtureJson` as its fixture file when not empty; what it says on
  // standard error goes to logPath().
  explicit LabAgent(const std::string& fixtureJson = "");
  ~LabAgent();

  const std::string& socket() const { return socket_; }
  std::string logPath() const { return dir_.path() + "/agent.log"; }
  // The token that the admin routes want: agent-data/admin-token beside the socket.
  std::string adminToken() const;

  // Admin calls: replace parts of the state, set or clear a fault, or go back to the fixture.
  void setState(const std::string& json) const;
  void fault(const std::string& json) const;
  void reset() const;

 private:
  void admin(const std::string& path, const std::string& body) const;

  TempDir dir_;
  std::string socket_;
  std::unique_ptr<Background> process_;
};

}  // namespace testsupport
