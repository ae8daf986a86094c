// The lab's DNS-over-HTTPS server: `tarnwick-lab dns serve` started as a real process (in a network
// namespace when asked) answering from the names given, its URL read from its ready line.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "process.hpp"

namespace testsupport {

struct LabDnsOptions {
  std::vector<std::string> answers;  // "NAME=ADDRESS" entries, each one --answer
  std::string ttl;                   // --ttl, empty: the server's default
  std::string netns;                 // runs inside this namespace when set
  std::string listen;                // HOST:PORT, empty: 127.0.0.1 on an ephemeral port
};

class LabDns {
 public:
  // Throws std::runtime_error when the server does not come up.
  explicit LabDns(const LabDnsOptions& options);
  // "https://HOST:PORT/dns-query".
  const std::string& url() const { return url_; }
  // The CA certificate that clients verify the server with.
  std::string caFile() const { return dir_.path() + "/ca.pem"; }

 private:
  TempDir dir_;
  std::string url_;
  std::unique_ptr<Background> process_;
};

}  // namespace testsupport
