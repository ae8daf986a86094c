// The lab's download server for the update tests: `tarnwick-lab release serve` started as a real
// process (in a network namespace when asked), its public key and URL read from what it prints.
#pragma once

#include <memory>
#include <string>

#include "process.hpp"

namespace updatetest {

struct LabReleaseOptions {
  std::string program;  // the build it publishes
  std::string version;  // empty: what the program reports
  std::string notes;
  std::string fault;    // a `--fault` name, or empty
  std::string dataDir;  // its key and CA; empty: a folder of its own
  std::string netns;    // runs inside this namespace when set
  std::string listen;   // HOST:PORT, empty: 127.0.0.1 on an ephemeral port
};

class LabRelease {
 public:
  // Throws std::runtime_error when the server does not come up.
  explicit LabRelease(const LabReleaseOptions& options);
  const std::string& url() const { return url_; }
  const std::string& publicKey() const { return publicKey_; }
  // The CA certificate that clients trust it through (SSL_CERT_FILE).
  std::string caFile() const { return dataDir_ + "/ca.pem"; }

 private:
  testsupport::TempDir dir_;
  std::string dataDir_;
  std::string url_;
  std::string publicKey_;
  std::unique_ptr<testsupport::Background> process_;
};

// The bytes of a file.
std::string fileBytes(const std::string& path);

}  // namespace updatetest
