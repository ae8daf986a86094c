// The lab's own certificate authority: created once in a data folder, then used to sign a fresh
// certificate for the loopback names at every start, so that clients verify the lab's HTTPS servers
// against it (SSL_CERT_FILE) instead of turning verification off.
#pragma once

#include <string>

#include "kit/http_listener.hpp"

namespace lab {

struct CertificateAuthority {
  std::string certificatePem;
  std::string privateKeyPem;
};

// Loads "<dir>/ca.pem" (the certificate, the file clients trust) and "<dir>/ca-key.pem" (its private
// key, mode 0600), or creates both when neither exists: an EC P-256 key and a self-signed CA
// certificate valid for ten years. Throws when only one of them exists or they do not belong together.
CertificateAuthority loadOrCreateCa(const std::string& dir);

// A fresh EC P-256 key and a server certificate for 127.0.0.1, ::1, localhost and listenAddress (an
// IP address literal), valid for a year and signed by ca.
TlsIdentity issueLoopbackCertificate(const CertificateAuthority& ca, const std::string& listenAddress);

}  // namespace lab
