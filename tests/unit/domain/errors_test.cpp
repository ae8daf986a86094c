// domain::Error text, exit codes found through wrapping, and the lifecycle tables.
#include <gtest/gtest.h>

#include <cerrno>

#include "tarnwick/domain/errors.hpp"
#include "tarnwick/domain/lifecycle.hpp"

namespace {


// what() joins message and hint as "message (hint)", while Msg and Hint stay apart for callers
// that print them separately. Without a hint, no empty parentheses appear.
TEST(DomainError, TextAndHint) {
  EXPECT_STREQ(domain::New(domain::CodeUserError, "nothing to remove").what(), "nothing to remove");
  auto withHint = domain::New(domain::CodeUserError, "refusing to remove").WithHint("re-run with --yes to confirm");
  EXPECT_STREQ(withHint.what(), "refusing to remove (re-run with --yes to confirm)");
  EXPECT_EQ(withHint.Code, domain::CodeUserError);
  EXPECT_EQ(withHint.Msg, "refusing to remove");
  EXPECT_EQ(withHint.Hint, "re-run with --yes to confirm");
}

// The exit code must survive context added on the way up, so the lookup walks through each wrapper
// to the domain error inside.
TEST(DomainError, ExitCodeSearchesTheChain) {
  auto quota = std::make_exception_ptr(domain::New(domain::CodeQuota, "limit reached"));
  auto wrappedOnce = std::make_exception_ptr(base::wrapError("connect", quota));
  auto wrappedTwice = std::make_exception_ptr(base::wrapError("daemon", wrappedOnce));
  EXPECT_EQ(domain::exitCodeOf(quota), domain::CodeQuota);
  EXPECT_EQ(domain::exitCodeOf(wrappedTwice), domain::CodeQuota);
  // Each wrapper puts its context and ": " in front, so the outermost context reads first.
  EXPECT_EQ(base::errorText(wrappedTwice), "daemon: connect: limit reached");

  // A chain without a domain error falls back to CodePlatform, both for a lone runtime_error and
  // for a wrapped system error.
  EXPECT_EQ(domain::exitCodeOf(std::make_exception_ptr(std::runtime_error("boom"))), domain::CodePlatform);
  auto sys = std::make_exception_ptr(base::systemError(EACCES, "open /x"));
  EXPECT_EQ(domain::exitCodeOf(std::make_exception_ptr(base::wrapError("read", sys))), domain::CodePlatform);
  // The errno is found below the wrapper and compared by value: the chain holds EACCES, so asking
  // for ENOENT is false.
  EXPECT_TRUE(base::chainHasErrno(std::make_exception_ptr(base::wrapError("read", sys)), EACCES));
  EXPECT_FALSE(base::chainHasErrno(std::make_exception_ptr(base::wrapError("read", sys)), ENOENT));
}

TEST(Lifecycle, WorkerTransitions) {
  struct Row {
    const char* from;
    const char* to;
    bool allowed;
  };
  // The table mixes allowed steps with refused shortcuts: provisioning must pass through
  // registering before ready, and rebuilding goes back to registering. Nothing leaves destroyed,
  // and an unknown name such as "bogus" has no way out either.
  const Row rows[] = {
      {"provisioning", "registering", true}, {"provisioning", "ready", false},
      {"registering", "ready", true},        {"ready", "rebuilding", true},
      {"suspended", "degraded", false},      {"rebuilding", "registering", true},
      {"destroyed", "ready", false},         {"bogus", "ready", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(domain::WorkerState(row.from).CanTransitionTo(domain::WorkerState(row.to)), row.allowed)
        << row.from << " -> " << row.to;
  }
  EXPECT_TRUE(domain::WorkerState("destroyed").Terminal());
  // An unknown state counts as terminal as well as invalid, so Terminal() alone does not show that
  // a worker was destroyed; Valid() tells the two apart.
  EXPECT_TRUE(domain::WorkerState("bogus").Terminal());
  EXPECT_FALSE(domain::WorkerState("bogus").Valid());
  EXPECT_FALSE(domain::WorkerState("ready").Terminal());
}

// A device moves one way, from pending to active to revoked. The refused pairs check that a
// revoked device cannot come back and that an active one cannot return to pending.
TEST(Lifecycle, DeviceTransitions) {
  EXPECT_TRUE(domain::DeviceState("pending").CanTransitionTo(domain::DeviceState("active")));
  EXPECT_TRUE(domain::DeviceState("active").CanTransitionTo(domain::DeviceState("revoked")));
  EXPECT_FALSE(domain::DeviceState("revoked").CanTransitionTo(domain::DeviceState("active")));
  EXPECT_FALSE(domain::DeviceState("active").CanTransitionTo(domain::DeviceState("pending")));
  EXPECT_TRUE(domain::DeviceState("revoked").Terminal());
  EXPECT_TRUE(domain::DeviceState("pending").Valid());
}

}  // namespace
