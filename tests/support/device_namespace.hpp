// A fresh network namespace for the device side of a test (the lab's worker hosts join it by veth
// pairs), with loopback up, deleted with the programs left in it when the test ends. Names carry the
// creating process's id, so that a later run removes the leftovers of a killed one and never the
// namespace of a test running beside it. Nothing here touches the root namespace.
#pragma once

#include <string>
#include <vector>

#include "process.hpp"

namespace testsupport {

class DeviceNamespace {
 public:
  // Why device namespaces and worker hosts cannot run here (not root, a program missing), or "".
  static std::string missingPrerequisite();

  // Throws std::runtime_error when the namespace cannot be made.
  DeviceNamespace();
  ~DeviceNamespace();
  DeviceNamespace(const DeviceNamespace&) = delete;
  DeviceNamespace& operator=(const DeviceNamespace&) = delete;

  const std::string& name() const { return name_; }
  // `ip netns exec <name> args...`
  ProcessResult exec(const std::vector<std::string>& args) const;

 private:
  std::string name_;
};

}  // namespace testsupport
