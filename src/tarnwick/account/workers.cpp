// The worker listing and the wait for a starting worker.
#include "tarnwick/account/workers.hpp"

#include <thread>

#include "tarnwick/account/listing.hpp"
#include "tarnwick/account/print.hpp"
#include "tarnwick/account/remote_err.hpp"
#include "tarnwick/account/state_dir.hpp"
#include "tarnwick/domain/errors.hpp"

namespace account {

// Both functions reach the control service with a session's bearer token. The listing loads that
// session from the state directory, makes one call and turns a failure into a user-facing error.
// The wait gets its client and session from the caller and keeps polling through failed calls,
// until the worker's state or the clock ends it.
void runWorkerShow() {
  Session session = loadSession(stateDir());
  WorkerClient workers(newControlHTTPClient(), session.ControlURL);
  pb::ListWorkersResponse response;
  try {
    response = workers.ListWorkers(pb::ListWorkersRequest(), bearer(session.AccessToken));
  } catch (const std::exception&) {
    throw remoteErr(std::current_exception());
  }
  if (response.workers().empty()) {
    print("no worker yet \u2014 it is set up on your first `sudo tarnwick connect`\n");
    return;
  }
  std::string out;
  for (const auto& worker : response.workers()) out += workerLine(worker);
  print(out);
}

// Each round sleeps before it asks, so the default timing gives at most 90 polls. The deadline is
// tested only between rounds, so a slow last call can run past it.
void waitForWorker(const WorkerClient& workers, const Session& session, const std::string& id,
                   const WorkerWait& timing) {
  print("waiting for it to come up");
  const auto deadline = std::chrono::steady_clock::now() + timing.deadline;
  // Built once, so the whole wait uses the token the session had at the start.
  const rpc::CallOptions options = bearer(session.AccessToken);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(timing.interval);
    print(".");
    pb::GetWorkerRequest request;
    request.set_worker_id(id);
    pb::GetWorkerResponse response;
    try {
      response = workers.GetWorker(request, options);
    } catch (const std::exception&) {
      continue;  // a failed poll is just another wait
    }
    if (response.worker().state() == pb::WORKER_STATE_READY) {
      print("\nready. Next: sudo tarnwick connect\n");
      return;
    }
    if (response.worker().state() == pb::WORKER_STATE_DESTROYED) {
      print("\n");
      throw domain::New(domain::CodePlatform, "the worker was destroyed while starting")
          .WithHint("try again, or ask for help if it repeats");
    }
  }
  // Running out of time returns normally, just as readiness does, so the caller cannot tell the
  // two apart.
  print("\nit is taking longer than usual; `tarnwick worker` will show when it is ready\n");
}

}  // namespace account
