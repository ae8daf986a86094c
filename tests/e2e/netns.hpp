// Network namespaces for end-to-end tests: two namespaces joined by a veth link, created by a test and
// deleted when it ends (leftovers of a killed run are removed by the next one). Nothing here touches the
// root namespace's interfaces or routes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace e2e {

// Why these tests cannot run here (not root, a tool missing), or empty when they can.
std::string missingPrerequisite();

// The full path of a program found on PATH (for spawning without a PATH search); empty when the
// program is not installed.
std::string programPath(const std::string& name);

// Runs `program args...`, failing the test (with its output) when it exits non-zero.
testsupport::ProcessResult must(const std::string& program, const std::vector<std::string>& args);

// Runs `fn` on a thread that has entered namespace `ns`; sockets it creates stay in that namespace.
void inNamespace(const std::string& ns, const std::function<void()>& fn);

class NetnsPair {
 public:
  NetnsPair();
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }
  // A name unique to this pair for an interface whose socket lives in the shared /var/run/wireguard.
  std::string interfaceName(char side) const { return std::string("tw") + side + id_; }

  // The veth ends are "va" (10.200.0.1/24) in a and "vb" (10.200.0.2/24) in b.
  static constexpr const char* OuterA = "10.200.0.1";
  static constexpr const char* OuterB = "10.200.0.2";

  // `ip netns exec <ns> args...`
  testsupport::ProcessResult exec(const std::string& ns, const std::vector<std::string>& args) const;
  testsupport::ProcessResult mustExec(const std::string& ns, const std::vector<std::string>& args) const;

 private:
  std::string id_;
  std::string a_;
  std::string b_;
};

}  // namespace e2e
