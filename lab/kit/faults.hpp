// Faults that tests switch on to make a lab server misbehave in the ways a real server or network
// can: Connect errors, odd bodies, compression, slowness and dropped connections.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "kit/http_types.hpp"

namespace lab {

enum class FaultMode { error, empty, gzip, textError, delay, close, garbage };

struct Fault {
  FaultMode mode = FaultMode::error;
  std::string code;          // error: the Connect code name
  std::string message;       // error and textError: the text
  unsigned httpStatus = 0;   // error and textError: overrides the status when not 0
  std::chrono::milliseconds delay{0};
};

// Bytes that no protobuf parser accepts: a field tag with the reserved wire type 7.
inline constexpr std::string_view GarbageBody = "\x0f\xff\xff\xff";

// Faults by procedure. A key is a procedure's method name ("GetStatus"), its full name
// ("tarnwick.agent.v1.LocalService/GetStatus") or "*" for every procedure; the most specific wins.
class FaultTable {
 public:
  // Applies one command, the JSON object {"procedure", "mode", ...} that the admin interface takes;
  // mode "off" removes the procedure's fault ("*" with "off" removes all of them).
  // Throws std::invalid_argument naming what is wrong.
  void command(std::string_view json);
  void clear() { faults_.clear(); }

  // The fault for a full procedure name, or nullptr.
  const Fault* find(std::string_view procedure) const;

  // The reply under a fault; answer produces the normal reply where the fault needs it.
  static HttpReply apply(const Fault& fault, const std::function<HttpReply()>& answer);

 private:
  std::map<std::string, Fault, std::less<>> faults_;
};

}  // namespace lab
