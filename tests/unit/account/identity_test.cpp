// The device identity: fresh keys, the file layout, every way a stored file can be wrong, and the
// atomic save that never leaves a temporary file behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "platform/base/base64.hpp"
#include "platform/base/error.hpp"
#include "support/lab_account.hpp"
#include "support/process.hpp"
#include "tarnwick/account/identity.hpp"

namespace {

using accounttest::fileText;

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    ::closedir(d);
  }
  return names;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Identity, FreshKeys) {
  account::Identity id = account::newIdentity();
  EXPECT_FALSE(id.Registered());
  EXPECT_EQ(id.WorkerID, "");
  EXPECT_EQ(id.OverlayIP, "");
  // The WireGuard key is clamped.
  EXPECT_EQ(id.WGPrivate[0] & 7, 0);
  EXPECT_EQ(id.WGPrivate[31] & 0xc0, 0x40);
  // The Ed25519 half is the public key of the seed half.
  unsigned char pub[32], sk[64];
  ASSERT_EQ(::crypto_sign_seed_keypair(pub, sk, id.APIPrivate.data()), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(pub), 32),
            std::string(reinterpret_cast<const char*>(id.APIPublic().data()), 32));
  // Two identities never share a key.
  account::Identity other = account::newIdentity();
  EXPECT_NE(other.APIPrivate, id.APIPrivate);
  EXPECT_NE(other.WGPrivate, id.WGPrivate);
}

TEST(Identity, WireGuardPublicKeyAgreesWithWg) {
  account::Identity id = account::newIdentity();
  testsupport::ProcessOptions options;
  options.input = base::base64Encode(id.WGPrivate) + "\n";
  auto result = testsupport::runProcess("wg", {"pubkey"}, options);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, base::base64Encode(id.WGPublic()) + "\n");
}

TEST(Identity, SaveAndLoad) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.path() + "/state";
  // Nothing stored: a fresh identity, and nothing is written.
  account::Identity fresh = account::LoadOrCreate(dir);
  EXPECT_FALSE(fresh.Registered());
  EXPECT_TRUE(entries(tmp.path()).empty());

  fresh.WorkerID = "dev-1";
  fresh.OverlayIP = "10.77.0.2";
  fresh.Save(dir);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir + "/identity.json"), 0600u);
  EXPECT_EQ(entries(dir), std::set<std::string>{"identity.json"});
  const std::string api = base::base64Encode(fresh.APIPrivate);
  const std::string wg = base::base64Encode(fresh.WGPrivate);
  EXPECT_EQ(api.size(), 88u);
  EXPECT_EQ(wg.size(), 44u);
  EXPECT_EQ(fileText(dir + "/identity.json"), "{\n  \"worker_id\": \"dev-1\",\n  \"overlay_ip\": \"10.77.0.2\",\n"
                                              "  \"api_private_key\": \"" + api + "\",\n  \"wg_private_key\": \"" +
                                                  wg + "\"\n}");

  account::Identity loaded = account::LoadOrCreate(dir);
  EXPECT_EQ(loaded.WorkerID, "dev-1");
  EXPECT_EQ(loaded.OverlayIP, "10.77.0.2");
  EXPECT_EQ(loaded.APIPrivate, fresh.APIPrivate);
  EXPECT_EQ(loaded.WGPrivate, fresh.WGPrivate);
  EXPECT_TRUE(loaded.Registered());
}

TEST(Identity, StoredFileProblems) {
  testsupport::TempDir tmp;
  const std::string api = base::base64Encode(account::newIdentity().APIPrivate);
  // One identity's seed beside another's public key: each half well formed, the pair not.
  std::array<unsigned char, 64> mismatched = account::newIdentity().APIPrivate;
  const auto otherPublic = account::newIdentity().APIPublic();
  std::copy(otherPublic.begin(), otherPublic.end(), mismatched.begin() + 32);
  const std::string wg = base::base64Encode(account::newIdentity().WGPrivate);
  const std::array<unsigned char, 32> bytes32{};
  const std::string key32 = base::base64Encode(bytes32);
  const std::array<unsigned char, 31> bytes31{};
  auto file = [](const std::string& a, const std::string& w) {
    return R"({"worker_id": "dev-1", "overlay_ip": "", "api_private_key": ")" + a + R"(", "wg_private_key": ")" + w +
           R"("})";
  };
  struct Row {
    const char* name;
    std::string content;
    std::string text;
    bool hasCause;
  };
  const Row rows[] = {
      {"auth key of 32 bytes", file(key32, wg), "nodeclient: identity file has a malformed auth key", false},
      {"auth key not base64", file("not*base64", wg), "nodeclient: identity file has a malformed auth key", false},
      {"auth public half of another key", file(base::base64Encode(mismatched), wg),
       "nodeclient: identity file " + tmp.path() +
           "/identity.json is damaged: its auth public key does not belong to its private key; restore the file, or "
           "move it aside to register this device anew",
       false},
      {"wg key not base64", file(api, "AAAA*AAA"),
       "nodeclient: identity file has a malformed wg key: invalid base64 at byte 4", true},
      {"wg key without its padding", file(api, wg.substr(0, 43)),
       "nodeclient: identity file has a malformed wg key: invalid base64 at byte 43", true},
      {"wg key of 31 bytes", file(api, base::base64Encode(bytes31)),
       "nodeclient: identity file has a malformed wg key: decoded to 31 bytes, want 32", true},
      {"not JSON", "{\"worker_id\": ",
       "nodeclient: identity file is corrupt: parse error at line 1, column 15: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal",
       true},
      {"wrong type", R"({"worker_id": 5})",
       "nodeclient: identity file is corrupt: \"worker_id\" must be a string, found number", true},
  };
  for (const auto& row : rows) {
    const std::string path = tmp.write("identity.json", row.content);
    try {
      account::LoadOrCreate(tmp.path());
      ADD_FAILURE() << row.name << ": no error";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.what(), row.text) << row.name;
      EXPECT_EQ(e.cause() != nullptr, row.hasCause) << row.name;
    }
    // A file that cannot be decoded is left for the user to repair.
    EXPECT_EQ(fileText(path), row.content) << row.name;
  }

  // Unreadable for another reason than absence.
  const std::string dirAsFile = tmp.path() + "/other";
  ASSERT_EQ(::mkdir(dirAsFile.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dirAsFile + "/identity.json").c_str(), 0700), 0);
  try {
    account::LoadOrCreate(dirAsFile);
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()), "nodeclient: read identity: read " + dirAsFile + "/identity.json: is a directory");
  }
}

TEST(Identity, SaveLeavesNoTemporaryFile) {
  testsupport::TempDir tmp;
  account::Identity id = account::newIdentity();
  id.Save(tmp.path());
  id.WorkerID = "dev-2";
  id.Save(tmp.path());
  EXPECT_EQ(entries(tmp.path()), std::set<std::string>{"identity.json"});
  EXPECT_EQ(account::LoadOrCreate(tmp.path()).WorkerID, "dev-2");

  // A directory holding the name is refused: the temporary file goes too.
  testsupport::TempDir blocked;
  ASSERT_EQ(::mkdir((blocked.path() + "/identity.json").c_str(), 0700), 0);
  blocked.write("identity.json/keep", "x");
  try {
    id.Save(blocked.path());
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()), "write " + blocked.path() + "/identity.json: is a directory");
  }
  EXPECT_EQ(entries(blocked.path()), std::set<std::string>{"identity.json"});

  // A state directory that cannot be created.
  tmp.write("file", "x");
  try {
    id.Save(tmp.path() + "/file/state");
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()), "nodeclient: create state dir: mkdir " + tmp.path() + "/file: not a directory");
  }
}

}  // namespace
