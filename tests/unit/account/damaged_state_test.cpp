// The session and identity files damaged, as their readers meet them: every error says where the file
// is damaged and never quotes what it holds (tokens, keys).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/base/error.hpp"
#include "support/process.hpp"
#include "tarnwick/account/identity.hpp"
#include "tarnwick/account/session.hpp"

namespace {

struct Reader {
  const char* file;
  std::function<void(const std::string& dir)> read;
};

const Reader SessionFile{"session.json", [](const std::string& dir) { account::loadSession(dir); }};
const Reader IdentityFile{"identity.json", [](const std::string& dir) { account::LoadOrCreate(dir); }};

// The text of what reading `content` as the reader's file throws; "no error" when nothing is thrown.
std::string errorReading(const Reader& reader, const std::string& content) {
  testsupport::TempDir tmp;
  tmp.write(reader.file, content);
  try {
    reader.read(tmp.path());
  } catch (...) {
    return base::errorText(std::current_exception());
  }
  return "no error";
}

TEST(DamagedState, ErrorsSayWhereNeverWhat) {
  struct Row {
    const Reader* reader;
    std::string content;
    std::string want;
  };
  const Row rows[] = {
      {&SessionFile, "{\n  \"access_token\": \"at_SECRET\",\n  \"refresh_token\": \"rt_SECRET",
       "session file is corrupt: parse error at line 3, column 30: syntax error while parsing value - invalid "
       "string: missing closing quote (run `tarnwick login` again)"},
      {&SessionFile, "{\"refresh_token\": \"rt_SECRET\", \"email\": SECRETx}",
       "session file is corrupt: parse error at line 1, column 41: syntax error while parsing value - invalid "
       "literal (run `tarnwick login` again)"},
      {&SessionFile, "{\"refresh_token\": \"rt_SECRET\", \"access_expires_unix\": 1e999}",
       "session file is corrupt: a number is out of range (run `tarnwick login` again)"},
      {&SessionFile, "{\"refresh_token\": \"rt_SECRET\", \"access_expires_unix\": 17.5}",
       "session file is corrupt: \"access_expires_unix\" must be a 64-bit integer, found a number with a fraction "
       "(run `tarnwick login` again)"},
      {&IdentityFile, "{\"worker_id\": \"dev-1\", \"api_private_key\": \"SECRETKEY",
       "nodeclient: identity file is corrupt: parse error at line 1, column 53: syntax error while parsing value - "
       "invalid string: missing closing quote"},
  };
  for (const auto& row : rows) {
    const std::string err = errorReading(*row.reader, row.content);
    EXPECT_EQ(err.find("SECRET"), std::string::npos) << row.reader->file << ": " << err;
    EXPECT_EQ(err, row.want) << row.reader->file << ": " << row.content;
  }
}

}  // namespace
