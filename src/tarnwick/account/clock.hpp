// The wall clock as a replaceable function, so that expiry decisions can be tested at exact instants.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace account {

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;

inline TimePoint systemNow() { return std::chrono::system_clock::now(); }

// Whole Unix seconds, rounded down. Expiry times on the wire are whole seconds, so comparing the
// rounded-down instant with them ("now + margin < expiry") gives the same answer as the exact instant,
// and no far-off expiry read from a file can overflow a time point.
inline std::int64_t unixSeconds(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace account
