// The exported SSH key, read back by OpenSSH's own ssh-keygen.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/base/base64.hpp"
#include "platform/base/error.hpp"
#include "support/lab_account.hpp"
#include "support/process.hpp"
#include "tarnwick/account/ssh_key.hpp"

namespace {

// The public key line ssh-keygen prints for the identity: the SSH wire blob of the Ed25519 key.
std::string publicKeyLine(const account::Identity& id) {
  std::string blob("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19);
  auto pub = id.APIPublic();
  blob.append(reinterpret_cast<const char*>(pub.data()), pub.size());
  return "ssh-ed25519 " + base::base64Encode(blob) + "\n";
}

TEST(SSHKey, OpenSSHReadsIt) {
  testsupport::TempDir tmp;
  account::Identity id = account::newIdentity();
  const std::string path = account::exportSSHKey(id, tmp.path());
  EXPECT_EQ(path, tmp.path() + "/id_ed25519");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto derived = testsupport::runProcess("ssh-keygen", {"-y", "-f", path});
  ASSERT_EQ(derived.status, 0) << derived.err;
  EXPECT_EQ(derived.out, publicKeyLine(id));

  const std::string pem = accounttest::fileText(path);
  EXPECT_TRUE(pem.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  EXPECT_TRUE(pem.ends_with("\n-----END OPENSSH PRIVATE KEY-----\n"));
  std::size_t start = pem.find('\n') + 1;
  std::size_t end = pem.rfind("-----END");
  std::size_t lines = 0;
  for (std::size_t at = start; at < end; ++lines) {
    std::size_t nl = pem.find('\n', at);
    EXPECT_LE(nl - at, 70u);
    if (nl + 1 < end) {
      EXPECT_EQ(nl - at, 70u) << "only the last line is short";
    }
    at = nl + 1;
  }
  EXPECT_GT(lines, 1u);
}

TEST(SSHKey, RewrittenBytesSameKey) {
  testsupport::TempDir tmp;
  account::Identity id = account::newIdentity();
  const std::string path = account::exportSSHKey(id, tmp.path());
  const std::string first = accounttest::fileText(path);
  // The file is replaced whole, owner-only whatever the mode of the one before.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  account::exportSSHKey(id, tmp.path());
  const std::string second = accounttest::fileText(path);
  EXPECT_NE(first, second);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto derived = testsupport::runProcess("ssh-keygen", {"-y", "-f", path});
  ASSERT_EQ(derived.status, 0) << derived.err;
  EXPECT_EQ(derived.out, publicKeyLine(id));
}

TEST(SSHKey, WriteFailure) {
  testsupport::TempDir tmp;
  tmp.write("file", "x");
  try {
    account::exportSSHKey(account::newIdentity(), tmp.path() + "/file/state");
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()), "write ssh key: create state dir: mkdir " + tmp.path() + "/file: not a directory");
    EXPECT_NE(e.cause(), nullptr);
  }
}

}  // namespace
