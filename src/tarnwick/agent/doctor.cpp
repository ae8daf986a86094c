// `doctor` on a worker, and the renderer of doctor results shared with the device doctor.
#include "tarnwick/agent/client.hpp"
#include "tarnwick/agent/commands.hpp"
#include "tarnwick/cmd/emit.hpp"
#include "tarnwick/cmd/text.hpp"
#include "tarnwick/cmd/wrap.hpp"

namespace agent {
namespace {

// Fetches a worker's check results and prints them, then decides whether the command fails. The
// verdict comes from the response's healthy flag, not from counting FAIL rows, so warnings alone
// need not fail it. A status with no known word prints as "?".
const char* statusWord(int status) {
  switch (status) {
    case pb::CHECK_STATUS_OK: return "ok";
    case pb::CHECK_STATUS_WARN: return "warn";
    case pb::CHECK_STATUS_FAIL: return "FAIL";
    default: return "?";
  }
}

}  // namespace

void renderDoctor(const std::string& schema, const pb::DoctorResponse* response) {
  // Stands in for a null response, so emit still produces output before the failure below.
  const pb::DoctorResponse empty;
  const pb::DoctorResponse& r = response ? *response : empty;
  cmd::emit(schema, r, [&r] {
    std::string out;
    for (const auto& check : r.checks()) {
      out += cmd::padRight(statusWord(check.status()), 4) + " " + cmd::padRight(cmd::shown(check.name()), 16) + " " +
             cmd::shown(check.detail()) + "\n";
      if (!check.hint().empty() && check.status() != pb::CHECK_STATUS_OK) {
        // The indent of 5 + 16 + 1 characters puts the arrow at column 22, where the detail starts
        // in the row above (4 + 1 + 16 + 1).
        out += "     " + cmd::padRight("", 16) + " \u2192 " + cmd::shown(check.hint()) + "\n";
      }
    }
    cmd::writeOut(out);
  });
  if (response == nullptr || !response->healthy()) {
    throw domain::New(domain::CodePlatform, "one or more checks failed");
  }
}

void doctor() {
  pb::DoctorResponse r;
  try {
    r = client()->Doctor({});
  } catch (...) {
    throw cmd::wrap(std::current_exception());
  }
  renderDoctor("tarnwick.cli.doctor/v1", &r);
}

}  // namespace agent
