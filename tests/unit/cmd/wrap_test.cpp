// Agent call failures mapped to user-facing errors, and the JSON envelope.
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/rpc/connect.hpp"
#include "tarnwick/agent/v1/local.pb.h"
#include "tarnwick/cmd/emit.hpp"
#include "tarnwick/cmd/text.hpp"
#include "tarnwick/cmd/wrap.hpp"

namespace {

// Takes the exception by value, so what is stored has the concrete type E and not a sliced base.
// The mapping under test has to recognise types such as rpc::RpcError when the pointer is
// rethrown.
template <class E>
std::exception_ptr ptr(E e) {
  return std::make_exception_ptr(std::move(e));
}

std::exception_ptr transportFailure(int err, rpc::Code code = rpc::Code::Unavailable) {
  auto sys = ptr(base::systemError(err, "connect"));
  auto transport = ptr(rpc::TransportError("Post \"http://agent/x\": " + base::errorText(sys), sys, false));
  return ptr(rpc::RpcError(code, base::errorText(transport), transport));
}

// Each row feeds one failure to cmd::wrap and checks the domain code, the exact user text and the
// kept cause. Adding a mapping means adding a row here.
TEST(Wrap, MapsFailures) {
  struct Row {
    const char* name;
    std::exception_ptr err;
    domain::Code code;
    const char* text;
  };
  // Shared by the rows where nothing accepted the connection, whether that is known from the errno
  // or only from the words "connection refused" in a plain runtime_error.
  const char* unreachable = "cannot reach the Tarnwick agent (the agent may still be starting; check again shortly)";
  // Two rows mark the limits of the mapping. "wrapped rpc" expects "no" and not "status: no", so
  // the text comes from the inner rpc error. "timeout" has the same layers as "refused" but keeps
  // its own text, since a slow agent is not reported as unreachable.
  const Row rows[] = {
      {"socket missing", transportFailure(ENOENT), domain::CodePlatform, unreachable},
      {"refused", transportFailure(ECONNREFUSED), domain::CodePlatform, unreachable},
      {"refused by text", ptr(std::runtime_error("dial: connection refused")), domain::CodePlatform, unreachable},
      {"invalid_argument", ptr(rpc::RpcError(rpc::Code::InvalidArgument, "bad name")), domain::CodeUserError, "bad name"},
      {"permission_denied", ptr(rpc::RpcError(rpc::Code::PermissionDenied, "not yours")), domain::CodePermission, "not yours"},
      {"resource_exhausted", ptr(rpc::RpcError(rpc::Code::ResourceExhausted, "too many")), domain::CodeQuota, "too many"},
      {"failed_precondition", ptr(rpc::RpcError(rpc::Code::FailedPrecondition, "stale")), domain::CodeIncompatible, "stale"},
      {"not_found", ptr(rpc::RpcError(rpc::Code::NotFound, "no such service")), domain::CodePlatform, "no such service"},
      {"empty message", ptr(rpc::RpcError(rpc::Code::Internal, "")), domain::CodePlatform, ""},
      {"wrapped rpc", ptr(base::wrapError("status", ptr(rpc::RpcError(rpc::Code::PermissionDenied, "no")))),
       domain::CodePermission, "no"},
      {"timeout", transportFailure(ETIMEDOUT, rpc::Code::DeadlineExceeded), domain::CodePlatform,
       "Post \"http://agent/x\": connect: connection timed out"},
      {"other", ptr(std::runtime_error("disk on fire")), domain::CodePlatform, "disk on fire"},
  };
  for (const auto& row : rows) {
    // The cause check below compares exception_ptr values, which are equal only when they refer to
    // the same exception object, so a rebuilt copy with equal text would fail it.
    auto got = cmd::wrap(row.err);
    EXPECT_EQ(got.Code, row.code) << row.name;
    EXPECT_STREQ(got.what(), row.text) << row.name;
    // The failure stays in the chain, below the text the user sees.
    EXPECT_EQ(got.cause(), row.err) << row.name;
  }
}

// The expected string fixes the layout byte for byte: two-space indent, "checks" ahead of
// "healthy", and a final newline. The detail and hint fields are not set on the check, yet they
// must be printed as empty strings.
TEST(Emit, EnvelopeNestsTheMessage) {
  tarnwick::agent::v1::DoctorResponse r;
  r.set_healthy(true);
  auto* check = r.add_checks();
  check->set_name("agent");
  check->set_status(tarnwick::agent::v1::CHECK_STATUS_OK);
  EXPECT_EQ(cmd::envelope("tarnwick.cli.doctor/v1", r),
            "{\n"
            "  \"schema\": \"tarnwick.cli.doctor/v1\",\n"
            "  \"contract_version\": \"0.1\",\n"
            "  \"data\": {\n"
            "    \"checks\": [\n"
            "      {\n"
            "        \"name\": \"agent\",\n"
            "        \"status\": \"CHECK_STATUS_OK\",\n"
            "        \"detail\": \"\",\n"
            "        \"hint\": \"\"\n"
            "      }\n"
            "    ],\n"
            "    \"healthy\": true\n"
            "  }\n"
            "}\n");
}

// Width counts characters, not bytes: "été" is 3 characters in 5 bytes of UTF-8, so padding to 4
// adds one space. Text already wider than the column, such as "toolong" at 7, is returned whole
// and not cut.
TEST(Text, QuoteAndPad) {
  EXPECT_EQ(cmd::quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
  EXPECT_EQ(cmd::padRight("ok", 4), "ok  ");
  EXPECT_EQ(cmd::padRight("toolong", 4), "toolong");
  EXPECT_EQ(cmd::padRight("\u00e9t\u00e9", 4), "\u00e9t\u00e9 ");
}

// Outside text reaches the terminal as it is only when every character is printable; otherwise it is
// quoted by the one quoting rule.
TEST(Text, ShownEscapesWhatATerminalWouldObey) {
  const std::pair<std::string, std::string> rows[] = {
      {"laptop", "laptop"},
      {"Zoë's \"work\" box \\ 中文", "Zoë's \"work\" box \\ 中文"},
      {"", ""},
      {"\x1b[2J", "\"\\x1b[2J\""},
      {"\x1b]0;owned\a", "\"\\x1b]0;owned\\a\""},
      {"two\nlines", "\"two\\nlines\""},
      {"c1 \xc2\x9b control", "\"c1 \\u009b control\""},
      {"bidi \u202e override", "\"bidi \\u202e override\""},
      {"bad \xff byte", "\"bad \\xff byte\""},
      {"quote \" and \x07", "\"quote \\\" and \\a\""},
  };
  // The failure message prints the input through cmd::quote, so a failing row does not send its
  // control bytes to the terminal running the test.
  for (const auto& [in, want] : rows) EXPECT_EQ(cmd::shown(in), want) << cmd::quote(in);
}

}  // namespace
