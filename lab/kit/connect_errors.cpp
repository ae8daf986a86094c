// The Connect error table and the JSON error body.
#include "kit/connect_errors.hpp"

#include <array>
#include <nlohmann/json.hpp>

namespace lab {
namespace {

// Maps Connect error codes to HTTP statuses and builds the JSON error reply from them. Both
// lookups scan one constant table, so a name counts as a Connect code exactly when it has a row
// with a status.
struct CodeStatus {
  std::string_view code;
  unsigned status;
};

constexpr std::array<CodeStatus, 16> Codes{{
    {"canceled", 499},
    {"unknown", 500},
    {"invalid_argument", 400},
    {"deadline_exceeded", 504},
    {"not_found", 404},
    {"already_exists", 409},
    {"permission_denied", 403},
    {"resource_exhausted", 429},
    {"failed_precondition", 400},
    {"aborted", 409},
    {"out_of_range", 400},
    {"unimplemented", 501},
    {"internal", 500},
    {"unavailable", 503},
    {"data_loss", 500},
    {"unauthenticated", 401},
}};

}  // namespace

bool isConnectCode(std::string_view code) {
  for (const auto& entry : Codes) {
    if (entry.code == code) return true;
  }
  return false;
}

unsigned httpStatusForCode(std::string_view code) {
  for (const auto& entry : Codes) {
    if (entry.code == code) return entry.status;
  }
  // Several rows also give 500, so this result does not show that a name is unlisted;
  // isConnectCode does.
  return 500;
}

HttpReply connectErrorReply(std::string_view code, std::string_view message) {
  nlohmann::json body{{"code", code}};
  if (!message.empty()) body["message"] = message;
  HttpReply reply;
  reply.status = httpStatusForCode(code);
  reply.headers.emplace_back("Content-Type", "application/json");
  // The replace handler writes U+FFFD for invalid UTF-8, where the default would throw.
  reply.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return reply;
}

}  // namespace lab
