// `tarnwick worker`, and the wait for a newly created worker that connect runs.
#pragma once

#include <chrono>
#include <string>

#include "tarnwick/account/control_clients.hpp"
#include "tarnwick/account/session.hpp"

namespace account {

// How often and how long waitForWorker polls.
struct WorkerWait {
  std::chrono::milliseconds interval = std::chrono::seconds(2);
  std::chrono::milliseconds deadline = std::chrono::seconds(180);
};

// Lists the workspace's workers, one line each, or says there is none yet.
void runWorkerShow();

// Polls worker `id` with the session's token, printing a dot per poll, until it is ready (success), it
// is destroyed (domain::Error 5) or the deadline passes (a note, then success). Poll failures are
// ignored.
void waitForWorker(const WorkerClient& workers, const Session& session, const std::string& id,
                   const WorkerWait& timing = {});

}  // namespace account
