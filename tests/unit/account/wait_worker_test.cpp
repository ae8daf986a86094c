// Waiting for a newly created worker, against the lab control plane with short poll settings.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/lab_account.hpp"
#include "tarnwick/account/workers.hpp"
#include "tarnwick/domain/errors.hpp"

namespace {

namespace pb = tarnwick::v1;

class WaitForWorker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Workers stay in provisioning until a test moves them.
    lab = new testsupport::LabControl({.extraArgs = {"--worker-ready-after", "3600"}});
    session = new account::Session(accounttest::newAccount(*lab, "wait@example.test"));
    account::WorkerClient workers(account::newControlHTTPClient(), lab->url());
    auto created = workers.EnsureWorker(pb::EnsureWorkerRequest(), account::bearer(session->AccessToken));
    workerID = new std::string(created.worker().id());
  }
  static void TearDownTestSuite() {
    delete workerID;
    delete session;
    delete lab;
    lab = nullptr;
  }
  void TearDown() override { lab->reset(); }

  // What waitForWorker printed, and the error it ended with (null on success).
  static std::pair<std::string, std::exception_ptr> wait(std::chrono::milliseconds deadline) {
    account::WorkerClient workers(account::newControlHTTPClient(), lab->url());
    std::exception_ptr err;
    testing::internal::CaptureStdout();
    try {
      account::waitForWorker(workers, *session, *workerID, {std::chrono::milliseconds(50), deadline});
    } catch (...) {
      err = std::current_exception();
    }
    return {testing::internal::GetCapturedStdout(), err};
  }

  static testsupport::LabControl* lab;
  static account::Session* session;
  static std::string* workerID;
};
testsupport::LabControl* WaitForWorker::lab = nullptr;
account::Session* WaitForWorker::session = nullptr;
std::string* WaitForWorker::workerID = nullptr;

// "waiting for it to come up", at least one dot, then the note that it is taking longer.
bool tookLonger(const std::string& out) {
  const std::string head = "waiting for it to come up";
  const std::string tail = "\nit is taking longer than usual; `tarnwick worker` will show when it is ready\n";
  if (!out.starts_with(head) || !out.ends_with(tail) || out.size() <= head.size() + tail.size()) return false;
  const std::string dots = out.substr(head.size(), out.size() - head.size() - tail.size());
  return std::all_of(dots.begin(), dots.end(), [](char c) { return c == '.'; });
}

TEST_F(WaitForWorker, OutcomesByState) {
  // Still provisioning, then degraded: polled on until the deadline, which is not an error.
  for (const char* state : {"provisioning", "degraded"}) {
    lab->workerState(*workerID, state);
    auto [out, err] = wait(std::chrono::milliseconds(400));
    EXPECT_EQ(err, nullptr) << state;
    EXPECT_TRUE(tookLonger(out)) << state << ": " << out;
    EXPECT_GE(std::count(out.begin(), out.end(), '.'), 3) << state << ": polled repeatedly";
  }

  // Every poll failing: only dots, then the same note.
  lab->workerState(*workerID, "ready");
  lab->fault(R"({"procedure": "GetWorker", "mode": "error", "code": "unavailable"})");
  auto [failingOut, failingErr] = wait(std::chrono::milliseconds(300));
  EXPECT_EQ(failingErr, nullptr);
  EXPECT_TRUE(tookLonger(failingOut)) << failingOut;
  lab->reset();

  auto [readyOut, readyErr] = wait(std::chrono::seconds(20));
  EXPECT_EQ(readyErr, nullptr);
  EXPECT_EQ(readyOut, "waiting for it to come up.\nready. Next: sudo tarnwick connect\n");

  lab->workerState(*workerID, "destroyed");
  auto [goneOut, goneErr] = wait(std::chrono::seconds(20));
  EXPECT_EQ(goneOut, "waiting for it to come up.\n");
  try {
    std::rethrow_exception(goneErr);
  } catch (const domain::Error& e) {
    EXPECT_EQ(e.Code, domain::CodePlatform);
    EXPECT_STREQ(e.what(), "the worker was destroyed while starting (try again, or ask for help if it repeats)");
  } catch (...) {
    ADD_FAILURE() << "expected a domain::Error";
  }
}

TEST(WorkerWait, ProductionTiming) {
  account::WorkerWait timing;
  EXPECT_EQ(timing.interval, std::chrono::seconds(2));
  EXPECT_EQ(timing.deadline, std::chrono::seconds(180));
}

}  // namespace
