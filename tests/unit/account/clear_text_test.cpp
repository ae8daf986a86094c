// Which control-plane URLs would carry the bearer tokens unencrypted to another machine, read the way
// the HTTP client reads a URL, and the error that refuses them.
#include <gtest/gtest.h>

#include "tarnwick/account/control_url.hpp"
#include "tarnwick/domain/errors.hpp"

namespace {

TEST(ClearText, OnlyHttpsOrLoopbackIsSafe) {
  struct Row {
    const char* url;
    bool exposed;
  };
  const Row rows[] = {
      {"https://control.example.com", false},
      {"HTTPS://control.example.com/base", false},
      {"https://10.0.0.1:8443", false},
      {"http://127.0.0.1:8080", false},
      {"http://127.200.3.4/base", false},
      {"http://[::1]:8080/", false},
      {"http://[::1]", false},
      {"http://localhost:8080", false},
      {"HTTP://LocalHost", false},
      {"http://user:pw@127.0.0.1:1/", false},
      {"", false},
      {"http://control.example.com", true},
      {"HTTP://control.example.com", true},
      {"http://10.0.0.1:8080", true},
      {"http://128.0.0.1", true},
      {"http://0.0.0.0:8080", true},
      {"http://[::2]:80", true},
      {"http://[::ffff:127.0.0.1]", true},
      {"http://localhost.example.com", true},
      {"http://127.0.0.1.example.com", true},
      // Only the host counts: a loopback address as user name, in the path, query or fragment, or
      // behind a malformed bracket gives nothing.
      {"http://127.0.0.1@control.example.com/", true},
      {"http://localhost:pw@control.example.com/", true},
      {"http://control.example.com/127.0.0.1", true},
      {"http://control.example.com?localhost", true},
      {"http://control.example.com#@127.0.0.1", true},
      {"http://[::1", true},
      // Spellings the client still sends as plain http.
      {"http:/control.example.com", true},
      {"http:///control.example.com", true},
      {"control.example.com", true},
      {"control.example.com:443", true},
      {"ftp://control.example.com", true},
  };
  for (const auto& row : rows) EXPECT_EQ(account::leavesMachineInClearText(row.url), row.exposed) << row.url;
}

TEST(ClearText, TheRefusalSaysWhereTheURLCameFrom) {
  const std::string problem = " is not https: session tokens would cross the network unencrypted";
  const std::string useHttps = "use an https:// URL; plain http is only for this machine: localhost, 127.0.0.0/8 or ::1";
  struct Row {
    account::ControlSource source;
    domain::Code code;
    std::string text;
  };
  const Row rows[] = {
      {account::ControlSource::Flag, domain::CodeUserError,
       "the control plane URL from --control" + problem + " (" + useHttps + ")"},
      {account::ControlSource::Environment, domain::CodeUserError,
       "the control plane URL from TARNWICK_CONTROL_URL" + problem + " (" + useHttps + ")"},
      {account::ControlSource::Session, domain::CodePlatform,
       "the control plane URL stored in session.json" + problem +
           " (run `tarnwick login` again with an https:// control plane)"},
      {account::ControlSource::Build, domain::CodePlatform,
       "the control plane URL built into this program" + problem + " (build it with https:// control plane URLs)"},
  };
  for (const auto& row : rows) {
    try {
      account::requireSafeControlURL("http://user:secret@control.example.com", row.source);
      ADD_FAILURE() << row.text;
    } catch (const domain::Error& e) {
      EXPECT_EQ(e.Code, row.code);
      EXPECT_EQ(e.text(), row.text);
    }
    EXPECT_NO_THROW(account::requireSafeControlURL("http://127.0.0.1:9", row.source));
  }
}

}  // namespace
