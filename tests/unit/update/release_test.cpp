// Release verification: every refusal with its code, message and hint, and the release signer's
// envelopes accepted as they are.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/base/base64.hpp"
#include "release_signer.hpp"
#include "support/process.hpp"
#include "tarnwick/domain/errors.hpp"
#include "tarnwick/update/release.hpp"

namespace {

using update::PublicKey;

const char* const compromised = "the download server may be compromised; do not retry, report it";

struct KeyPair {
  PublicKey pub{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
  KeyPair() {
    EXPECT_GE(::sodium_init(), 0);
    ::crypto_sign_keypair(pub.data(), secret.data());
  }
  std::string sign(const std::string& bytes) const {
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    ::crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                           secret.data());
    return std::string(reinterpret_cast<const char*>(sig.data()), sig.size());
  }
};

std::string b64(const std::string& bytes) { return base::base64Encode(bytes); }

update::Sha256 hashOf(std::string_view bytes) {
  update::Sha256 hash;
  hash.update(bytes);
  return hash;
}

std::string envelope(const std::string& manifestB64, const std::string& signatureB64) {
  return R"({"manifest":")" + manifestB64 + R"(","signature":")" + signatureB64 + R"("})";
}

const std::string goodManifest =
    R"({"version":"0.3.0","sha256":{"tarnwick-linux-amd64":"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"},"notes":"faster"})";

TEST(VerifyRelease, OpensAGoodEnvelope) {
  KeyPair key;
  const update::ReleaseManifest manifest =
      update::VerifyRelease(key.pub, envelope(b64(goodManifest), b64(key.sign(goodManifest))));
  EXPECT_EQ(manifest.Version, "0.3.0");
  EXPECT_EQ(manifest.Notes, "faster");
  ASSERT_EQ(manifest.SHA256.size(), 1u);
  EXPECT_NO_THROW(update::VerifyArtefact(manifest, "tarnwick-linux-amd64", hashOf("hello")));
}

TEST(VerifyRelease, RefusesWithTheRightMessage) {
  KeyPair key;
  KeyPair other;
  const std::string sig = key.sign(goodManifest);
  const std::string empty = R"({"version":"0.3.0","sha256":{}})";
  const std::string noVersion = R"({"sha256":{"a":"b"}})";
  const std::string notJson = R"({"version":)";
  const std::string badDigestType = R"({"version":"1","sha256":{"a":1}})";
  const std::string negativeSize = R"({"version":"1","sha256":{"a":"b"},"size":{"a":-1}})";
  const std::string sizeNotObject = R"({"version":"1","sha256":{"a":"b"},"size":"large"})";
  std::string tampered = goodManifest;
  tampered[tampered.find("0.3.0")] = '9';
  const struct {
    std::string name;
    std::string envelope;
    std::string text;  // Msg, then the hint in parentheses
  } cases[] = {
      {"not JSON", "{\"manifest\":", "release manifest is malformed: parse error at line 1, column 13: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"not an object", "[]", "release manifest is malformed: expected a JSON object, found array"},
      {"manifest not a string", R"({"manifest":5,"signature":""})", "release manifest is malformed: \"manifest\" must be a string, found number"},
      {"manifest not base64", envelope("%%%", b64(sig)), "release manifest is not valid base64"},
      {"signature not base64", envelope(b64(goodManifest), "%%%"), "release signature is not valid base64"},
      {"other key", envelope(b64(goodManifest), b64(other.sign(goodManifest))),
       "release manifest signature does not verify (" + std::string(compromised) + ")"},
      {"tampered manifest", envelope(b64(tampered), b64(sig)),
       "release manifest signature does not verify (" + std::string(compromised) + ")"},
      {"short signature", envelope(b64(goodManifest), b64(sig.substr(0, 63))),
       "release manifest signature does not verify (" + std::string(compromised) + ")"},
      {"long signature", envelope(b64(goodManifest), b64(sig + "x")),
       "release manifest signature does not verify (" + std::string(compromised) + ")"},
      {"no signature", envelope(b64(goodManifest), ""),
       "release manifest signature does not verify (" + std::string(compromised) + ")"},
      {"signed non-JSON", envelope(b64(notJson), b64(key.sign(notJson))),
       "signed release manifest is malformed: parse error at line 1, column 12: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"signed bad digest", envelope(b64(badDigestType), b64(key.sign(badDigestType))),
       "signed release manifest is malformed: \"sha256\" entries must be strings, found number"},
      {"signed negative size", envelope(b64(negativeSize), b64(key.sign(negativeSize))),
       "signed release manifest is malformed: \"size\" entries must be byte counts, found number"},
      {"signed size not an object", envelope(b64(sizeNotObject), b64(key.sign(sizeNotObject))),
       "signed release manifest is malformed: \"size\" must be an object, found string"},
      {"no artefacts", envelope(b64(empty), b64(key.sign(empty))), "signed release manifest is incomplete"},
      {"no version", envelope(b64(noVersion), b64(key.sign(noVersion))), "signed release manifest is incomplete"},
  };
  for (const auto& c : cases) {
    try {
      update::VerifyRelease(key.pub, c.envelope);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const domain::Error& err) {
      EXPECT_EQ(err.Code, domain::CodePlatform) << c.name;
      EXPECT_EQ(err.text(), c.text) << c.name;
    }
  }
}

TEST(VerifyArtefact, ChecksTheListedDigestExactly) {
  update::ReleaseManifest manifest{"0.3.0", {{"tarnwick-linux-amd64", update::sha256Hex("hello")}}, ""};
  std::string upper = manifest.SHA256["tarnwick-linux-amd64"];
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  update::ReleaseManifest upperCase{"0.3.0", {{"tarnwick-linux-amd64", upper}}, ""};

  const struct {
    std::string name;
    const update::ReleaseManifest* manifest;
    std::string artefact;
    std::string bytes;
    domain::Code code;
    std::string text;
  } cases[] = {
      {"other bytes", &manifest, "tarnwick-linux-amd64", "hellO", domain::CodePlatform,
       "downloaded tarnwick-linux-amd64 does not match the signed manifest (" + std::string(compromised) + ")"},
      {"upper-case digest", &upperCase, "tarnwick-linux-amd64", "hello", domain::CodePlatform,
       "downloaded tarnwick-linux-amd64 does not match the signed manifest (" + std::string(compromised) + ")"},
      {"no entry", &manifest, "tarnwick-linux-arm64", "hello", domain::CodeIncompatible,
       "release 0.3.0 publishes no build for tarnwick-linux-arm64"},
  };
  EXPECT_NO_THROW(update::VerifyArtefact(manifest, "tarnwick-linux-amd64", hashOf("hello")));
  for (const auto& c : cases) {
    try {
      update::VerifyArtefact(*c.manifest, c.artefact, hashOf(c.bytes));
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const domain::Error& err) {
      EXPECT_EQ(err.Code, c.code) << c.name;
      EXPECT_EQ(err.text(), c.text) << c.name;
    }
  }
}

// A download may take what the manifest lists for the artefact, never more than the cap, and nothing
// is downloaded for an artefact the manifest does not publish.
TEST(ArtefactLimit, IsTheListedSizeWithinTheCap) {
  const update::ReleaseManifest manifest{
      "0.3.0", {{"small", "d"}, {"huge", "d"}, {"unsized", "d"}}, "", {{"small", 5}, {"huge", 500}, {"unlisted", 7}}};
  EXPECT_EQ(update::artefactLimit(manifest, "small", 100), 5u);
  EXPECT_EQ(update::artefactLimit(manifest, "huge", 100), 100u);
  EXPECT_EQ(update::artefactLimit(manifest, "unsized", 100), 100u);
  try {
    update::artefactLimit(manifest, "unlisted", 100);
    ADD_FAILURE() << "an artefact without a digest has a limit";
  } catch (const domain::Error& err) {
    EXPECT_EQ(err.Code, domain::CodeIncompatible);
    EXPECT_EQ(err.text(), "release 0.3.0 publishes no build for unlisted");
  }
}

TEST(ReleasePublicKey, TakesOnly32ByteKeys) {
  KeyPair key;
  EXPECT_EQ(update::releasePublicKey(base::base64Encode(key.pub)), key.pub);
  const std::string noKey =
      "this build has no usable release signing key, so it cannot verify an update (released builds carry one; "
      "for a local build pass --pubkey, or set TARNWICK_RELEASE_PUBKEY)";
  for (const std::string& override :
       {b64(std::string(31, 'k')), b64(std::string(33, 'k')), std::string("not base64!"), std::string()}) {
    // The empty override falls back to the built-in key, which a local build does not have.
    try {
      update::releasePublicKey(override);
      ADD_FAILURE() << override << ": accepted";
    } catch (const domain::Error& err) {
      EXPECT_EQ(err.Code, domain::CodePlatform);
      EXPECT_EQ(err.text(), noKey);
    }
  }
}

TEST(ReleaseSigner, ItsEnvelopesVerifyWithItsPublicKey) {
  testsupport::TempDir dir;
  const std::string keyFile = dir.path() + "/release.key";
  const std::string pub = releasesign::generateKey(keyFile);
  struct stat info {};
  ASSERT_EQ(::stat(keyFile.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(releasesign::publicKey(keyFile), pub);
  EXPECT_THROW(releasesign::generateKey(keyFile), std::exception) << "an existing key is never replaced";

  const std::string manifest =
      releasesign::manifestJson("0.3.0", {{"tarnwick-linux-amd64", update::sha256Hex("x")}}, {{"tarnwick-linux-amd64", 1}}, "");
  const auto opened = update::VerifyRelease(update::releasePublicKey(pub), releasesign::signEnvelope(keyFile, manifest));
  EXPECT_EQ(opened.Version, "0.3.0");
  EXPECT_EQ(opened.Size, (std::map<std::string, std::uint64_t>{{"tarnwick-linux-amd64", 1}}));
  EXPECT_NO_THROW(update::VerifyArtefact(opened, "tarnwick-linux-amd64", hashOf("x")));

  ASSERT_EQ(::chmod(keyFile.c_str(), 0640), 0);
  EXPECT_THROW(releasesign::publicKey(keyFile), std::exception) << "a key others may read is refused";
}

}  // namespace
