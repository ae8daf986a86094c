// Raising the descriptor limit, in a child process whose limits the test lowers first: the soft limit
// goes up to the hard one, and a limit already at the hard one stays.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/base/descriptor_limit.hpp"

namespace {

// Runs raiseDescriptorLimit in a child with the limits soft/hard; the child's exit status is 0 when
// the function returned `hard` and the limit in force is `hard` afterwards.
int raiseInChild(rlim_t soft, rlim_t hard) {
  const pid_t child = ::fork();
  if (child == 0) {
    const rlimit lowered{soft, hard};
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) ::_exit(2);
    if (base::descriptorLimit() != soft) ::_exit(3);
    if (base::raiseDescriptorLimit() != hard) ::_exit(4);
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    ::_exit(now.rlim_cur == hard && now.rlim_max == hard && base::descriptorLimit() == hard ? 0 : 5);
  }
  int status = -1;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardOne) {
  EXPECT_EQ(raiseInChild(64, 900), 0);
  EXPECT_EQ(raiseInChild(900, 900), 0);
}

}  // namespace
