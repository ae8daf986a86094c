// A fresh state directory for the routing commands, and a way to run the built program against it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "support/process.hpp"

namespace routingcli {

class RoutingState : public ::testing::Test {
 protected:
  // Runs the program as this process's user, or as user and group 65534 when `asNobody`.
  testsupport::ProcessResult run(const std::vector<std::string>& args, bool asNobody = false) {
    testsupport::ProcessOptions options;
    options.env = {{"TARNWICK_STATE_DIR", state()}, {"TARNWICK_AGENT_SOCKET", "/nonexistent/agent.sock"}};
    options.unsetEnv = {"SUDO_USER", "SUDO_UID", "SUDO_GID", "TARNWICK_CONTROL_URL"};
    if (!asNobody) return testsupport::runProcess(TW_TARNWICK_BINARY, args, options);
    std::vector<std::string> wrapped{"--reuid=65534", "--regid=65534", "--clear-groups", TW_TARNWICK_BINARY};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return testsupport::runProcess("setpriv", wrapped, options);
  }

  // Runs a command that must succeed and returns what it printed.
  std::string ok(const std::vector<std::string>& args) {
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }

  void writeProfile(const std::string& json) {
    base::makeDirs(state(), 0700);
    base::writeFileInPlace(profilePath(), json, 0600);
  }

  std::string profile() {
    try {
      return base::readFile(profilePath());
    } catch (const std::exception&) {
      return "<absent>";
    }
  }

  // The first `n` lines of `text`, each with its line break.
  static std::string firstLines(const std::string& text, int n) {
    size_t end = 0;
    for (int i = 0; i < n && end != std::string::npos; ++i) {
      end = text.find('\n', end);
      if (end != std::string::npos) ++end;
    }
    return text.substr(0, end);
  }

  std::string state() const { return tmp_.path() + "/state"; }
  std::string profilePath() const { return state() + "/route-profile.json"; }
  std::string rulesets() const { return state() + "/rulesets"; }

  static constexpr const char* savedOffline = "saved — takes effect when you connect (`sudo tarnwick connect`)\n";

 private:
  testsupport::TempDir tmp_;
};

}  // namespace routingcli
