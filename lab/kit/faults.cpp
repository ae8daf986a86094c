// Parsing of fault commands and the replies each fault produces.
#include "kit/faults.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "kit/connect_errors.hpp"
#include "platform/base/zlib_codec.hpp"

namespace lab {
namespace {

using nlohmann::json;

// Largest accepted "ms", inclusive: 600000, ten minutes.
constexpr std::int64_t MaxDelayMs = 10 * 60 * 1000;

// "off" has no mode here because command handles it earlier. A missing mode arrives as an empty
// string and is refused like any unknown name.
FaultMode parseMode(const std::string& mode) {
  if (mode == "error") return FaultMode::error;
  if (mode == "empty") return FaultMode::empty;
  if (mode == "gzip") return FaultMode::gzip;
  if (mode == "text_error") return FaultMode::textError;
  if (mode == "delay") return FaultMode::delay;
  if (mode == "close") return FaultMode::close;
  if (mode == "garbage") return FaultMode::garbage;
  throw std::invalid_argument("unknown fault mode \"" + mode + "\"");
}

std::string stringMember(const json& doc, const char* name) {
  const auto it = doc.find(name);
  // Absent and "" look the same to the caller; a present null is not a string and throws.
  if (it == doc.end()) return {};
  if (!it->is_string()) throw std::invalid_argument(std::string("\"") + name + "\" must be a string");
  return it->get<std::string>();
}

std::int64_t integerMember(const json& doc, const char* name, std::int64_t min, std::int64_t max) {
  const auto it = doc.find(name);
  // Absence gives 0 even when 0 is below min, which lets http_status 0 mean "no override".
  if (it == doc.end()) return 0;
  if (!it->is_number_integer() || it->get<std::int64_t>() < min || it->get<std::int64_t>() > max) {
    throw std::invalid_argument(std::string("\"") + name + "\" must be an integer from " + std::to_string(min) +
                                " to " + std::to_string(max));
  }
  return it->get<std::int64_t>();
}

}  // namespace

void FaultTable::command(std::string_view text) {
  // With exceptions off, malformed text yields a discarded value, which is not an object, so the
  // next check covers both cases.
  const json doc = json::parse(text, nullptr, false);
  if (!doc.is_object()) throw std::invalid_argument("a fault is a JSON object");
  for (const auto& [key, value] : doc.items()) {
    if (key != "procedure" && key != "mode" && key != "code" && key != "message" && key != "http_status" &&
        key != "ms") {
      throw std::invalid_argument("unknown member \"" + key + "\"");
    }
  }
  const std::string procedure = stringMember(doc, "procedure");
  if (procedure.empty()) throw std::invalid_argument("\"procedure\" is required");
  const std::string mode = stringMember(doc, "mode");
  if (mode == "off") {
    if (procedure == "*") {
      // Removes the named faults too, not just the "*" entry.
      faults_.clear();
    } else {
      faults_.erase(procedure);
    }
    return;
  }

  // The table changes only in the last statement, so a command that throws leaves the earlier
  // fault in force.
  Fault fault;
  fault.mode = parseMode(mode);
  fault.code = stringMember(doc, "code");
  fault.message = stringMember(doc, "message");
  fault.httpStatus = static_cast<unsigned>(integerMember(doc, "http_status", 200, 599));
  fault.delay = std::chrono::milliseconds(integerMember(doc, "ms", 0, MaxDelayMs));
  if (fault.mode == FaultMode::error && !isConnectCode(fault.code)) {
    throw std::invalid_argument("\"code\" must be a Connect code name, got \"" + fault.code + "\"");
  }
  // integerMember returns 0 for a missing member, so presence is tested separately; an explicit 0
  // is allowed.
  if (fault.mode == FaultMode::delay && !doc.contains("ms")) throw std::invalid_argument("\"ms\" is required");
  faults_[procedure] = fault;
}

// Tries the full name, then the method name, then "*". The pointer refers into the map, so it must
// not be used after command or clear removes that entry.
const Fault* FaultTable::find(std::string_view procedure) const {
  if (const auto it = faults_.find(procedure); it != faults_.end()) return &it->second;
  const auto slash = procedure.rfind('/');
  // For "pkg.Service/Get" the second lookup uses "Get".
  if (slash != std::string_view::npos) {
    if (const auto it = faults_.find(procedure.substr(slash + 1)); it != faults_.end()) return &it->second;
  }
  if (const auto it = faults_.find("*"); it != faults_.end()) return &it->second;
  return nullptr;
}

// Only the gzip and delay modes call answer; in the others the procedure's handler never runs.
HttpReply FaultTable::apply(const Fault& fault, const std::function<HttpReply()>& answer) {
  HttpReply reply;
  switch (fault.mode) {
    case FaultMode::error:
      reply = connectErrorReply(fault.code, fault.message);
      // Only the status changes: code "not_found" with http_status 503 sends 503 while the body
      // still says "not_found".
      if (fault.httpStatus != 0) reply.status = fault.httpStatus;
      break;
    case FaultMode::empty:
      reply.headers.emplace_back("Content-Type", "application/proto");
      break;
    case FaultMode::gzip:
      // The normal reply may itself be an error; its body is compressed all the same.
      reply = answer();
      reply.body = base::deflateData(reply.body, base::ZlibWrapper::Gzip);
      reply.headers.emplace_back("Content-Encoding", "gzip");
      break;
    case FaultMode::textError:
      reply = HttpReply::text(fault.httpStatus != 0 ? fault.httpStatus : 503,
                              fault.message.empty() ? "backend down" : fault.message);
      break;
    case FaultMode::delay:
      reply = answer();
      // Nothing waits here: the listener sleeps for this time after the handler has run, before it
      // writes the reply.
      reply.delay = fault.delay;
      break;
    case FaultMode::close:
      reply.hangUp = true;
      break;
    case FaultMode::garbage:
      reply.headers.emplace_back("Content-Type", "application/proto");
      reply.body = std::string(GarbageBody);
      break;
  }
  return reply;
}

}  // namespace lab
