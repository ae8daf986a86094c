// IANA time zones read from the system's compiled zone files (TZif, RFC 8536) under
// /usr/share/zoneinfo, including the POSIX rule in their footer that governs times after the last
// listed transition. Each zone is its own value, so threads never share the C library's TZ state.
// Read here rather than through Debian's date-tz library (3.0.1, on the system zone files): that one
// ignores the footer rule and keeps the last listed offset for ever, wrong after late 2037.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lab {

// The daylight-saving rule of a TZif footer, e.g. "CET-1CEST,M3.5.0,M10.5.0/3".
struct PosixZoneRule {
  struct Date {
    enum class Kind { julianNoLeap, zeroBased, monthWeekDay } kind = Kind::monthWeekDay;
    int day = 0;  // Jn: 1..365; n: 0..365; M: weekday 0..6
    int month = 0, week = 0;
  };
  std::int32_t stdOffset = 0;  // seconds east of UTC
  bool hasDst = false;
  std::int32_t dstOffset = 0;
  Date start, end;
  std::int32_t startTime = 7200, endTime = 7200;  // local seconds after midnight, may be negative or past 24h

  // Throws std::invalid_argument.
  static PosixZoneRule parse(std::string_view text);
  std::int32_t offsetAt(std::int64_t instant) const;
  // The DST start and end instants of a year.
  std::pair<std::int64_t, std::int64_t> transitionsOf(int year) const;
};

class Zone {
 public:
  // How a wall-clock time maps to instants: one instant, two (the clock was set back and the time
  // happens twice, earlier first) or none (the clock jumped over it; gapEnd is the instant the
  // jump happened, the first one whose wall-clock time is later).
  struct Resolution {
    std::vector<std::int64_t> instants;
    std::int64_t gapEnd = 0;
  };

  // Parses TZif bytes. Throws std::invalid_argument naming the problem.
  static Zone fromTzif(std::string name, std::string_view data);
  static Zone utc();

  const std::string& name() const { return name_; }
  // Seconds east of UTC at the instant (Unix seconds).
  std::int32_t offsetAt(std::int64_t instant) const;
  // `wall` counts seconds since 1970-01-01 00:00 of the zone's own clock.
  Resolution resolve(std::int64_t wall) const;
  // The smallest and largest UTC offsets in force within two days of the instant.
  std::pair<std::int32_t, std::int32_t> offsetsNear(std::int64_t instant) const;

 private:
  std::vector<std::int64_t> transitionsNear(std::int64_t instant, std::int64_t radius) const;

  std::string name_;
  std::vector<std::int64_t> at_;       // transition instants, ascending
  std::vector<std::uint8_t> typeOf_;   // the local time type from each transition on
  std::vector<std::int32_t> offsets_;  // UTC offset of each local time type
  std::optional<PosixZoneRule> footer_;
};

// Loads the zone `name` ("Europe/Berlin"; "UTC" and "" are UTC) from zoneinfoDir. Throws
// std::invalid_argument with a message for the user when the name is not a zone there.
std::shared_ptr<const Zone> loadZone(const std::string& name, const std::string& zoneinfoDir);

// RFC 3339 text of an instant at a UTC offset: "2025-03-30T09:00:00+02:00", or with "Z" for offset 0.
std::string rfc3339(std::int64_t instant, std::int32_t offset = 0);

}  // namespace lab
