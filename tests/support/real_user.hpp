// A second, real user of the machine for tests that run as root and need someone else's files (the
// sudo invoker, another owner), and environment variables set for one test.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

namespace testsupport {

// A user that exists for the lifetime of the object (useradd, then userdel), with no home directory
// made. Throws std::runtime_error when it cannot be created.
class RealUser {
 public:
  explicit RealUser(const std::string& home);
  ~RealUser();
  RealUser(const RealUser&) = delete;
  RealUser& operator=(const RealUser&) = delete;

  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// Environment variables set for one test and restored afterwards.
class EnvGuard {
 public:
  EnvGuard() = default;
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  // Sets `name` to `value`, or removes it when `value` is null.
  void set(const std::string& name, const char* value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace testsupport
