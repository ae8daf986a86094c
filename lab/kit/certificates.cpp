// Key and X.509 certificate generation with OpenSSL.
#include "kit/certificates.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <memory>
#include <stdexcept>

#include "platform/base/files.hpp"

namespace lab {
namespace {

constexpr long CaDays = 3650;
constexpr long ServerDays = 365;
// Certificates start an hour in the past so that a clock a little behind still accepts them.
constexpr long BackdateSeconds = 3600;

// Turns an OpenSSL free function into a unique_ptr deleter, so that what was made so far is
// released when fail throws halfway.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

[[noreturn]] void fail(const std::string& what) {
  char detail[256] = "unknown error";
  // Takes the oldest entry of OpenSSL's error queue, usually the nearest to the cause. The rest is
  // cleared so that a later failure does not report a stale reason.
  if (const unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, detail, sizeof detail);
  ERR_clear_error();
  throw std::runtime_error("certificates: " + what + ": " + detail);
}

KeyPtr newKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("generate key");
  return key;
}

BioPtr memoryBio(const std::string& pem) {
  // The BIO reads straight from pem's memory without copying it, so pem must outlive the BIO.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) fail("buffer");
  return bio;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied out before the BIO is freed.
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string keyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase: the key is written unencrypted, which leaves the file's mode to
  // protect it.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) fail("write key");
  return bioText(bio.get());
}

std::string certificatePem(X509* certificate) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) fail("write certificate");
  return bioText(bio.get());
}

KeyPtr readKey(const std::string& pem) {
  BioPtr bio = memoryBio(pem);
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) fail("read CA key");
  return key;
}

CertPtr readCertificate(const std::string& pem) {
  BioPtr bio = memoryBio(pem);
  CertPtr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!certificate) fail("read CA certificate");
  return certificate;
}

void addExtension(X509* certificate, X509V3_CTX& context, int nid, const char* value) {
  // A value starting with "critical," marks the extension as one a client must understand or
  // reject the certificate. Values such as "hash" are worked out from the certificates in context,
  // so these need their keys and names first.
  ExtPtr extension(X509V3_EXT_nconf_nid(nullptr, &context, nid, value));
  // X509_add_ext stores a copy, so extension is still freed here; -1 appends it at the end.
  if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) fail("add extension");
}

// A certificate for key with a random serial, the validity window and the subject's common name;
// issuer and signature are set by the caller.
CertPtr newCertificate(EVP_PKEY* key, const char* commonName, long days) {
  CertPtr certificate(X509_new());
  // Versions count from zero: 2 means X.509 v3, the one that has extensions.
  if (!certificate || X509_set_version(certificate.get(), 2) != 1) fail("new certificate");
  BnPtr serial(BN_new());
  // 127 random bits make a positive number of at most 16 bytes, within the 20 that X.509 allows,
  // and make it very unlikely that two certificates of one CA share a serial.
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get()))) {
    fail("serial number");
  }
  // Both ends are offsets in seconds from now: 365 days give 31536000. The backdating thus comes
  // on top of the days and does not shorten them.
  if (!X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -BackdateSeconds) ||
      !X509_gmtime_adj(X509_getm_notAfter(certificate.get()), days * 24 * 3600)) {
    fail("validity");
  }
  X509_NAME* name = X509_get_subject_name(certificate.get());
  const auto* cn = reinterpret_cast<const unsigned char*>(commonName);
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("tarnwick lab"), -1,
                                 -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, cn, -1, -1, 0) != 1 ||
      X509_set_pubkey(certificate.get(), key) != 1) {
    fail("subject");
  }
  return certificate;
}

CertificateAuthority createCa() {
  KeyPtr key = newKey();
  CertPtr certificate = newCertificate(key.get(), "tarnwick lab CA", CaDays);
  // Issuer and subject are the same name, as the certificate is signed with its own key.
  if (X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate.get())) != 1) fail("issuer");
  X509V3_CTX context;
  X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
  // pathlen:0 lets this CA sign server certificates but no further CA below it.
  addExtension(certificate.get(), context, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  addExtension(certificate.get(), context, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Clients and the authority key identifier of issued certificates use this hash of the public
  // key to find the CA.
  addExtension(certificate.get(), context, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers names, validity and extensions; a change after
  // it would make the certificate invalid.
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) fail("sign CA certificate");
  return {certificatePem(certificate.get()), keyPem(key.get())};
}

bool exists(const std::string& path) {
  struct stat info {};
  // lstat does not follow links, so a link whose target is gone still counts as existing and is
  // not taken for a missing file.
  return lstat(path.c_str(), &info) == 0;
}

}  // namespace

CertificateAuthority loadOrCreateCa(const std::string& dir) {
  const std::string certificatePath = dir + "/ca.pem";
  const std::string keyPath = dir + "/ca-key.pem";
  const bool haveCertificate = exists(certificatePath);
  const bool haveKey = exists(keyPath);
  // A new CA is made only when both files are absent. Replacing one of an existing pair would
  // break it, and clients that trust the old ca.pem would refuse the servers.
  if (!haveCertificate && !haveKey) {
    CertificateAuthority ca = createCa();
    // The key first: a certificate on disk always has its key beside it.
    base::writeFileAtomic(dir, "ca-key.pem", ca.privateKeyPem, 0600);
    base::writeFileAtomic(dir, "ca.pem", ca.certificatePem, 0644);
    return ca;
  }
  if (!haveCertificate || !haveKey) {
    // Names the file that is absent: with the key present that is ca.pem, otherwise ca-key.pem. A
    // stop between the two writes above leaves the key alone and ends here at the next start.
    throw std::runtime_error("certificates: " + (haveKey ? certificatePath : keyPath) +
                             " is missing; remove the other CA file to start a new CA");
  }
  CertificateAuthority ca{base::readFile(certificatePath), base::readFile(keyPath)};
  // Parsing both files also finds damaged PEM at start. The temporaries live until the whole
  // condition is evaluated, so the raw pointers stay valid during the check.
  if (X509_check_private_key(readCertificate(ca.certificatePem).get(), readKey(ca.privateKeyPem).get()) != 1) {
    fail(keyPath + " does not belong to " + certificatePath);
  }
  return ca;
}

TlsIdentity issueLoopbackCertificate(const CertificateAuthority& ca, const std::string& listenAddress) {
  const CertPtr caCertificate = readCertificate(ca.certificatePem);
  const KeyPtr caKey = readKey(ca.privateKeyPem);
  KeyPtr key = newKey();
  CertPtr certificate = newCertificate(key.get(), "localhost", ServerDays);
  // The issuer must equal the CA's subject, as clients build the chain by matching these names.
  if (X509_set_issuer_name(certificate.get(), X509_get_subject_name(caCertificate.get())) != 1) fail("issuer");
  X509V3_CTX context;
  // Issuer first, then subject: the authority key identifier is read from the CA's certificate,
  // the subject key identifier from the new one's key.
  X509V3_set_ctx(&context, caCertificate.get(), certificate.get(), nullptr, nullptr, 0);
  addExtension(certificate.get(), context, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(certificate.get(), context, NID_key_usage, "critical,digitalSignature");
  // Limits the certificate to servers; it is not meant to identify a client.
  addExtension(certificate.get(), context, NID_ext_key_usage, "serverAuth");
  std::string names = "IP:127.0.0.1,IP:::1,DNS:localhost";
  if (listenAddress != "127.0.0.1" && listenAddress != "::1") names += ",IP:" + listenAddress;
  addExtension(certificate.get(), context, NID_subject_alt_name, names.c_str());
  addExtension(certificate.get(), context, NID_subject_key_identifier, "hash");
  // "always" makes this fail when the CA's certificate has no subject key identifier; createCa
  // adds one.
  addExtension(certificate.get(), context, NID_authority_key_identifier, "keyid:always");
  // Signed with the CA's key, not with the new one, which is only certified here. The new key is
  // returned to the caller and not written to disk by this function.
  if (X509_sign(certificate.get(), caKey.get(), EVP_sha256()) == 0) fail("sign server certificate");
  return {certificatePem(certificate.get()), keyPem(key.get())};
}

}  // namespace lab
