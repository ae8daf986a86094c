// The session file: its exact layout, lenient reading, saving with owner-only modes, and loading with
// renewal against the lab control plane.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/lab_account.hpp"
#include "support/process.hpp"
#include "tarnwick/account/session.hpp"
#include "tarnwick/domain/errors.hpp"

namespace {

using account::Session;
using accounttest::fileText;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(SessionFile, LayoutIsExact) {
  Session s{"https://control.example", "a@example.test", "acct-1", "at_x", "rt_y", 1700000000};
  EXPECT_EQ(account::sessionJSON(s),
            "{\n"
            "  \"control_url\": \"https://control.example\",\n"
            "  \"email\": \"a@example.test\",\n"
            "  \"account_id\": \"acct-1\",\n"
            "  \"access_token\": \"at_x\",\n"
            "  \"refresh_token\": \"rt_y\",\n"
            "  \"access_expires_unix\": 1700000000\n"
            "}");
  // Empty values are written too.
  EXPECT_EQ(account::sessionJSON(Session{}),
            "{\n  \"control_url\": \"\",\n  \"email\": \"\",\n  \"account_id\": \"\",\n  \"access_token\": \"\",\n"
            "  \"refresh_token\": \"\",\n  \"access_expires_unix\": 0\n}");
}

TEST(SessionFile, ReadsLeniently) {
  Session s = account::parseSession(R"({"email": "a@example.test", "extra": [1, 2], "access_expires_unix": -5,
                                        "account_id": null})");
  EXPECT_EQ(s.Email, "a@example.test");
  EXPECT_EQ(s.ControlURL, "");
  EXPECT_EQ(s.AccountID, "");
  EXPECT_EQ(s.AccessExpiresUnix, -5);

  // A key of the wrong type makes the strict reading fail; the lenient one keeps the rest.
  const char* mixed = R"({"email": 7, "control_url": "https://c", "refresh_token": "rt"})";
  EXPECT_THROW(account::parseSession(mixed), base::Error);
  Session lenient = account::parseSessionLenient(mixed);
  EXPECT_EQ(lenient.Email, "");
  EXPECT_EQ(lenient.ControlURL, "https://c");
  EXPECT_EQ(lenient.RefreshToken, "rt");
  EXPECT_EQ(account::parseSessionLenient("not json").ControlURL, "");
}

TEST(SessionFile, SaveModesAndPlace) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.path() + "/a/b";
  Session s{"https://c", "a@example.test", "acct", "at", "rt", 42};
  s.save(dir);
  EXPECT_EQ(modeOf(tmp.path() + "/a"), 0700u);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir + "/session.json"), 0600u);
  EXPECT_EQ(fileText(dir + "/session.json"), account::sessionJSON(s));

  // Replaced whole: an older file of another mode gives way to an owner-only one.
  ASSERT_EQ(::chmod((dir + "/session.json").c_str(), 0644), 0);
  s.Email = "b@example.test";
  s.save(dir);
  EXPECT_EQ(modeOf(dir + "/session.json"), 0600u);
  EXPECT_EQ(account::parseSession(fileText(dir + "/session.json")).Email, "b@example.test");

  // A directory that cannot be created is a domain error.
  tmp.write("file", "x");
  try {
    s.save(tmp.path() + "/file/sub");
    ADD_FAILURE() << "no error";
  } catch (const domain::Error& e) {
    EXPECT_EQ(e.Code, domain::CodePlatform);
    EXPECT_EQ(e.Msg, "create state dir: mkdir " + tmp.path() + "/file: not a directory");
    EXPECT_EQ(e.Hint, "");
  }
}

// The domain::Error that loading `dir` ends with.
domain::Error loadError(const std::string& dir, const account::Clock& now = account::systemNow) {
  try {
    account::loadSession(dir, now);
  } catch (const domain::Error& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return domain::New(0, "");
}

TEST(LoadSession, FileProblems) {
  testsupport::TempDir tmp;
  domain::Error missing = loadError(tmp.path());
  EXPECT_EQ(missing.Code, domain::CodePermission);
  EXPECT_STREQ(missing.what(), "this device is not logged in (run `tarnwick login` first)");

  tmp.write("session.json", "{\"email\": ");
  domain::Error corrupt = loadError(tmp.path());
  EXPECT_EQ(corrupt.Code, domain::CodePlatform);
  EXPECT_TRUE(corrupt.Msg.starts_with("session file is corrupt: parse error at line 1, column 11")) << corrupt.Msg;
  EXPECT_EQ(corrupt.Hint, "run `tarnwick login` again");
}

class LoadSessionLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lab = new testsupport::LabControl();
  }
  static void TearDownTestSuite() {
    delete lab;
    lab = nullptr;
  }
  static testsupport::LabControl* lab;
  testsupport::TempDir tmp;
};
testsupport::LabControl* LoadSessionLab::lab = nullptr;

account::Clock fixedAt(account::TimePoint t) {
  return [t] { return t; };
}

TEST_F(LoadSessionLab, RenewsInsideTheMargin) {
  Session s = accounttest::newAccount(*lab, "renew@example.test");
  const account::TimePoint now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::int64_t nowUnix = account::unixSeconds(now);

  // 121 seconds left: used as it is, the file untouched.
  s.AccessExpiresUnix = nowUnix + 121;
  s.save(tmp.path());
  Session same = account::loadSession(tmp.path(), fixedAt(now));
  EXPECT_EQ(same.AccessToken, s.AccessToken);
  EXPECT_EQ(fileText(tmp.path() + "/session.json"), account::sessionJSON(s));

  // 120 seconds left (and a clock half a second further on): renewed and saved.
  s.AccessExpiresUnix = nowUnix + 120;
  s.save(tmp.path());
  Session renewed = account::loadSession(tmp.path(), fixedAt(now + std::chrono::milliseconds(500)));
  EXPECT_NE(renewed.AccessToken, s.AccessToken);
  EXPECT_NE(renewed.RefreshToken, s.RefreshToken);
  EXPECT_GT(renewed.AccessExpiresUnix, nowUnix + 120);
  EXPECT_EQ(renewed.Email, s.Email);
  EXPECT_EQ(fileText(tmp.path() + "/session.json"), account::sessionJSON(renewed));

  // The renewed session works: the old refresh token has been rotated away, the new one renews again.
  renewed.AccessExpiresUnix = nowUnix;
  renewed.save(tmp.path());
  EXPECT_NE(account::loadSession(tmp.path(), fixedAt(now)).AccessToken, renewed.AccessToken);
}

TEST_F(LoadSessionLab, FailedRenewal) {
  const account::TimePoint now = std::chrono::system_clock::now();
  const std::int64_t nowUnix = account::unixSeconds(now);
  struct Row {
    const char* name;
    std::string controlURL;
    std::int64_t left;  // seconds of the access token left
    bool ok;
  };
  const Row rows[] = {
      {"control plane down, 60 s left", accounttest::closedPortURL(), 60, true},
      {"control plane down, expired a second ago", accounttest::closedPortURL(), -1, false},
      {"refresh token refused, 1 s left", lab->url(), 1, true},
      {"refresh token refused, expiring now", lab->url(), 0, false},
  };
  for (const auto& row : rows) {
    Session s{row.controlURL, "x@example.test", "acct", "at_old", "rt_unknown", nowUnix + row.left};
    s.save(tmp.path());
    if (row.ok) {
      EXPECT_EQ(account::loadSession(tmp.path(), fixedAt(now)).AccessToken, "at_old") << row.name;
    } else {
      domain::Error e = loadError(tmp.path(), fixedAt(now));
      EXPECT_EQ(e.Code, domain::CodePermission) << row.name;
      EXPECT_STREQ(e.what(), "session has expired (run `tarnwick login` again)") << row.name;
    }
    // The file is never deleted or rewritten by a failed renewal.
    EXPECT_EQ(fileText(tmp.path() + "/session.json"), account::sessionJSON(s)) << row.name;
  }
}

}  // namespace
