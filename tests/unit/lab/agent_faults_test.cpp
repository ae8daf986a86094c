// Faults switched on through the admin interface shape the agent stand-in's answers.
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>

#include "platform/base/zlib_codec.hpp"
#include "running_agent.hpp"

namespace labtest {
namespace {

namespace v1 = tarnwick::agent::v1;

// Passing false turns off parse exceptions: a body that is not JSON gives a discarded value, which
// does not equal an expected object.
nlohmann::json jsonBody(const HttpAnswer& answer) { return nlohmann::json::parse(answer.body, nullptr, false); }

// For each mode it checks the faulted procedure, a second procedure that must stay unaffected, and
// the return to the first answer once the fault is off. Cases share one agent, so each must be
// switched off before the next.
TEST_F(RunningAgent, EachFaultModeShapesTheAnswerOfItsProcedureOnly) {
  // The unfaulted answer is the baseline for the gzip case and for the check after each "off".
  const HttpAnswer normal = callProcedure(socket_, "GetStatus");
  ASSERT_EQ(normal.status, 200);

  struct Case {
    const char* fault;
    std::function<void(const HttpAnswer&)> check;
  };
  const std::vector<Case> cases = {
      {R"({"procedure": "GetStatus", "mode": "error", "code": "permission_denied", "message": "no access"})",
       [](const HttpAnswer& a) {
         EXPECT_EQ(a.status, 403);
         EXPECT_EQ(a.header("content-type"), "application/json");
         EXPECT_EQ(jsonBody(a), (nlohmann::json{{"code", "permission_denied"}, {"message", "no access"}}));
       }},
      {R"({"procedure": "GetStatus", "mode": "error", "code": "unavailable", "message": "m", "http_status": 500})",
       [](const HttpAnswer& a) {
         // The http_status in the fault overrides the status that goes with the code;
         // "unavailable" without it answers 503, as in the wildcard test below.
         EXPECT_EQ(a.status, 500);
         EXPECT_EQ(jsonBody(a).value("code", ""), "unavailable");
       }},
      {R"({"procedure": "GetStatus", "mode": "empty"})",
       [](const HttpAnswer& a) {
         EXPECT_EQ(a.status, 200);
         EXPECT_EQ(a.header("content-length"), "0");
         // Zero bytes still parse as a GetStatusResponse with default fields, so a client that
         // only checks the status and the parse would take this for a real answer.
         EXPECT_TRUE(a.body.empty());
       }},
      {R"({"procedure": "GetStatus", "mode": "gzip"})",
       [&normal](const HttpAnswer& a) {
         EXPECT_EQ(a.status, 200);
         EXPECT_EQ(a.header("content-encoding"), "gzip");
         EXPECT_NE(a.body, normal.body);
         // Inflating has to give back exactly the normal body, so this mode changes the encoding
         // and not the message.
         EXPECT_EQ(base::inflateData(a.body, base::ZlibWrapper::Gzip, 1 << 20), normal.body);
       }},
      {R"({"procedure": "GetStatus", "mode": "text_error"})",
       [](const HttpAnswer& a) {
         EXPECT_EQ(a.status, 503);
         // rfind with position 0 matches only at the start, which accepts a parameter such as a
         // charset after "text/plain".
         EXPECT_EQ(a.header("content-type").rfind("text/plain", 0), 0u) << a.header("content-type");
         EXPECT_EQ(a.body, "backend down");
       }},
      {R"({"procedure": "GetStatus", "mode": "garbage"})",
       [](const HttpAnswer& a) {
         EXPECT_EQ(a.status, 200);
         // An empty body would parse as a valid message, so garbage has to be non-empty for the
         // failed parse below to be possible.
         EXPECT_FALSE(a.body.empty());
         v1::GetStatusResponse message;
         EXPECT_FALSE(message.ParseFromString(a.body));
       }},
      {R"({"procedure": "GetStatus", "mode": "close"})",
       [](const HttpAnswer& a) { EXPECT_FALSE(a.answered) << a.status; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    postFault(c.fault);
    // The fault holds for every following call, not just the next one.
    for (int call = 0; call < 2; ++call) c.check(callProcedure(socket_, "GetStatus"));
    EXPECT_EQ(callProcedure(socket_, "GetInfo").status, 200);
    // "off" names the same procedure as the fault did. The next call must then match the baseline
    // byte for byte.
    postFault(R"({"procedure": "GetStatus", "mode": "off"})");
    EXPECT_EQ(callProcedure(socket_, "GetStatus").body, normal.body);
  }
}

// Only the lower limit of 400 ms is checked, because a loaded machine may take longer. The body
// must equal the undelayed one, so the delay changes when the answer comes and not what it says.
TEST_F(RunningAgent, DelayFaultWaitsBeforeTheNormalAnswer) {
  const std::string normal = callProcedure(socket_, "GetStatus").body;
  postFault(R"({"procedure": "GetStatus", "mode": "delay", "ms": 400})");
  // Taken after the fault is set, so the time spent on the admin request does not count towards
  // the 400 ms.
  const auto start = std::chrono::steady_clock::now();
  const HttpAnswer answer = callProcedure(socket_, "GetStatus");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, normal);
}

// The wildcard fault is set first and the named one second; GetStatus must follow the named one
// while the wildcard still stands for the rest.
TEST_F(RunningAgent, WildcardFaultYieldsToANamedOneAndResetClearsAll) {
  postFault(R"({"procedure": "*", "mode": "error", "code": "unavailable", "message": "down for maintenance"})");
  for (const char* method : {"GetInfo", "Doctor", "ListCron"}) {
    const HttpAnswer answer = callProcedure(socket_, method);
    EXPECT_EQ(answer.status, 503) << method;
    EXPECT_EQ(jsonBody(answer).value("message", ""), "down for maintenance") << method;
  }
  // Names the procedure by its full service path, where the other faults use the short name; both
  // forms must reach the same procedure. The given status and message replace this mode's usual
  // 503 and "backend down".
  postFault(R"({"procedure": "tarnwick.agent.v1.LocalService/GetStatus", "mode": "text_error", "http_status": 502,
               "message": "bad gateway"})");
  const HttpAnswer named = callProcedure(socket_, "GetStatus");
  EXPECT_EQ(named.status, 502);
  EXPECT_EQ(named.body, "bad gateway");
  // Admin routes are never faulted, or a test could not switch the fault off again.
  ASSERT_EQ(postAdmin(socket_, "/admin/reset", "", adminToken()).status, 200);
  // One procedure had the named fault and the other two only the wildcard, so these calls show
  // that the reset removed both kinds.
  EXPECT_EQ(callProcedure(socket_, "GetStatus").status, 200);
  EXPECT_EQ(callProcedure(socket_, "GetInfo").status, 200);
  EXPECT_EQ(callProcedure(socket_, "ListCron").status, 200);
}

// No wildcard fault is set here: "off" for "*" has to remove faults set under individual names,
// not just an entry for "*".
TEST_F(RunningAgent, OffForTheWildcardClearsEveryFault) {
  postFault(R"({"procedure": "GetStatus", "mode": "close"})");
  postFault(R"({"procedure": "Doctor", "mode": "empty"})");
  postFault(R"({"procedure": "*", "mode": "off"})");
  EXPECT_EQ(callProcedure(socket_, "GetStatus").status, 200);
  // The Doctor fault answered 200 with no body, so the status alone could not show that it is
  // gone; the body has to be checked.
  EXPECT_FALSE(callProcedure(socket_, "Doctor").body.empty());
}

}  // namespace
}  // namespace labtest
