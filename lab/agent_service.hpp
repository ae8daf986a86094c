// The agent stand-in: the worker agent's LocalService answered from a snapshot that tests can
// replace while it runs, plus its admin routes (/admin/state, /admin/fault, /admin/reset).
#pragma once

#include "lab/agent_fixture.hpp"
#include "lab/connect_server.hpp"

namespace lab {

class AgentService {
 public:
  explicit AgentService(AgentSnapshot initial) : initial_(initial), current_(std::move(initial)) {}

  // Registers the procedures and the admin routes; the service must outlive the server.
  void install(ConnectServer& server);

 private:
  AgentSnapshot initial_;
  AgentSnapshot current_;
};

}  // namespace lab
