// The agent stand-in: the worker agent's LocalService, with the read-only procedures answered from a
// snapshot that tests can replace while it runs, the service, cron and secret procedures served by a
// real runtime, and the admin routes (/admin/state, /admin/fault, /admin/reset) behind the admin
// token: the socket is open to its group, the fault switches only to the lab's owner.
#pragma once

#include <mutex>
#include <string>

#include "agent/fixture.hpp"
#include "agent/runtime.hpp"
#include "kit/connect_server.hpp"

namespace lab {

class AgentService {
 public:
  AgentService(AgentSnapshot initial, Runtime& runtime)
      : initial_(initial), current_(std::move(initial)), runtime_(runtime) {}

  // Registers the procedures and the admin routes, which want adminToken; the service must outlive
  // the server.
  void install(ConnectServer& server, const std::string& adminToken);

 private:
  void installRuntime(ConnectServer& server);

  // Requests are served on several threads.
  std::mutex mu_;
  AgentSnapshot initial_;
  AgentSnapshot current_;
  Runtime& runtime_;
};

}  // namespace lab
